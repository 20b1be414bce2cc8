# The Python package zem for ParaView's Python (pvpython, pvbatch, the GUI's shell),
# included by the ParaView plugin's tree: the extension module built again against this
# tree's client library, host layer and reader plugin (ParaView's VTK), with a copy of
# the package's Python part, in lib/ZEMReader/python/zem beside the plugin. The package
# of the main tree loads this module when it is imported inside ParaView (zem/_load.py);
# PYTHONPATH=<this tree>/lib/ZEMReader/python imports this copy directly.
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module NumPy)
find_package(pybind11 CONFIG REQUIRED)
set(ZEM_PARAVIEW_PYTHON_DIR "${ZEM_PARAVIEW_PLUGIN_DIR}/python")

set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${ZEM_PARAVIEW_PLUGIN_DIR}")
add_subdirectory("${ZEM_SOURCE_DIR}/src/writer" zem/writer)

pybind11_add_module(zem_python_paraview MODULE "${ZEM_SOURCE_DIR}/python/zem_module.cpp"
  "${ZEM_SOURCE_DIR}/python/zem_block_writer_module.cpp")
set_target_properties(zem_python_paraview PROPERTIES
  OUTPUT_NAME _zem
  LIBRARY_OUTPUT_DIRECTORY "${ZEM_PARAVIEW_PYTHON_DIR}/zem"
  BUILD_RPATH "${ZEM_PARAVIEW_PLUGIN_DIR}"
  INSTALL_RPATH "$ORIGIN/../..")
target_link_libraries(zem_python_paraview PRIVATE zem_client zem_writer)
# pybind11 links its optimised builds with -flto; g++ then asks for a job count or warns.
target_link_options(zem_python_paraview PRIVATE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-flto=auto>)
add_dependencies(zem_python_paraview MZEMDatabase)

set(_zem_pv_py_sources __init__.py _array.py _dask.py _load.py xarray_backend.py _writer.py
  py.typed)
foreach(f ${_zem_pv_py_sources})
  configure_file("${ZEM_SOURCE_DIR}/python/zem/${f}" "${ZEM_PARAVIEW_PYTHON_DIR}/zem/${f}"
    COPYONLY)
endforeach()
# Marks this copy as the one built for ParaView: it loads the module beside it there.
file(WRITE "${ZEM_PARAVIEW_PYTHON_DIR}/zem/_paraview_build"
  "This zem package is built against ParaView's VTK.\n")
set(ZEM_PYTHON_VERSION ${ZEM_VERSION})
configure_file("${ZEM_SOURCE_DIR}/python/dist-info/METADATA.in"
  "${ZEM_PARAVIEW_PYTHON_DIR}/zem-${ZEM_PYTHON_VERSION}.dist-info/METADATA" @ONLY)
configure_file("${ZEM_SOURCE_DIR}/python/dist-info/entry_points.txt"
  "${ZEM_PARAVIEW_PYTHON_DIR}/zem-${ZEM_PYTHON_VERSION}.dist-info/entry_points.txt" COPYONLY)

# cmake --install: the same package under <prefix>/lib/ZEMReader/python, beside the
# installed plugin (the module finds the libraries two directories up).
install(TARGETS zem_python_paraview LIBRARY DESTINATION lib/ZEMReader/python/zem)
foreach(f ${_zem_pv_py_sources} _paraview_build)
  install(FILES "${ZEM_PARAVIEW_PYTHON_DIR}/zem/${f}" DESTINATION lib/ZEMReader/python/zem)
endforeach()
install(FILES "${ZEM_PARAVIEW_PYTHON_DIR}/zem-${ZEM_PYTHON_VERSION}.dist-info/METADATA"
  "${ZEM_PARAVIEW_PYTHON_DIR}/zem-${ZEM_PYTHON_VERSION}.dist-info/entry_points.txt"
  DESTINATION lib/ZEMReader/python/zem-${ZEM_PYTHON_VERSION}.dist-info)
