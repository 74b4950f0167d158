# Fails unless the newest entry of the Debian changelog names the release
# that the build makes, so a package never ships under one number while its
# changelog speaks of another.
#   cmake -DCHANGELOG=<file> -DVERSION=<release> -P check_changelog.cmake
file(STRINGS ${CHANGELOG} first LIMIT_COUNT 1)
if(NOT first MATCHES "^velmora \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG}: first line is no entry header: ${first}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG}: newest entry is ${CMAKE_MATCH_1}, the build makes ${VERSION}")
endif()
