# Shared helpers for every library and test target of the project.
#
#   kestrune_add_library(<target> SOURCES <files...> [DEPS <targets...>])
#   kestrune_add_executable(<target> SOURCES <files...> [DEPS <targets...>])
#   kestrune_add_test(<target> LABEL <label> SOURCES <files...> [DEPS <targets...>]
#                     [TIMEOUT <seconds>] [EXTRA_LABELS <labels...>] [TEST_PREFIX <prefix>])
#   kestrune_add_fuzz_target(<name> LABEL <label> SOURCES <files...> [DEPS <targets...>]
#                            [CORPUS <folders...>])
#
# All apply C++20, -Wall -Wextra -Werror, the sanitizer flags of the build
# variant and the repository root as include root. Tests are discovered with
# gtest_discover_tests, labelled, and get a 300 s default timeout.

# An optional second argument replaces the sanitizer builds' optimisation
# level (-Og) for the target's own sources. -Og compiles the libraries about
# a fifth faster than -O1, and the engine's long-running tests run as fast.
function(kestrune_apply_common_options target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  kestrune_apply_sanitizers(${target} ${ARGN})
endfunction()

function(kestrune_apply_sanitizers target)
  set(_level -Og)
  if(ARGC GREATER 1)
    set(_level ${ARGV1})
  endif()
  if(KESTRUNE_FUZZ)
    # Coverage for libFuzzer in every library; only <name>_fuzz links the
    # fuzzer's own main.
    set(_flags -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
               -fno-sanitize-recover=all)
    target_compile_options(${target} PRIVATE ${_flags})
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  elseif(KESTRUNE_SANITIZE STREQUAL "address")
    # -g1 keeps the line tables that sanitizer reports and backtraces need
    # and drops variable and type information, which costs about a third of
    # the compile time of a template-heavy unit and half its object size.
    set(_flags ${_level} -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all)
    target_compile_options(${target} PRIVATE ${_flags})
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  elseif(KESTRUNE_SANITIZE STREQUAL "thread")
    set(_flags ${_level} -g1 -fno-omit-frame-pointer -fsanitize=thread -fno-sanitize-recover=all)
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
  if(KESTRUNE_UNITY_LIBS AND NOT KESTRUNE_SANITIZE STREQUAL "")
    # Deferred to the end of the folder's CMakeLists.txt, so the sources
    # that target_sources adds later are batched too. A deferred call reads
    # its arguments when it runs, hence the name is spelt out now.
    cmake_language(EVAL CODE
      "cmake_language(DEFER CALL kestrune_batch_target_sources ${target} ${KESTRUNE_UNITY_LIB_BATCH})")
  endif()
endfunction()

# Replaces <target>'s own C++ sources by batches of up to <batch_size>
# (see kestrune_unity_sources).
function(kestrune_batch_target_sources target batch_size)
  get_target_property(sources ${target} SOURCES)
  kestrune_unity_sources(${target} batched ${sources})
  set_property(TARGET ${target} PROPERTY SOURCES ${batched})
endfunction()

function(kestrune_add_executable target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  kestrune_apply_common_options(${target})
  if(ARG_DEPS)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  endif()
endfunction()

# Sets <out_var> to unity sources for <target>: each includes up to
# ${batch_size} (set by the caller; eight if unset) of the given C++ sources
# by their path below the repository root (the include root), so the files
# read the same in every clone and ccache still shares them. Other sources,
# generated ones and those marked SKIP_UNITY_BUILD_INCLUSION included, are
# passed through. The batch files are rewritten
# only when their text changes.
function(kestrune_unity_sources target out_var)
  set(result "")
  set(batchable "")
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${path})
    string(FIND "${path}/" "${CMAKE_BINARY_DIR}/" in_build)
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(path MATCHES "\\.(cpp|cc)$" AND NOT relative MATCHES "^\\.\\." AND NOT in_build EQUAL 0
       AND NOT skip)
      list(APPEND batchable ${relative})
    else()
      list(APPEND result ${source})
    endif()
  endforeach()
  list(LENGTH batchable total)
  if(NOT batch_size)
    set(batch_size 8)
  endif()
  set(start 0)
  set(index 0)
  while(start LESS total)
    list(SUBLIST batchable ${start} ${batch_size} members)
    list(TRANSFORM members REPLACE "^(.+)$" "#include \"\\1\"")
    list(JOIN members "\n" text)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/batch_${index}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}\n")
    list(APPEND result ${file})
    math(EXPR start "${start} + ${batch_size}")
    math(EXPR index "${index} + 1")
  endwhile()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# Sets `property` to `value` on the single cases of `target` named after
# them, by a further include (named after `kind`) that ctest reads after
# the discovered cases, since the target's properties apply to every case.
function(kestrune_set_case_property target kind property value)
  set(case_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_${kind}.cmake)
  set(text "")
  foreach(test_name IN LISTS ARGN)
    string(APPEND text
      "list(FIND ${target}_TESTS \"${test_name}\" found)\n"
      "if(NOT found EQUAL -1)\n"
      "  set_tests_properties(\"${test_name}\" PROPERTIES ${property} \"${value}\")\n"
      "endif()\n")
  endforeach()
  file(WRITE ${case_file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${case_file})
endfunction()

# Gives the cases of `target` whose names match `regex` the further label
# `label` beside the target's own, by an include (named after `kind`) that
# ctest reads after the discovered cases. Write a literal dot as "[.]".
function(kestrune_add_case_label target kind label regex)
  get_target_property(labels ${target} KESTRUNE_TEST_LABELS)
  list(APPEND labels ${label})
  set(case_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_${kind}.cmake)
  file(WRITE ${case_file}
    "foreach(test_name IN LISTS ${target}_TESTS)\n"
    "  if(test_name MATCHES \"${regex}\")\n"
    "    set_tests_properties(\"\${test_name}\" PROPERTIES LABELS \"${labels}\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${case_file})
endfunction()

function(kestrune_add_test target)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;TEST_PREFIX" "SOURCES;DEPS;EXTRA_LABELS" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "kestrune_add_test(${target}) needs a LABEL")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  if(KESTRUNE_UNITY_TESTS)
    # Deferred like a library's batches, so that the test sources that
    # target_sources adds later in the same folder share the batches too
    # instead of each parsing GoogleTest and gRPC on its own.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kestrune_batch_target_sources ${target} 8)")
  endif()
  # A test's own code is mostly assertions and set-up around the libraries'
  # code; -Og compiles a gRPC-heavy test unit about a third faster than -O1,
  # and the tests run as fast.
  kestrune_apply_common_options(${target} -Og)
  target_link_libraries(${target} PRIVATE kestrune_test_support ${ARG_DEPS})
  # Sanitizer options come from the test main (the *_default_options
  # hooks), because CMake 3.25's test discovery cannot carry a list-valued
  # ENVIRONMENT property.
  set(test_labels ${ARG_LABEL} ${ARG_EXTRA_LABELS})
  set_property(TARGET ${target} PROPERTY KESTRUNE_TEST_LABELS "${test_labels}")
  gtest_discover_tests(${target}
    TEST_PREFIX "${ARG_TEST_PREFIX}"
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST
    PROPERTIES
      LABELS "${ARG_LABEL}"
      TIMEOUT ${ARG_TIMEOUT})
  # Test discovery flattens its PROPERTIES list: a second label there would
  # be read as a property name and take the TIMEOUT after it with it. So
  # discovery sets one label, and a second include, read by ctest after the
  # discovered tests, gives them every label.
  if(ARG_EXTRA_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${labels_file}
      "if(DEFINED ${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${test_labels}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# A fuzz target: <name> is a source defining LLVMFuzzerTestOneInput.
# Every build replays its corpus as the GoogleTest executable
# kestrune_<name>_fuzz_tests (label <label>, extra label "fuzz") over
# tests/fuzz/corpus/<name>/ and the CORPUS folders (relative to the
# repository root). A build configured with -DKESTRUNE_FUZZ=ON (clang) also
# gets the libFuzzer binary <name>_fuzz; scripts/fuzz.sh runs it.
function(kestrune_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS;CORPUS" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "kestrune_add_fuzz_target(${name}) needs a LABEL")
  endif()
  set(corpus_dirs ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  foreach(folder IN LISTS ARG_CORPUS)
    list(APPEND corpus_dirs ${CMAKE_SOURCE_DIR}/${folder})
  endforeach()
  list(JOIN corpus_dirs "|" corpus_text)

  set(test_target kestrune_${name}_fuzz_tests)
  # Every replay runs the same test case; the prefix keeps CTest's names
  # (and so each one's labels) apart.
  kestrune_add_test(${test_target}
    LABEL ${ARG_LABEL}
    EXTRA_LABELS fuzz
    TEST_PREFIX "${name}."
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_replay_test.cpp ${ARG_SOURCES}
    DEPS ${ARG_DEPS})
  target_compile_definitions(${test_target} PRIVATE KESTRUNE_FUZZ_CORPUS="${corpus_text}")

  if(KESTRUNE_FUZZ)
    # The temp folder and fake clock of tests/support, which the replay gets
    # from kestrune_test_support (whose main the fuzzer cannot link).
    add_executable(${name}_fuzz ${ARG_SOURCES}
      ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
      ${CMAKE_SOURCE_DIR}/tests/support/fake_clock.cpp)
    target_compile_definitions(${name}_fuzz PRIVATE
      KESTRUNE_LIBFUZZER_BINARY
      KESTRUNE_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}"
      KESTRUNE_BINARY_DIR_DEFAULT="${CMAKE_BINARY_DIR}")
    target_compile_features(${name}_fuzz PUBLIC cxx_std_20)
    target_compile_options(${name}_fuzz PRIVATE -Wall -Wextra -Werror -O1 -g
      -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_include_directories(${name}_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name}_fuzz PRIVATE ${ARG_DEPS} kestrune_platform)
  endif()
endfunction()
