# Renders one manual page the way man does and fails on any warning, so a
# page that man shows with complaints never ships.
#   cmake -DPAGE=<page> -DVERSION=<release> [-DPAGES=<page;...>] -P check_manual.cmake
# With PAGES (the project's pages, as name.section, parted by commas), its SEE ALSO section
# must name every one of them but itself, so that any page leads to all.
execute_process(COMMAND groff -wall -man -Tutf8 ${PAGE}
                RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff on ${PAGE}: status ${status}\n${warnings}")
endif()
# The terminal output emboldens by overstriking; read it without that.
string(ASCII 8 backspace)
string(REGEX REPLACE ".${backspace}" "" text "${text}")
if(NOT text MATCHES "NAME")
  message(FATAL_ERROR "groff on ${PAGE} rendered no NAME section")
endif()
find_program(MAN man)
if(MAN)
  execute_process(COMMAND ${MAN} --warnings -l ${PAGE}
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "man --warnings -l ${PAGE}: status ${status}\n${warnings}")
  endif()
endif()
# The title line names the release the build makes.
file(STRINGS ${PAGE} title REGEX "^\\.TH " LIMIT_COUNT 1)
if(NOT title MATCHES "\"velmora ${VERSION}\"")
  message(FATAL_ERROR "${PAGE}: title line does not name velmora ${VERSION}: ${title}")
endif()
if(DEFINED PAGES)
  file(READ ${PAGE} source)
  string(REGEX MATCH "\n\\.SH \"?SEE ALSO\"?\n.*" see_also "${source}")
  if(see_also STREQUAL "")
    message(FATAL_ERROR "${PAGE}: no SEE ALSO section")
  endif()
  get_filename_component(self ${PAGE} NAME)
  string(REPLACE "," ";" pages "${PAGES}")
  foreach(other IN LISTS pages)
    if(other STREQUAL self)
      continue()
    endif()
    string(REGEX MATCH "^(.*)\\.([0-9])$" parts "${other}")
    string(REPLACE "-" "\\-" shown "${CMAKE_MATCH_1}")
    string(FIND "${see_also}" "\n.BR ${shown} (${CMAKE_MATCH_2})" at)
    if(at LESS 0)
      message(FATAL_ERROR "${PAGE}: SEE ALSO does not name ${other}")
    endif()
  endforeach()
endif()
