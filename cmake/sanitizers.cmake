# Sanitizer builds: `cmake -DBRINMOR_SANITIZE=address,undefined` or `-DBRINMOR_SANITIZE=thread`.
# They build lean (-O1, line tables only) because CI runs them after the normal build on two cores,
# and every report ends the process so that CTest sees it fail.
set(BRINMOR_SANITIZE "" CACHE STRING "sanitizers to build with: address,undefined or thread")

# The test areas a ThreadSanitizer build makes and runs: those whose code runs on several threads.
# A new concurrency package joins with one line.
set(BRINMOR_TSAN_AREAS
  platform
  common
  tunnel
  clients
  server
  agent
  servers
)

# The test files of other areas that a ThreadSanitizer build runs all the same: the concurrent
# pieces of an area whose other tests are single-threaded and would only cost CI time. Such an
# area's test binary is built from these files alone. Paths are below src/.
set(BRINMOR_TSAN_TEST_FILES
  auth/http/basic_handler_test.cc  # the failed-login throttle
  auth/oidc/client_test.cc  # the client-credentials source
  auth/oidc/token_source_test.cc  # the token file's refresh lock
)

# Empty means every area (and the end-to-end tests, area e2e).
set(BRINMOR_TEST_AREAS "" CACHE STRING "test areas to build (empty: all)")
# Test files (below src/) built into their area's binary when the area itself is not built.
set(BRINMOR_TEST_FILES "" CACHE STRING "test files of areas that are not built whole")

if(BRINMOR_SANITIZE)
  set(flags -fsanitize=${BRINMOR_SANITIZE} -fno-omit-frame-pointer)
  set(quiet -Wno-maybe-uninitialized)  # the instrumentation makes it report initialised values
  if(BRINMOR_SANITIZE MATCHES "undefined")
    # Without the dynamic type check (vptr): it opens a pipe to look at each object it checks, so
    # with the descriptor table full it reports every object it meets as destroyed and ends the
    # process, and the accept path under descriptor exhaustion could not be tested in this build.
    # AddressSanitizer still reports use of freed memory.
    list(APPEND flags -fno-sanitize-recover=all -fno-sanitize=vptr)
  endif()
  if(BRINMOR_SANITIZE MATCHES "thread")
    # Asio's handler fences: ThreadSanitizer ignores them and sees the scheduler's locks instead.
    list(APPEND quiet -Wno-tsan)
  endif()
  add_compile_options(${flags} ${quiet})
  add_link_options(${flags})
  if(BRINMOR_SANITIZE MATCHES "address")
    # Programs at a fixed address: the instrumentation's data (a record per global and per check,
    # each pointing at its source location) holds millions of pointers, which a position-independent
    # program relocates at every start, about a second for each of the thousand test processes.
    add_link_options(-no-pie)
  endif()
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1")
  # The test binaries' own files at -O0: the instrumentation makes optimisation cost them about
  # two thirds more compile time, and the code they hold waits on sockets; the libraries under
  # test keep -O1.
  set(BRINMOR_TEST_OPT -O0)
  if(BRINMOR_SANITIZE STREQUAL "thread" AND NOT BRINMOR_TEST_AREAS)
    set(BRINMOR_TEST_AREAS ${BRINMOR_TSAN_AREAS})
    if(NOT BRINMOR_TEST_FILES)
      set(BRINMOR_TEST_FILES ${BRINMOR_TSAN_TEST_FILES})
    endif()
  endif()
endif()

# The test files of `area` (absolute paths in `tests`) that this tree builds: all of them when the
# area is wanted, else those named in BRINMOR_TEST_FILES.
function(brinmor_test_files_wanted area tests out)
  brinmor_test_area_wanted(${area} whole)
  if(whole)
    set(${out} ${tests} PARENT_SCOPE)
    return()
  endif()
  set(chosen)
  foreach(f IN LISTS tests)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${f})
    if(rel IN_LIST BRINMOR_TEST_FILES)
      list(APPEND chosen ${f})
    endif()
  endforeach()
  set(${out} ${chosen} PARENT_SCOPE)
endfunction()

# True when the test area `area` is built in this tree.
function(brinmor_test_area_wanted area out)
  if(NOT BRINMOR_TEST_AREAS OR area IN_LIST BRINMOR_TEST_AREAS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
