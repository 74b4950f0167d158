# Fails unless PROGRAM's code is laid out by use: every function of HOT (a
# ;-list of demangled names without argument lists, or plain C names) lies
# within the first LIMIT bytes of its code, every one of COLD after all of
# HOT.
# The kernel maps file pages in 64-kB windows around each page touched, so
# pid 1's resident size follows how far apart what it runs lies.
#   cmake -DPROGRAM=<file> -DLIMIT=<bytes> "-DHOT=<name>;..." "-DCOLD=<name>;..." -P check_layout.cmake
execute_process(COMMAND nm -nC --defined-only ${PROGRAM}
                OUTPUT_VARIABLE defined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm could not read ${PROGRAM} (status ${status})")
endif()
string(REPLACE "\n" ";" lines "${defined}")

# The code starts at the lowest function address.
set(base "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([0-9a-f]+) [Tt] ")
    set(base ${CMAKE_MATCH_1})
    break()
  endif()
endforeach()
if(base STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} has no function symbols")
endif()
math(EXPR base "0x${base}")

# offset_of(NAME VAR): the function's offset from the start of the code,
# or "" when the program does not define it.
function(offset_of name var)
  string(REGEX REPLACE "([][+*.^$()|?\\\\])" "\\\\\\1" quoted "${name}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([0-9a-f]+) [Tt] ${quoted}(\\(|$)")
      math(EXPR offset "0x${CMAKE_MATCH_1} - ${base}")
      set(${var} ${offset} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${var} "" PARENT_SCOPE)
endfunction()

set(wrong)
set(last_hot 0)
foreach(name IN LISTS HOT)
  offset_of("${name}" offset)
  if(offset STREQUAL "")
    list(APPEND wrong "${name} (not defined)")
  elseif(offset GREATER_EQUAL LIMIT)
    list(APPEND wrong "${name} at ${offset}, beyond the first ${LIMIT} bytes")
  elseif(offset GREATER last_hot)
    set(last_hot ${offset})
  endif()
endforeach()
foreach(name IN LISTS COLD)
  offset_of("${name}" offset)
  if(offset STREQUAL "")
    list(APPEND wrong "${name} (not defined)")
  elseif(offset LESS last_hot)
    list(APPEND wrong "${name} at ${offset}, among what pid 1 runs (up to ${last_hot})")
  endif()
endforeach()
if(wrong)
  message(FATAL_ERROR "${PROGRAM} is not laid out by use: ${wrong}")
endif()
message(STATUS "${PROGRAM}: ${HOT} within the first ${LIMIT} bytes of its code (up to ${last_hot}), ${COLD} after them")
