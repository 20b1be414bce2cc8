# Fails unless the plugin module defines only its entry points, the codec's functions
# and the linker's own markers in its dynamic symbol table.
# Usage: cmake -DNM=<nm> -DPLUGIN=<path to libMZEMDatabase.so> -P check_exports.cmake
if(NOT NM OR NOT PLUGIN)
  message(FATAL_ERROR "NM and PLUGIN must be given")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${PLUGIN}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}: ${err}")
endif()

string(REPLACE "\n" ";" lines "${out}")
set(allowed_exact GetGeneralInfo GetMDServerInfo OrvexPluginVersion zem2bof
    _init _fini _edata _end __bss_start)
set(found_entry_points 0)
set(bad "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <name>", the name possibly with a version suffix.
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  list(FIND allowed_exact "${name}" idx)
  if(idx GREATER -1)
    if(name MATCHES "^(GetGeneralInfo|GetMDServerInfo|OrvexPluginVersion)$")
      math(EXPR found_entry_points "${found_entry_points} + 1")
    endif()
  elseif(name MATCHES "^(zem_|gzlib_)")
  else()
    list(APPEND bad "${line}")
  endif()
endforeach()

if(NOT found_entry_points EQUAL 3)
  message(FATAL_ERROR "${PLUGIN}: expected the three entry points, found ${found_entry_points}:\n${out}")
endif()
if(bad)
  list(JOIN bad "\n  " shown)
  message(FATAL_ERROR "${PLUGIN} exports symbols that are not its own interface:\n  ${shown}")
endif()
# The legacy path's interruption is looked up by name (dlsym) by the zem tool's signal
# handling, so it must be among the exports.
if(NOT out MATCHES "[ \t]T zem_legacy_interrupt")
  message(FATAL_ERROR "${PLUGIN} does not export zem_legacy_interrupt:\n${out}")
endif()
message(STATUS "${PLUGIN}: exports are the entry points and the codec only")
