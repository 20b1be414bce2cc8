# Time states, block files and variables of the reader.

# Shared test support: writes whole ZEM datasets with the brick writer. Defined here
# (other test groups link it too) until tests/support gets a list file of its own.
if(NOT TARGET zem_test_support)
  add_library(zem_test_support STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/../support/ZEMTestDataset.cpp)
  target_include_directories(zem_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/../support)
  target_link_libraries(zem_test_support PUBLIC zem_writer orvex_host)
endif()

add_executable(test_reader_data
  ${CMAKE_CURRENT_SOURCE_DIR}/test_reader_times.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_reader_domainfiles.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_reader_variable.cpp
  $<TARGET_OBJECTS:zem_codec> $<TARGET_OBJECTS:zem_reader>)
target_include_directories(test_reader_data PRIVATE ${CMAKE_SOURCE_DIR}/src/databases/ZEM)
target_link_libraries(test_reader_data PRIVATE zem_test_support orvex_host ZLIB::ZLIB
  VTK::CommonCore VTK::CommonDataModel GTest::gtest GTest::gtest_main)
if(ZEM_WITH_LIBDEFLATE)
  target_link_libraries(test_reader_data PRIVATE ${LIBDEFLATE_LIBRARY})
endif()
gtest_discover_tests(test_reader_data
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  PROPERTIES LABELS "reader"
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
