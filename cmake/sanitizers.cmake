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

# Empty means every area (and the end-to-end tests, area e2e).
set(BRINMOR_TEST_AREAS "" CACHE STRING "test areas to build (empty: all)")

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
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1")
  if(BRINMOR_SANITIZE STREQUAL "thread" AND NOT BRINMOR_TEST_AREAS)
    set(BRINMOR_TEST_AREAS ${BRINMOR_TSAN_AREAS})
  endif()
endif()

# True when the test area `area` is built in this tree.
function(brinmor_test_area_wanted area out)
  if(NOT BRINMOR_TEST_AREAS OR area IN_LIST BRINMOR_TEST_AREAS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
