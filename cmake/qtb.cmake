# Helpers shared by every folder: one static library per folder, tests beside it.

set(QTB_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough)

# Precompiled headers. A cold build spends much of its time parsing the same Boost (Asio, Beast,
# JSON) and GoogleTest headers in every unit; each target below reads them from one precompiled
# copy instead. Three donor targets compile them once each (REUSE_FROM), for the three sets of
# definitions that change what those headers mean: units that link the HTTP library (Asio and
# Beast compiled separately), tests that link it, and tests that do not. Libraries below HTTP are
# small and are left as they are. QTB_PCH=OFF builds without them (every unit still includes what
# it uses, so both ways build).
option(QTB_PCH "Precompile the Boost and GoogleTest headers" ON)
set(QTB_PCH_STD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <deque> <filesystem> <functional> <future> <map> <memory> <mutex> <optional> <set> <span>
  <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>)
set(QTB_PCH_NET
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/ssl.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/json.hpp>)
set(QTB_PCH_TEST <gmock/gmock.h> <gtest/gtest.h>)
set(QTB_PCH_STUB ${CMAKE_CURRENT_LIST_DIR}/pch_stub.cc)

# True when target `name` links `goal`, directly or through the libraries it links.
function(_qtb_links_to out goal)
  set(todo ${ARGN})
  set(seen)
  set(found FALSE)
  while(todo)
    list(POP_FRONT todo t)
    if(t STREQUAL goal)
      set(found TRUE)
      break()
    endif()
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND todo ${aliased})
      continue()
    endif()
    get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND todo ${links})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The donor target `donor` compiles `headers` once. NET: with the HTTP library's definitions and
# options, read from it rather than linked, so that the HTTP library itself can use the donor.
function(_qtb_pch_donor donor)
  cmake_parse_arguments(ARG "NET;TEST" "" "HEADERS" ${ARGN})
  if(TARGET ${donor})
    return()
  endif()
  add_library(${donor} OBJECT ${QTB_PCH_STUB})
  target_compile_options(${donor} PRIVATE ${QTB_WARNINGS})
  target_link_libraries(${donor} PRIVATE Boost::headers)
  if(ARG_NET)
    foreach(p COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
      set_property(TARGET ${donor} APPEND PROPERTY ${p}
        "$<TARGET_PROPERTY:qtb_http,INTERFACE_${p}>")
    endforeach()
  endif()
  if(ARG_TEST)
    target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock)
    target_compile_definitions(${donor} PRIVATE
      QTB_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QTB_PYTHON="${QTB_PYTHON}")
  endif()
  target_precompile_headers(${donor} PRIVATE ${ARG_HEADERS})
endfunction()

# qtb_pch(target KIND library|test DEPS ...): gives `target` the precompiled headers that fit it.
function(qtb_pch name)
  cmake_parse_arguments(ARG "" "KIND" "DEPS" ${ARGN})
  if(NOT QTB_PCH)
    return()
  endif()
  _qtb_links_to(net qtb_http ${name} ${ARG_DEPS})
  if(ARG_KIND STREQUAL "test")
    if(net)
      _qtb_pch_donor(qtb_pch_net_test NET TEST
        HEADERS ${QTB_PCH_STD} ${QTB_PCH_NET} ${QTB_PCH_TEST})
      set(donor qtb_pch_net_test)
    else()
      _qtb_pch_donor(qtb_pch_test TEST HEADERS ${QTB_PCH_STD} ${QTB_PCH_TEST})
      set(donor qtb_pch_test)
    endif()
  elseif(net)
    _qtb_pch_donor(qtb_pch_net NET HEADERS ${QTB_PCH_STD} ${QTB_PCH_NET})
    set(donor qtb_pch_net)
  else()
    return()
  endif()
  target_precompile_headers(${name} REUSE_FROM ${donor})
endfunction()

# qtb_library(name SOURCES ... DEPS ...)
function(qtb_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
  target_compile_options(${name} PRIVATE ${QTB_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  qtb_pch(${name} KIND library DEPS ${ARG_DEPS})
endfunction()

# The target qtb_tests builds what ctest runs and nothing else (no benchmarks): every test binary,
# and through their own dependencies the programs they start.
function(qtb_tests_need name)
  if(NOT TARGET qtb_tests)
    add_custom_target(qtb_tests)
  endif()
  add_dependencies(qtb_tests ${name})
endfunction()

# qtb_test(name SOURCES ... DEPS ... LABELS ... [PROCESS] [TIMEOUT s] [COST s])
# Every test binary is one ctest entry. ctest ends a binary that outlives its time-out, so a hang
# anywhere ends as a named failure. The time-outs sit above the tests' own wait bounds
# (base/testing/wait.h: 2 minutes inside the process, 5 for another process), so a wait that runs
# out reports itself first, and leave room for a sanitizer build on 2 loaded cores: 10 minutes for
# a binary, 15 for one marked PROCESS (it starts programs, an etcd cluster or relays).
# COST is the binary's usual run time in seconds (under ASan+UBSan on 2 cores). ctest starts the
# costliest tests first; without it a fresh checkout, which has no timings of its own yet, runs
# them in declaration order, and a long test declared late runs alone at the end.
set(QTB_TEST_TIMEOUT 600)
set(QTB_PROCESS_TEST_TIMEOUT 900)
function(qtb_test name)
  cmake_parse_arguments(ARG "PROCESS" "TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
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
  qtb_pch(${name} KIND test DEPS ${ARG_DEPS})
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
  if(ARG_COST)
    set_tests_properties(${name} PROPERTIES COST ${ARG_COST})
  endif()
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
