# Time states, block files and variables of the reader.


add_executable(test_reader_data
  ${CMAKE_CURRENT_SOURCE_DIR}/test_reader_times.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_reader_domainfiles.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_reader_variable.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_reader_filestatus.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_reader_memory.cpp)
target_include_directories(test_reader_data PRIVATE ${CMAKE_SOURCE_DIR}/src/databases/ZEM)
target_link_libraries(test_reader_data PRIVATE zem_test_support zem_plugin_static
  VTK::CommonCore VTK::CommonDataModel GTest::gtest GTest::gtest_main)
gtest_discover_tests(test_reader_data
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  PROPERTIES LABELS "reader"
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
