# One static library per component folder: every .cpp except *_test.cpp.
# Tests beside the code become one GoogleTest executable per component.
#
#   tallowmere_component(NAME DEPS other_component... LIBS external::target...)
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
  if(TALLOWMERE_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} tallowmere_testutil GTest::gtest_main GTest::gmock)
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
