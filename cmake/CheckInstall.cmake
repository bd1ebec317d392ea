# Script mode: cmake -DBUILD_DIR=... -DWORK_DIR=... -DEXPECTED="a;b" [-DCOMPONENT=...]
#   -P CheckInstall.cmake
# Installs BUILD_DIR with DESTDIR=WORK_DIR and prefix /usr, as a firmware
# build does, and fails unless exactly the files in EXPECTED (relative to
# DESTDIR) were installed, those in a bin/ executable.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
set(args --install "${BUILD_DIR}" --prefix /usr)
if(COMPONENT)
    list(APPEND args --component "${COMPONENT}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${WORK_DIR}" "${CMAKE_COMMAND}" ${args}
    RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake ${args} failed: ${status}")
endif()

set(installed)
if(IS_DIRECTORY "${WORK_DIR}")
    file(GLOB_RECURSE installed RELATIVE "${WORK_DIR}" LIST_DIRECTORIES false "${WORK_DIR}/*")
endif()
list(SORT installed)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT "${installed}" STREQUAL "${expected}")
    message(FATAL_ERROR "installed: [${installed}]\nexpected:  [${expected}]")
endif()
foreach(f IN LISTS installed)
    if(f MATCHES "/bin/")
        execute_process(COMMAND test -x "${WORK_DIR}/${f}" RESULT_VARIABLE not_executable)
        if(not_executable)
            message(FATAL_ERROR "${f} is not executable")
        endif()
    endif()
endforeach()
message(STATUS "installed: [${installed}]")
file(REMOVE_RECURSE "${WORK_DIR}")
