# One static library per source folder. Sources are picked up from the folder
# itself (not its subfolders, which are libraries of their own).
#   tarvex_library(<target> DEPS <targets...>)
function(tarvex_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT _sources)
    message(FATAL_ERROR "${target}: no sources in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_library(${target} STATIC ${_sources})
  tarvex_unity_sources(${target} ${_sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  tarvex_register_folder(${target})
endfunction()

# Unity builds of the libraries: a batch of a folder's sources compiles as
# one unit, so the headers and the inline and template code they share are
# parsed and generated once per batch instead of once per file (the server's
# libraries took 38 % less compile CPU). A file-local name (anonymous
# namespace, static, file-scope using) that another file of the same folder
# also has would clash, or worse, join an overload set silently: such files
# compile alone, as cmake/unity_skip_scan.py finds at configure time, and so
# do the few that cmake/unity_skip.txt lists by hand. TARVEX_UNITY=OFF
# compiles every file alone (so does a machine without python3).
option(TARVEX_UNITY "Compile the libraries in unity batches" ON)
set(TARVEX_UNITY_SKIP "")
if(TARVEX_UNITY)
  find_program(TARVEX_PYTHON3 python3)
  set(_scan_rc 1)
  if(TARVEX_PYTHON3)
    execute_process(COMMAND ${TARVEX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/unity_skip_scan.py ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE _scan RESULT_VARIABLE _scan_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(_scan_rc EQUAL 0)
    string(REPLACE "\n" ";" _scan "${_scan}")
    file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity_skip.txt _by_hand REGEX "^[^#]")
    set(TARVEX_UNITY_SKIP ${_scan} ${_by_hand})
    list(LENGTH TARVEX_UNITY_SKIP _alone)
    message(STATUS "unity build: libraries in batches, ${_alone} sources alone")
  else()
    message(STATUS "unity build: off (no python3 to scan the sources)")
    set(TARVEX_UNITY OFF)
  endif()
endif()
function(tarvex_unity_sources target)
  if(NOT TARVEX_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  foreach(_source ${ARGN})
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_source})
    if(_rel IN_LIST TARVEX_UNITY_SKIP)
      set_source_files_properties(${_source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Remember which library a source folder builds, so tests/<folder>/ links it.
function(tarvex_register_folder target)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY TARVEX_FOLDER_LIB_${_rel} ${target})
  set_property(GLOBAL APPEND PROPERTY TARVEX_ALL_LIBS ${target})
endfunction()
