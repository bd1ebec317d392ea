# Script mode: cmake -DNM=... -DBINARY=... -DVERIFIES=ON|OFF -DTRUSTED=...
#   -P check_verification_linked.cmake
# The manifest's reader is in TRUSTED, and in BINARY exactly when VERIFIES.
cmake_minimum_required(VERSION 3.25)

# has_reader(FILE OUT): whether FILE defines the manifest's reader.
function(has_reader file out)
    execute_process(COMMAND "${NM}" -C "${file}" OUTPUT_VARIABLE symbols
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${NM} ${file} failed")
    endif()
    if(symbols MATCHES "[0-9a-f]+ T manifest_read\\(")
        set(${out} ON PARENT_SCOPE)
    else()
        set(${out} OFF PARENT_SCOPE)
    endif()
endfunction()

has_reader("${TRUSTED}" trusted)
if(NOT trusted)
    message(FATAL_ERROR "${TRUSTED}: no manifest reader linked")
endif()
has_reader("${BINARY}" reader)
if(NOT reader STREQUAL VERIFIES)
    message(FATAL_ERROR "${BINARY}: manifest reader linked: ${reader}, expected ${VERIFIES}")
endif()
message(STATUS "${BINARY}: manifest reader linked: ${reader}, as expected")
