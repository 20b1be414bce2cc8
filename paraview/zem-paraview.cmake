# The ParaView reader plugin, included by the top CMakeLists.txt when ZEM_BUILD_PARAVIEW is
# ON. The plugin is built against ParaView's own VTK in a tree of its own (this tree uses
# the system VTK 9.1, and two VTKs cannot share one CMake tree): an ExternalProject in
# build/paraview, configured with the private ParaView SDK that scripts/paraview-sdk.sh
# unpacks into build/paraview-sdk. Its tests run from this tree's CTest (label paraview).

set(ZEM_PARAVIEW_SDK_DIR "${CMAKE_BINARY_DIR}/paraview-sdk" CACHE PATH
  "Where scripts/paraview-sdk.sh unpacks ParaView's SDK")
execute_process(
  COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/scripts/paraview-sdk.sh" "${ZEM_PARAVIEW_SDK_DIR}"
  OUTPUT_VARIABLE ZEM_PARAVIEW_DIR
  ERROR_VARIABLE  _zem_pv_error
  RESULT_VARIABLE _zem_pv_result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _zem_pv_result EQUAL 0 OR NOT EXISTS "${ZEM_PARAVIEW_DIR}/paraview-config.cmake")
  message(FATAL_ERROR
    "The ParaView reader plugin needs ParaView's SDK, which could not be prepared in "
    "${ZEM_PARAVIEW_SDK_DIR}:\n${_zem_pv_error}\n"
    "Install the packages with scripts/install-deps.sh, or configure with "
    "-DZEM_BUILD_PARAVIEW=OFF to build without the plugin and its tests.")
endif()
set(ZEM_PARAVIEW_PYTHONPATH "${ZEM_PARAVIEW_SDK_DIR}/usr/lib/python3/dist-packages")

find_program(ZEM_PVBATCH pvbatch)
find_program(ZEM_XVFB_RUN xvfb-run)
if(NOT ZEM_PVBATCH OR NOT ZEM_XVFB_RUN)
  message(FATAL_ERROR
    "The ParaView reader plugin's tests need pvbatch (package paraview) and xvfb-run "
    "(packages xvfb, xauth): run scripts/install-deps.sh, or configure with "
    "-DZEM_BUILD_PARAVIEW=OFF.")
endif()

include(ExternalProject)
set(ZEM_PARAVIEW_BINARY_DIR "${CMAKE_BINARY_DIR}/paraview")
set(_zem_pv_args
  "-DParaView_DIR=${ZEM_PARAVIEW_DIR}"
  "-DZEM_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}"
  "-DZEM_VERSION=${ZEM_VERSION}"
  "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
  "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
  "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
  "-DZEM_BUILD_TESTS=${ZEM_BUILD_TESTS}"
  "-DZEM_WITH_LIBDEFLATE=${ZEM_WITH_LIBDEFLATE}"
  "-DZEM_SANITIZE=${ZEM_SANITIZE}"
  # ParaView's own interpreter is Debian's; another python3 first on PATH must not be
  # the one its embedded-Python targets resolve to.
  "-DPython3_EXECUTABLE=/usr/bin/python3")
foreach(v CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER)
  if(${v})
    list(APPEND _zem_pv_args "-D${v}=${${v}}")
  endif()
endforeach()
ExternalProject_Add(zem_paraview
  SOURCE_DIR       "${CMAKE_CURRENT_SOURCE_DIR}/paraview"
  BINARY_DIR       "${ZEM_PARAVIEW_BINARY_DIR}"
  CMAKE_ARGS       ${_zem_pv_args}
  BUILD_ALWAYS     ON
  INSTALL_COMMAND  "")

set(ZEM_PARAVIEW_PLUGIN "${ZEM_PARAVIEW_BINARY_DIR}/lib/ZEMReader/ZEMReader.so")

# cmake --install installs the plugin's tree too, under the same prefix (and DESTDIR):
# <prefix>/lib/ZEMReader with the plugin, its libraries and its copy of the Python package.
install(CODE "
  execute_process(COMMAND \"${CMAKE_COMMAND}\" --install \"${ZEM_PARAVIEW_BINARY_DIR}\"
    --prefix \"\${CMAKE_INSTALL_PREFIX}\" RESULT_VARIABLE _zem_pv_installed)
  if(NOT _zem_pv_installed EQUAL 0)
    message(FATAL_ERROR \"installing the ParaView plugin's tree ${ZEM_PARAVIEW_BINARY_DIR} failed\")
  endif()")

if(ZEM_BUILD_TESTS)
  add_subdirectory(paraview/tests/ctest paraview-tests)
endif()
