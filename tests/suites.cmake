# Registers the test executable's suites with ctest, one ctest test a suite:
# run after every link of the executable (cmake -P), it lists the tests
# (--gtest_list_tests) and writes the add_test calls into OUT, which ctest
# reads. A suite runs in one process (--gtest_filter=Suite.*), so the process
# start (large under the sanitizers: relocations, their set-up and the leak
# scan at exit) is paid once a suite instead of once a test; a failure still
# names its test in the output ctest shows. Disabled tests (run only as child
# processes of other tests) are registered as disabled, as before.
#
# Inputs: EXE (the test executable), OUT (the file to write), ENV (the
# environment the tests run with, NAME=VALUE), TIMEOUT (seconds the listing
# may take).

cmake_minimum_required(VERSION 3.20)

execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT ${TIMEOUT})
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${rc}):\n${listing}\n${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(disabled "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(suite AND line MATCHES "^  ([A-Za-z0-9_/]+)")
    set(name "${CMAKE_MATCH_1}")
    if(name MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
      list(APPEND disabled "${suite}.${name}")
    elseif(NOT suite IN_LIST suites)
      list(APPEND suites "${suite}")
    endif()
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "no tests found in ${EXE}:\n${listing}")
endif()

set(script "# Written by tests/suites.cmake after the link of ${EXE}.\n")
foreach(s IN LISTS suites)
  # No skip expression: a suite's output may hold skipped and failed tests at
  # once, and ctest would call the whole suite skipped. Skipped tests show in
  # the suite's own output.
  string(APPEND script
    "add_test([=[${s}]=] \"${EXE}\" [=[--gtest_filter=${s}.*]=])\n")
  # The JPEG fuzz suites run with single allocations capped (sanitizer
  # builds): a size read from a mutated header must never reach the
  # allocator unchecked.
  set(env "${ENV}")
  if(s MATCHES "^JpgFuzz$")
    list(APPEND env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:max_allocation_size_mb=256")
  endif()
  string(APPEND script
    "set_tests_properties([=[${s}]=] PROPERTIES ENVIRONMENT [=[${env}]=])\n")
endforeach()
foreach(t IN LISTS disabled)
  string(APPEND script
    "add_test([=[${t}]=] \"${EXE}\" [=[--gtest_filter=${t}]=] --gtest_also_run_disabled_tests)\n"
    "set_tests_properties([=[${t}]=] PROPERTIES DISABLED TRUE)\n")
endforeach()
file(WRITE "${OUT}" "${script}")
