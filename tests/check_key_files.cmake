# Script mode: cmake -DDIR=tests/key-files -P check_key_files.cmake
# The build's key file reader (cmake/KeyFile.cmake) over the table of key
# files that format_tests gives pkg-seal's parser: each accept-*.key gives
# the table's key and IV, each refuse-*.key stops the reader.
# With -DKEY_FILE=F instead: reads F alone and prints "KEY IV".
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/KeyFile.cmake")

if(DEFINED KEY_FILE)
    read_package_key_file("${KEY_FILE}" ONE)
    message("${ONE_KEY} ${ONE_IV}")
    return()
endif()

set(key "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")
set(iv "6465666768696a6b6c6d6e6f70717273")
file(GLOB files "${DIR}/*.key")
set(wrong "")
set(count 0)
foreach(file IN LISTS files)
    get_filename_component(name "${file}" NAME)
    # The reader stops configure on a refusal: each file in a process of its own.
    execute_process(COMMAND "${CMAKE_COMMAND}" -DKEY_FILE=${file}
                            -P "${CMAKE_CURRENT_LIST_FILE}"
        RESULT_VARIABLE status ERROR_VARIABLE said OUTPUT_QUIET)
    string(STRIP "${said}" said)
    if(name MATCHES "^accept-")
        if(NOT status EQUAL 0 OR NOT said STREQUAL "${key} ${iv}")
            list(APPEND wrong "${name}: not accepted as the table's key (${said})")
        endif()
    elseif(name MATCHES "^refuse-")
        if(status EQUAL 0)
            list(APPEND wrong "${name}: accepted")
        endif()
    else()
        list(APPEND wrong "${name}: neither accept- nor refuse-")
    endif()
    math(EXPR count "${count} + 1")
endforeach()
if(count LESS 10)
    message(FATAL_ERROR "only ${count} key files in ${DIR}")
endif()
if(wrong)
    string(JOIN "\n" wrong ${wrong})
    message(FATAL_ERROR "${wrong}")
endif()
message(STATUS "${count} key files, each as the table says")
