# Run after dovra-elf-checks is built: registers each check it lists as a
# CTest test of its own, the way gtest_discover_tests does for GoogleTest.
#
# cmake -D EXE=<dovra-elf-checks> -D OUT=<file> -P discover_checks.cmake
execute_process(COMMAND "${EXE}" --list OUTPUT_VARIABLE listed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --list failed (${status})")
endif()
string(REPLACE "\n" ";" lines "${listed}")
set(tests "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE ": [a-z]+$" "" name "${line}")  # "<name>: <kind>"
  if(name STREQUAL "")
    continue()
  endif()
  string(APPEND tests "add_test([=[${name}]=] [=[${EXE}]=] --exact [=[${name}]=])\n"
         "set_tests_properties([=[${name}]=] PROPERTIES PASS_REGULAR_EXPRESSION [=[check result: ok\\. 1 passed]=])\n")
endforeach()
file(WRITE "${OUT}" "${tests}")
