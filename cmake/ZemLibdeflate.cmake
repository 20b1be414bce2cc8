# libdeflate for the whole tree (the codec's inflater, the export's compressor, the
# benchmarks' comparisons), found once. With ZEM_WITH_LIBDEFLATE on, zem::libdeflate is an
# imported target carrying the library, its include directory and the definition
# ZEM_WITH_LIBDEFLATE=1; with it off (or in a tree that does not include this file) the
# target does not exist and nothing links libdeflate. The ParaView tree includes it too.
if(ZEM_WITH_LIBDEFLATE)
  find_library(LIBDEFLATE_LIBRARY NAMES deflate REQUIRED)
  find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
  add_library(zem::libdeflate INTERFACE IMPORTED GLOBAL)
  set_target_properties(zem::libdeflate PROPERTIES
    INTERFACE_LINK_LIBRARIES "${LIBDEFLATE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LIBDEFLATE_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "ZEM_WITH_LIBDEFLATE=1")
endif()
