# Activation, block table, domain boundaries and block meshes of the reader.

# Shared test support (normally defined by the data test group, included before this one).
if(NOT TARGET zem_test_support)
  add_library(zem_test_support STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/../support/ZEMTestDataset.cpp)
  target_include_directories(zem_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/../support)
  target_link_libraries(zem_test_support PUBLIC zem_writer orvex_host)
endif()

add_executable(test_reader_connectivity
  ${CMAKE_CURRENT_SOURCE_DIR}/test_reader_connectivity.cpp
  $<TARGET_OBJECTS:zem_codec> $<TARGET_OBJECTS:zem_reader>)
target_include_directories(test_reader_connectivity PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/../../src/databases/ZEM ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_reader_connectivity PRIVATE zem_test_support orvex_host ZLIB::ZLIB
  VTK::CommonCore VTK::CommonDataModel GTest::gtest GTest::gtest_main)
if(ZEM_WITH_LIBDEFLATE)
  target_link_libraries(test_reader_connectivity PRIVATE ${LIBDEFLATE_LIBRARY})
endif()
gtest_discover_tests(test_reader_connectivity
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  PROPERTIES LABELS "reader" ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/../lsan.supp")
