# Third-party dependencies, all from Debian packages.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system filesystem thread chrono regex iostreams date_time)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibXml2 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
find_library(HTTP_PARSER_LIB http_parser REQUIRED)
find_path(HTTP_PARSER_INCLUDE http_parser.h REQUIRED)
add_library(tarvex_http_parser INTERFACE)
target_link_libraries(tarvex_http_parser INTERFACE ${HTTP_PARSER_LIB})
target_include_directories(tarvex_http_parser INTERFACE ${HTTP_PARSER_INCLUDE})
# The tests, the fuzz replays and the benchmarks (TARVEX_TESTS) need
# GoogleTest with GoogleMock, Google Benchmark and libnghttp2 (the HPACK
# benchmark's reference): ON stops the configure when one of them is
# missing, AUTO builds them only when all are there, OFF leaves them out.
# Building and running the server needs none of the test packages
# (packaging/debian-test-packages.txt, "make test-deps"): a machine that
# carries some of them (GoogleTest without the rest, as build machines do)
# configures the server with the tests off.
set(TARVEX_TESTS AUTO CACHE STRING "Build the tests, fuzz replays and benchmarks: ON, OFF or AUTO (when all they need is installed)")
set_property(CACHE TARVEX_TESTS PROPERTY STRINGS AUTO ON OFF)
set(_tests_built OFF)
if(TARVEX_TESTS STREQUAL "AUTO" OR TARVEX_TESTS)
  find_package(GTest QUIET)
  find_package(benchmark QUIET)
  pkg_check_modules(LIBNGHTTP2 QUIET IMPORTED_TARGET libnghttp2)
  set(_tests_missing "")
  foreach(_need IN ITEMS "GTest::gtest_main=GoogleTest (libgtest-dev)" "GTest::gmock=GoogleMock (libgmock-dev)"
                         "benchmark::benchmark=Google Benchmark (libbenchmark-dev)"
                         "PkgConfig::LIBNGHTTP2=libnghttp2 (libnghttp2-dev)")
    string(REGEX REPLACE "=.*" "" _target "${_need}")
    string(REGEX REPLACE "^[^=]*=" "" _what "${_need}")
    if(NOT TARGET ${_target})
      list(APPEND _tests_missing "${_what}")
    endif()
  endforeach()
  list(JOIN _tests_missing ", " _tests_missing)
  if(NOT _tests_missing)
    set(_tests_built ON)
  elseif(TARVEX_TESTS STREQUAL "AUTO")
    message(STATUS "tests: off (not installed: ${_tests_missing}; make test-deps installs the test packages)")
  else()
    message(FATAL_ERROR "TARVEX_TESTS=ON: not installed: ${_tests_missing} (make test-deps installs the test packages)")
  endif()
endif()
# What the Makefile reads to know whether this tree builds the tests.
set(TARVEX_TESTS_BUILT ${_tests_built} CACHE INTERNAL "")
