# Precompiled headers: the standard library, Asio, JSON and (for test binaries) GoogleTest are
# parsed once per build instead of once per file; that parsing was a third of a test file's
# compile time. Two hosts, built first: one for the libraries and one for the test binaries
# (whose files compile at their own optimisation level, which a precompiled header must share).
# Every library and test binary reuses its host's header. Fuzz builds go without, so that one CI
# build still compiles each library file with only the headers it names.
set(BRINMOR_PCH ON CACHE BOOL "compile with precompiled system headers")
if(BRINMOR_FUZZ)
  set(BRINMOR_PCH OFF)
endif()

set(BRINMOR_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <shared_mutex> <span> <string>
  <string_view> <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <nlohmann/json.hpp>)
set(BRINMOR_PCH_TEST_HEADERS ${BRINMOR_PCH_HEADERS}
  <fstream> <future> <sstream> <thread>
  <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp>
  <gmock/gmock.h> <gtest/gtest.h>)

if(BRINMOR_PCH)
  set(host_source ${CMAKE_BINARY_DIR}/pch_host.cc)
  if(NOT EXISTS ${host_source})
    file(WRITE ${host_source} "// compiled only for the precompiled header it carries\n")
  endif()
  add_library(brinmor_pch OBJECT ${host_source})
  target_link_libraries(brinmor_pch PRIVATE nlohmann_json::nlohmann_json Boost::headers)
  target_precompile_headers(brinmor_pch PRIVATE ${BRINMOR_PCH_HEADERS})
  add_library(brinmor_pch_test OBJECT ${host_source})
  target_link_libraries(brinmor_pch_test PRIVATE nlohmann_json::nlohmann_json Boost::headers GTest::gmock)
  target_compile_options(brinmor_pch_test PRIVATE ${BRINMOR_TEST_OPT})
  target_precompile_headers(brinmor_pch_test PRIVATE ${BRINMOR_PCH_TEST_HEADERS})
endif()

# Lets `target` (a library or a test binary, by `kind`) use the precompiled header of its kind.
function(brinmor_use_pch target kind)
  if(NOT BRINMOR_PCH)
    return()
  endif()
  if(kind STREQUAL "test")
    target_precompile_headers(${target} REUSE_FROM brinmor_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM brinmor_pch)
  endif()
endfunction()

# Unity builds: a target's files are compiled a few at a time as one translation unit, so the
# templates and inline functions they share (Asio's coroutine machinery above all) are instantiated
# and compiled once per batch instead of once per file. A library file's helpers in an anonymous
# namespace therefore share a scope with those of its neighbours: names there must not repeat
# within a library. Test files, whose helpers repeat from file to file (a fixture, a file reader),
# open `namespace BRINMOR_UNITY_ID {` instead: a namespace of the file's own in a unity build, the
# anonymous namespace in any other.
set(BRINMOR_UNITY ON CACHE BOOL "compile each library's and test binary's files in batches (unity build)")
set(BRINMOR_UNITY_BATCH 8 CACHE STRING "library files per unity batch")
# Test files are larger: smaller batches keep every core busy until the end of the build.
set(BRINMOR_UNITY_TEST_BATCH 4 CACHE STRING "test files per unity batch")
# The fuzz build compiles file by file (and without precompiled headers), so that a library file
# that leans on the includes of its batch neighbours fails there.
if(BRINMOR_FUZZ)
  set(BRINMOR_UNITY OFF)
endif()

function(brinmor_use_unity target)
  if(NOT BRINMOR_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BRINMOR_UNITY_BATCH})
  # g++ warns of a coroutine frame holding a type of an anonymous namespace only when that type
  # comes from an included file, which is what a file becomes in a batch: nothing real.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# Unity batches for a test binary; see BRINMOR_UNITY_ID above.
function(brinmor_use_test_unity target)
  if(NOT BRINMOR_UNITY)
    target_compile_definitions(${target} PRIVATE BRINMOR_UNITY_ID=)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${BRINMOR_UNITY_TEST_BATCH} UNITY_BUILD_UNIQUE_ID BRINMOR_UNITY_ID)
  # The files' own namespace is a named one in a batch, so g++ warns of every coroutine frame or
  # lambda held in a type of it; inside one translation unit that warns of nothing real.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
