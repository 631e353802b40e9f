# Compiler cache and linker choice; neither changes what is built.
#
# ccache (when installed and no launcher was given): the cache lives outside
# the clone so every clone and build directory of this machine shares it.
#   CCACHE_DIR at configure time (default /var/cache/tarvex-ccache) picks it
#   (a new one is capped at TARVEX_CCACHE_MAXSIZE, 5 GB);
#   the base dir is this clone's root, so clones at other paths hit the same
#   entries (paths on the command line become relative to the build dir),
#   and hash_dir is off since -g would otherwise hash the working directory.
# TARVEX_CCACHE=OFF turns it off.
option(TARVEX_CCACHE "Compile through ccache when it is installed" ON)
find_program(TARVEX_CCACHE_PROGRAM ccache)
if(TARVEX_CCACHE AND TARVEX_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  if(DEFINED ENV{CCACHE_DIR} AND NOT "$ENV{CCACHE_DIR}" STREQUAL "")
    set(_ccache_dir "$ENV{CCACHE_DIR}")
  else()
    set(_ccache_dir /var/cache/tarvex-ccache)
  endif()
  set(TARVEX_CCACHE_DIR "${_ccache_dir}" CACHE PATH "Compiler cache directory")
  set(TARVEX_CCACHE_MAXSIZE "5G" CACHE STRING "Compiler cache size cap")
  file(MAKE_DIRECTORY "${TARVEX_CCACHE_DIR}")
  # The cap goes into a new cache's own settings, so a cache shared with
  # other builds keeps whatever cap its owner gave it.
  if(NOT EXISTS "${TARVEX_CCACHE_DIR}/ccache.conf")
    file(WRITE "${TARVEX_CCACHE_DIR}/ccache.conf" "max_size = ${TARVEX_CCACHE_MAXSIZE}\n")
  endif()
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_DIR=${TARVEX_CCACHE_DIR}
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      # Lets objects built with a precompiled header be cached too.
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${TARVEX_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  message(STATUS "ccache: ${TARVEX_CCACHE_DIR}")
endif()

# lld links the ~200 test, fuzz and tool programs (debug info, static
# libraries) in about half the CPU time of the default bfd linker, with gcc
# and clang alike. TARVEX_LLD=OFF keeps the default linker.
option(TARVEX_LLD "Link with lld when installed" ON)
find_program(TARVEX_LLD_PROGRAM ld.lld)
if(TARVEX_LLD AND TARVEX_LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
  message(STATUS "linker: ${TARVEX_LLD_PROGRAM}")
endif()
