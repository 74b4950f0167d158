# Fails when PROGRAM defines any of the functions in ABSENT (a ;-list of
# demangled names without their argument lists), so that a program meant to
# share only part of a library is seen carrying the rest.
#   cmake -DPROGRAM=<file> "-DABSENT=<name>;<name>" -P check_symbols.cmake
execute_process(COMMAND nm -C --defined-only ${PROGRAM}
                OUTPUT_VARIABLE defined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm could not read ${PROGRAM} (status ${status})")
endif()
string(REPLACE "\n" ";" lines "${defined}")
set(found)
foreach(name IN LISTS ABSENT)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]+ [A-Za-z] ${name}\\(")
      list(APPEND found ${name})
      break()
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "${PROGRAM} defines ${found}")
endif()
message(STATUS "${PROGRAM} defines none of ${ABSENT}")
