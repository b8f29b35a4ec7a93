# Shared helpers for every library and test target of the project.
#
#   kestrune_add_library(<target> SOURCES <files...> [DEPS <targets...>])
#   kestrune_add_executable(<target> SOURCES <files...> [DEPS <targets...>])
#   kestrune_add_test(<target> LABEL <label> SOURCES <files...> [DEPS <targets...>]
#                     [TIMEOUT <seconds>])
#
# All apply C++20, -Wall -Wextra -Werror, the sanitizer flags of the build
# variant and the repository root as include root. Tests are discovered with
# gtest_discover_tests, labelled, and get a 300 s default timeout.

function(kestrune_apply_common_options target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  kestrune_apply_sanitizers(${target})
endfunction()

function(kestrune_apply_sanitizers target)
  if(KESTRUNE_SANITIZE STREQUAL "address")
    set(_flags -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all)
    target_compile_options(${target} PRIVATE ${_flags})
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  elseif(KESTRUNE_SANITIZE STREQUAL "thread")
    set(_flags -O1 -g -fno-omit-frame-pointer -fsanitize=thread -fno-sanitize-recover=all)
    target_compile_options(${target} PRIVATE ${_flags})
    target_link_options(${target} PUBLIC -fsanitize=thread)
  elseif(NOT KESTRUNE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KESTRUNE_SANITIZE must be empty, 'address' or 'thread'")
  endif()
endfunction()

function(kestrune_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  kestrune_apply_common_options(${target})
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

function(kestrune_add_executable target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  kestrune_apply_common_options(${target})
  if(ARG_DEPS)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  endif()
endfunction()

function(kestrune_add_test target)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS;EXTRA_LABELS" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "kestrune_add_test(${target}) needs a LABEL")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  kestrune_apply_common_options(${target})
  target_link_libraries(${target} PRIVATE kestrune_test_support ${ARG_DEPS})
  # Sanitizer options come from the test main (the *_default_options
  # hooks), because CMake 3.25's test discovery cannot carry a list-valued
  # ENVIRONMENT property.
  set(test_labels ${ARG_LABEL} ${ARG_EXTRA_LABELS})
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST
    PROPERTIES
      LABELS "${test_labels}"
      TIMEOUT ${ARG_TIMEOUT})
  # Test discovery flattens its PROPERTIES list, so only the first label
  # survives there. A second include, read by ctest after the discovered
  # tests, gives them every label.
  if(ARG_EXTRA_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${labels_file}
      "if(DEFINED ${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${test_labels}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()
