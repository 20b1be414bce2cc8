# Activation, block table, domain boundaries and block meshes of the reader.


add_executable(test_reader_connectivity
  ${CMAKE_CURRENT_SOURCE_DIR}/test_reader_connectivity.cpp)
target_include_directories(test_reader_connectivity PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/../../src/databases/ZEM ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_reader_connectivity PRIVATE zem_test_support zem_plugin_static
  VTK::CommonCore VTK::CommonDataModel GTest::gtest GTest::gtest_main)
gtest_discover_tests(test_reader_connectivity
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  PROPERTIES LABELS "reader" ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/../lsan.supp")
