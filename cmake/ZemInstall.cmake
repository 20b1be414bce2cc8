# cmake --install: the zem command in bin/, the plugin, the host library and the client
# library side by side in lib/. Every installed file finds the others relative to
# itself ($ORIGIN), so the installed tree runs from any directory and may be moved as a
# whole; zem finds the plugin beside the client library.
set(ZEM_INSTALL_BINDIR bin)
set(ZEM_INSTALL_LIBDIR lib)

set_target_properties(orvex_host zem_client MZEMDatabase PROPERTIES
  INSTALL_RPATH "$ORIGIN")
install(TARGETS orvex_host zem_client
  LIBRARY DESTINATION ${ZEM_INSTALL_LIBDIR})
install(TARGETS MZEMDatabase
  LIBRARY DESTINATION ${ZEM_INSTALL_LIBDIR})

if(TARGET zem)
  set_target_properties(zem PROPERTIES INSTALL_RPATH "$ORIGIN/../${ZEM_INSTALL_LIBDIR}")
  install(TARGETS zem RUNTIME DESTINATION ${ZEM_INSTALL_BINDIR})
endif()

# The libraries other projects build on: the codec (static, C), the writer (static, C++),
# the writer's C interface (shared, libzemwriter), the client library and the host layer
# under it, with their headers in include/zem, exported as zem::codec, zem::writer,
# zem::writer_c, zem::client (and zem::host) for find_package(zem), and zem.pc for
# pkg-config (the C parts).
set(ZEM_INSTALL_INCLUDEDIR include/zem)
set(ZEM_INSTALL_CMAKEDIR ${ZEM_INSTALL_LIBDIR}/cmake/zem)
set_target_properties(zem_codec PROPERTIES EXPORT_NAME codec)
set_target_properties(zem_writer PROPERTIES EXPORT_NAME writer)
set_target_properties(zem_writer_c PROPERTIES EXPORT_NAME writer_c INSTALL_RPATH "$ORIGIN")
set_target_properties(zem_client PROPERTIES EXPORT_NAME client)
set_target_properties(orvex_host PROPERTIES EXPORT_NAME host)
set_target_properties(zem_base PROPERTIES EXPORT_NAME base)
install(TARGETS zem_codec zem_base zem_writer zem_writer_c zem_client orvex_host EXPORT zemTargets
  ARCHIVE DESTINATION ${ZEM_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${ZEM_INSTALL_LIBDIR})
install(FILES
  ${CMAKE_SOURCE_DIR}/src/codec/zem_codec.h
  ${CMAKE_SOURCE_DIR}/src/codec/zem_encoder.h
  ${ZEM_CODEC_GENERATED_DIR}/zem_version.h
  DESTINATION ${ZEM_INSTALL_INCLUDEDIR})
file(GLOB _zem_public_headers
  ${CMAKE_SOURCE_DIR}/src/base/*.h
  ${CMAKE_SOURCE_DIR}/src/writer/*.h
  ${CMAKE_SOURCE_DIR}/src/client/*.h
  ${CMAKE_SOURCE_DIR}/src/host/*.h)
install(FILES ${_zem_public_headers} DESTINATION ${ZEM_INSTALL_INCLUDEDIR})
install(EXPORT zemTargets NAMESPACE zem:: DESTINATION ${ZEM_INSTALL_CMAKEDIR})

include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zemConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/zemConfig.cmake INSTALL_DESTINATION ${ZEM_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/zemConfigVersion.cmake
  VERSION ${ZEM_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/zemConfig.cmake
  ${CMAKE_BINARY_DIR}/cmake/zemConfigVersion.cmake DESTINATION ${ZEM_INSTALL_CMAKEDIR})

# pkg-config: the C parts. The codec is a static library of C++ objects: it names the C++
# runtime and the compression libraries it needs.
if(TARGET zem::libdeflate)
  set(ZEM_PC_DEFLATE "-ldeflate ")
else()
  set(ZEM_PC_DEFLATE "")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/zem.pc.in ${CMAKE_BINARY_DIR}/zem.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zem.pc DESTINATION ${ZEM_INSTALL_LIBDIR}/pkgconfig)
