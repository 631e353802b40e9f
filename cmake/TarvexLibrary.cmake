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
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  tarvex_register_folder(${target})
endfunction()

# Remember which library a source folder builds, so tests/<folder>/ links it.
function(tarvex_register_folder target)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY TARVEX_FOLDER_LIB_${_rel} ${target})
  set_property(GLOBAL APPEND PROPERTY TARVEX_ALL_LIBS ${target})
endfunction()
