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
