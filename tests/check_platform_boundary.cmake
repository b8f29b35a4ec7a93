# Fails when a source outside Core/platform and tests/ mentions "/proc/" or
# "/sys/" or includes <syslog.h>: those belong behind the platform layer.
file(GLOB_RECURSE candidates
  RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.cc ${SOURCE_DIR}/*.c)
set(offenders "")
foreach(file IN LISTS candidates)
  if(file MATCHES "^(Core/platform|tests|build)/" OR file MATCHES "^build")
    continue()
  endif()
  file(READ ${SOURCE_DIR}/${file} content)
  string(FIND "${content}" "/proc/" has_proc)
  string(FIND "${content}" "/sys/" has_sys)
  string(REGEX MATCH "#[ \t]*include[ \t]*<syslog\\.h>" has_syslog "${content}")
  if(NOT has_proc EQUAL -1 OR NOT has_sys EQUAL -1 OR has_syslog)
    list(APPEND offenders ${file})
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " listing)
  message(FATAL_ERROR "Sources outside Core/platform reach /proc, /sys or syslog:\n  ${listing}")
endif()
message(STATUS "platform boundary respected (${CMAKE_CURRENT_LIST_FILE})")
