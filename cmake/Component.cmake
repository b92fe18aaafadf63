# One static library per component folder: every .cpp except *_test.cpp.
# Tests beside the code become one GoogleTest executable per component.
#
#   tallowmere_component(NAME DEPS other_component... LIBS external::target...)

# The standard, Boost.JSON and fmt headers (and for the tests GoogleTest's
# and gmock's) were most of each unity batch's compile time, parsed anew by
# every batch. They are compiled once per build instead, into the
# precompiled headers of two empty targets that every other target reuses.
# No header of this project goes in: a file still includes what it uses.
set(TALLOWMERE_COMMON_HEADERS <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstdint>
  <cstring> <filesystem> <fstream> <functional> <future> <limits> <map> <memory> <mutex> <optional> <regex> <set>
  <span> <sstream> <stop_token> <string> <string_view> <thread> <unordered_map> <variant> <vector>
  <boost/json.hpp> <fmt/format.h>)

# Called once, before the components: they reuse these targets' headers.
function(tallowmere_define_common_headers)
  if(NOT TALLOWMERE_PCH)
    return()
  endif()
  set(empty ${CMAKE_BINARY_DIR}/common_headers.cpp)
  file(CONFIGURE OUTPUT ${empty} CONTENT "")  # written once, so that it never rebuilds
  add_library(tallowmere_library_headers OBJECT ${empty})
  target_link_libraries(tallowmere_library_headers PRIVATE fmt::fmt Boost::json)
  target_precompile_headers(tallowmere_library_headers PRIVATE ${TALLOWMERE_COMMON_HEADERS})
  set(kinds library)
  if(TALLOWMERE_TESTS)
    add_library(tallowmere_test_headers OBJECT ${empty})
    target_link_libraries(tallowmere_test_headers PRIVATE fmt::fmt Boost::json GTest::gtest GTest::gmock)
    target_precompile_headers(tallowmere_test_headers PRIVATE ${TALLOWMERE_COMMON_HEADERS} <gtest/gtest.h>
      <gmock/gmock.h>)
    list(APPEND kinds test)
  endif()
  # ccache reuses a compile that reads a clang header only when the header
  # holds no time stamp.
  foreach(kind ${kinds})
    target_compile_options(tallowmere_${kind}_headers PRIVATE -Xclang -fno-pch-timestamp)
  endforeach()
endfunction()

# With TALLOWMERE_PCH the target reads those headers precompiled. kind:
# library or test (the headers with GoogleTest's).
function(tallowmere_common_headers target kind)
  if(TALLOWMERE_PCH)
    target_precompile_headers(${target} REUSE_FROM tallowmere_${kind}_headers)
  endif()
endfunction()

function(tallowmere_component name)
  cmake_parse_arguments(C "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  set(target tallowmere_${name})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set(deps)
  foreach(d ${C_DEPS})
    list(APPEND deps tallowmere_${d})
  endforeach()
  target_link_libraries(${target} PUBLIC ${deps} ${C_LIBS})
  tallowmere_common_headers(${target} library)
  if(TALLOWMERE_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} tallowmere_testutil GTest::gtest_main GTest::gmock)
    tallowmere_common_headers(${target}_test test)
    list(LENGTH tests shards)
    tallowmere_gtest_shards(${target}_test ${shards}
      ENVIRONMENT "TALLOWMERE_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "TALLOWMERE_BINARY=$<TARGET_FILE:tallowmere>")
  endif()
endfunction()

# Runs a GoogleTest executable as `shards` ctest entries "<target>:<i>of<n>",
# each one process running its share of the cases (GoogleTest's own
# sharding). A process per case would start the sanitizer runtime a thousand
# times; one per test file keeps the entries small enough to spread over the
# cores. Only failing cases are printed, by name.
#
#   tallowmere_gtest_shards(target shards ENVIRONMENT NAME=value...)
function(tallowmere_gtest_shards target shards)
  cmake_parse_arguments(T "" "" "ENVIRONMENT" ${ARGN})
  foreach(i RANGE 1 ${shards})
    math(EXPR index "${i} - 1")
    set(name ${target}:${i}of${shards})
    add_test(NAME ${name} COMMAND ${target})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index};GTEST_BRIEF=1;${T_ENVIRONMENT}")
  endforeach()
endfunction()

# The tests of the component in this folder check that syncs reach the disk
# (the kernel's dirty pages), so they run without eatmydata, which
# scripts/test.sh preloads.
function(tallowmere_tests_sync_for_real name)
  if(TARGET tallowmere_${name}_test)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(t ${tests})
      set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "LD_PRELOAD=")
    endforeach()
  endif()
endfunction()
