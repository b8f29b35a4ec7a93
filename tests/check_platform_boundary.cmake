# Fails when a source outside Core/platform and tests/ mentions "/proc/" or
# "/sys/" or includes <syslog.h>: those belong behind the platform layer.
cmake_minimum_required(VERSION 3.25)  # no symlink following in GLOB_RECURSE

set(candidates "")
foreach(top IN ITEMS Core Bridge LHMService proto tools)
  if(IS_DIRECTORY ${SOURCE_DIR}/${top})
    file(GLOB_RECURSE found
      RELATIVE ${SOURCE_DIR}
      ${SOURCE_DIR}/${top}/*.h ${SOURCE_DIR}/${top}/*.hpp ${SOURCE_DIR}/${top}/*.cpp
      ${SOURCE_DIR}/${top}/*.cc ${SOURCE_DIR}/${top}/*.c)
    list(APPEND candidates ${found})
  endif()
endforeach()

set(offenders "")
foreach(file IN LISTS candidates)
  if(file MATCHES "^Core/platform/")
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
list(LENGTH candidates count)
message(STATUS "platform boundary respected (${count} sources checked)")
