# Header rules, reader metadata, plugin registration and the plugin's export list.

# Unit tests that link the reader and codec objects directly.
function(zem_reader_unit_test name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE
    ${CMAKE_SOURCE_DIR}/src/databases/ZEM ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE zem_plugin_static
    VTK::CommonCore VTK::CommonDataModel GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "reader"
               ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
endfunction()

zem_reader_unit_test(test_reader_header
  ${CMAKE_CURRENT_SOURCE_DIR}/header_rules_tests.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/filename_pattern_tests.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/reader_metadata_tests.cpp)

# Registration: loads the built module by path, as the host does, and links nothing of
# the plugin itself.
add_executable(test_reader_registration
  ${CMAKE_CURRENT_SOURCE_DIR}/plugin_registration_tests.cpp)
target_include_directories(test_reader_registration PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_reader_registration PRIVATE orvex_host GTest::gtest GTest::gtest_main)
target_compile_definitions(test_reader_registration PRIVATE
  ZEM_PLUGIN_PATH="$<TARGET_FILE:MZEMDatabase>")
add_dependencies(test_reader_registration MZEMDatabase)
gtest_discover_tests(test_reader_registration
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS "reader"
             ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")

# The export list of the plugin module.
if(CMAKE_NM)
  set(ZEM_NM ${CMAKE_NM})
else()
  find_program(ZEM_NM nm REQUIRED)
endif()
add_test(NAME reader_plugin_exports
  COMMAND ${CMAKE_COMMAND} -DNM=${ZEM_NM} -DPLUGIN=$<TARGET_FILE:MZEMDatabase>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
set_tests_properties(reader_plugin_exports PROPERTIES LABELS "reader")

# The check itself must refuse a module with a stray export.
add_library(reader_export_probe MODULE ${CMAKE_CURRENT_SOURCE_DIR}/export_probe.cpp)
set_target_properties(reader_export_probe PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/probe)
add_test(NAME reader_plugin_exports_refuses_stray
  COMMAND ${CMAKE_COMMAND} -DNM=${ZEM_NM} -DPLUGIN=$<TARGET_FILE:reader_export_probe>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
set_tests_properties(reader_plugin_exports_refuses_stray PROPERTIES
  LABELS "reader" PASS_REGULAR_EXPRESSION "stray_export")
