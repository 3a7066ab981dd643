# Runs one fuzz target for SECONDS seconds over CORPUS, which is first topped up from the
# checked-in SEEDS. Crash inputs go to ARTIFACTS. Fails when the fuzzer finds anything.
foreach(variable FUZZER SEEDS CORPUS ARTIFACTS SECONDS)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "RunFuzzer.cmake needs -D${variable}=...")
    endif()
endforeach()

file(MAKE_DIRECTORY ${CORPUS} ${ARTIFACTS})
file(COPY ${SEEDS}/ DESTINATION ${CORPUS})
execute_process(
    COMMAND ${FUZZER} -max_total_time=${SECONDS} -print_final_stats=1
            -artifact_prefix=${ARTIFACTS}/ ${CORPUS}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${result}); the input is in ${ARTIFACTS}")
endif()
