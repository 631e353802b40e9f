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

# Unity builds of the libraries: a few of a folder's sources compile as one
# unit, so the headers and the inline and template code they share are
# parsed and generated once per unit instead of once per file (the server's
# libraries took 38 % less compile CPU). A file-local name (anonymous
# namespace, static, file-scope using) that another file of the unit also
# has would clash, or worse, join an overload set silently: the plan
# (cmake/unity_skip_scan.py --groups, at configure time) puts files that
# share such a name in different units, and a file that cannot share a unit
# at all (a file-scope using-directive, a macro before an include, or listed
# in cmake/unity_skip.txt) compiles alone. TARVEX_UNITY=OFF compiles every
# file alone (so does a machine without python3).
option(TARVEX_UNITY "Compile the libraries in unity batches" ON)
# A plan of cmake/unity_skip_scan.py (a path and its unit a line): sets
# <prefix><path as a C identifier> to each path's unit.
macro(tarvex_unity_plan text prefix)
  string(REPLACE "\n" ";" _plan_rows "${text}")
  foreach(_plan_row IN LISTS _plan_rows)
    string(REPLACE "\t" ";" _plan_row "${_plan_row}")
    list(GET _plan_row 0 _plan_path)
    list(GET _plan_row 1 _plan_unit)
    string(MAKE_C_IDENTIFIER "${_plan_path}" _plan_key)
    set(${prefix}${_plan_key} ${_plan_unit})
  endforeach()
endmacro()
# 85 of the libraries' 566 sources used to compile alone only because an
# earlier file of their folder had a file-local name of theirs; given units
# of their own, in units of up to sixteen files (largest about 27 CPU
# seconds), every library of the normal build took 518 CPU seconds against
# 625 (eight a unit: 555).
set(TARVEX_UNITY_SIZE 16 CACHE STRING "Most library sources in one unity unit")
if(TARVEX_UNITY)
  find_program(TARVEX_PYTHON3 python3)
  set(_scan_rc 1)
  if(TARVEX_PYTHON3)
    file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity_skip.txt _by_hand REGEX "^[^#]")
    execute_process(COMMAND ${TARVEX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/unity_skip_scan.py --groups ${CMAKE_SOURCE_DIR}
                            ${TARVEX_UNITY_SIZE} ${_by_hand}
                    OUTPUT_VARIABLE _scan RESULT_VARIABLE _scan_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(_scan_rc EQUAL 0)
    tarvex_unity_plan("${_scan}" TARVEX_UNITY_GROUP_)
    string(REGEX MATCHALL "\talone" _alone "${_scan}")
    list(LENGTH _alone _alone)
    message(STATUS "unity build: libraries in units of up to ${TARVEX_UNITY_SIZE}, ${_alone} sources alone")
  else()
    message(STATUS "unity build: off (no python3 to scan the sources)")
    set(TARVEX_UNITY OFF)
  endif()
endif()
function(tarvex_unity_sources target)
  if(NOT TARVEX_UNITY)
    return()
  endif()
  # A source the plan does not name (none today) compiles alone.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  foreach(_source ${ARGN})
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_source})
    string(MAKE_C_IDENTIFIER "${_rel}" _key)
    set(_group "${TARVEX_UNITY_GROUP_${_key}}")
    if(_group STREQUAL "" OR _group STREQUAL "alone")
      set_source_files_properties(${_source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      set_source_files_properties(${_source} PROPERTIES UNITY_GROUP ${_group})
    endif()
  endforeach()
endfunction()

# Remember which library a source folder builds, so tests/<folder>/ links it.
function(tarvex_register_folder target)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY TARVEX_FOLDER_LIB_${_rel} ${target})
  set_property(GLOBAL APPEND PROPERTY TARVEX_ALL_LIBS ${target})
endfunction()
