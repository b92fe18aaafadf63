# A client build that fails embeds the fallback page, except under
# TALLOWMERE_REQUIRE_ALL=1, where it stops the build.
#   cmake -DEMBED_SCRIPT=<EmbedWebClient.cmake> -DWORK_DIR=<scratch folder> -P embed_require_all_test.cmake

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/client)
foreach(name index.html package.json package-lock.json tsconfig.json vite.config.ts)
  file(WRITE ${WORK_DIR}/client/${name} "")
endforeach()
find_program(failing_npm false REQUIRED)

function(embed require_all result output)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TALLOWMERE_REQUIRE_ALL=${require_all}
            ${CMAKE_COMMAND} -DNPM=${failing_npm} -DCLIENT_DIR=${WORK_DIR}/client -DDIST_DIR=${WORK_DIR}/dist
            -DOUTPUT=${WORK_DIR}/embedded_files.cpp -DSTAMP=${WORK_DIR}/client.stamp -P ${EMBED_SCRIPT}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

embed(0 rc out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "fallback page")
  message(FATAL_ERROR "without TALLOWMERE_REQUIRE_ALL a failed client build should embed the fallback page (${rc}):\n${out}")
endif()
if(EXISTS ${WORK_DIR}/client.stamp)
  message(FATAL_ERROR "a failed client build should be tried again by the next build")
endif()

file(REMOVE ${WORK_DIR}/embedded_files.cpp)
embed(1 rc out)
if(rc EQUAL 0)
  message(FATAL_ERROR "under TALLOWMERE_REQUIRE_ALL=1 a failed client build should stop the build:\n${out}")
endif()
if(NOT out MATCHES "TALLOWMERE_REQUIRE_ALL")
  message(FATAL_ERROR "the error should say why the build stopped:\n${out}")
endif()
