# Helpers shared by every folder: one static library per folder, tests beside it.

set(QTB_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough)

# qtb_library(name SOURCES ... DEPS ...)
function(qtb_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
  target_compile_options(${name} PRIVATE ${QTB_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The target qtb_tests builds what ctest runs and nothing else (no benchmarks): every test binary,
# and through their own dependencies the programs they start.
function(qtb_tests_need name)
  if(NOT TARGET qtb_tests)
    add_custom_target(qtb_tests)
  endif()
  add_dependencies(qtb_tests ${name})
endfunction()

# qtb_test(name SOURCES ... DEPS ... LABELS ... [PROCESS] [TIMEOUT s])
# Every test binary is one ctest entry. ctest ends a binary that outlives its time-out, so a hang
# anywhere ends as a named failure. The time-outs sit above the tests' own wait bounds
# (base/testing/wait.h: 2 minutes inside the process, 5 for another process), so a wait that runs
# out reports itself first, and leave room for a sanitizer build on 2 loaded cores: 10 minutes for
# a binary, 15 for one marked PROCESS (it starts programs, an etcd cluster or relays).
set(QTB_TEST_TIMEOUT 600)
set(QTB_PROCESS_TEST_TIMEOUT 900)
function(qtb_test name)
  cmake_parse_arguments(ARG "PROCESS" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(QTB_FUZZ)
    # The fuzz build makes fuzzers; tests stay buildable by name but are not registered.
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${QTB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QTB_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QTB_PYTHON="${QTB_PYTHON}")
  if(QTB_FUZZ)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    if(ARG_PROCESS)
      set(ARG_TIMEOUT ${QTB_PROCESS_TEST_TIMEOUT})
    else()
      set(ARG_TIMEOUT ${QTB_TEST_TIMEOUT})
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  qtb_tests_need(${name})
endfunction()

# qtb_bench(name SOURCES ... DEPS ...)
function(qtb_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QTB_BUILD_BENCH OR QTB_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QTB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# qtb_fuzz(name SOURCES <x>_fuzz.cc ... DEPS ... CORPUS <dir> [LABELS ...])
# The source defines extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t). Under the
# clang "fuzz" preset (QTB_FUZZ) it becomes a libFuzzer binary: run it as
#   build/fuzz/<path>/<name> -max_total_time=600 <a scratch copy of the corpus dir>
# `--target fuzzers` builds them all. (The preset leaves out UBSan's "function" check: clang 14
# cannot emit it for coroutines.) Otherwise it links a replay main and a ctest runs every seed input of CORPUS (relative to the
# calling folder), labelled "fuzz" plus LABELS, or else the labels of the folder's earlier tests.
set(QTB_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cc)
function(qtb_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "qtb_fuzz(${name}): CORPUS is required")
  endif()
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(QTB_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCES} ${QTB_FUZZ_REPLAY_MAIN})
  endif()
  target_compile_options(${name} PRIVATE ${QTB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
  if(QTB_FUZZ)
    return()
  endif()
  set(labels ${ARG_LABELS})
  if(NOT labels)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(t ${tests})
      get_property(tl TEST ${t} PROPERTY LABELS)
      list(APPEND labels ${tl})
    endforeach()
    list(REMOVE_DUPLICATES labels)
  endif()
  qtb_tests_need(${name})
  add_test(NAME ${name} COMMAND ${name} ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS "fuzz;${labels}" TIMEOUT ${QTB_TEST_TIMEOUT})
endfunction()
