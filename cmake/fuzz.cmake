# Fuzz builds: `cmake -DBRINMOR_FUZZ=ON` in a folder of their own (make fuzz uses build-fuzz).
# They compile with g++ like every other build, under AddressSanitizer and
# UndefinedBehaviorSanitizer, with basic-block and comparison tracing for the fuzzer, and link
# the targets of fuzz/ against clang's libFuzzer runtime (libclang-rt-14-dev). clang 14 itself
# cannot compile the code base: libstdc++ 12 hides std::expected from a compiler whose concepts
# are older than C++20's final form.
set(BRINMOR_FUZZ OFF CACHE BOOL "build the fuzz targets of fuzz/ (target fuzzers)")

if(BRINMOR_FUZZ)
  if(NOT BRINMOR_SANITIZE)
    set(BRINMOR_SANITIZE address,undefined)
  elseif(NOT BRINMOR_SANITIZE STREQUAL "address,undefined")
    message(FATAL_ERROR "a fuzz build runs under address,undefined, not ${BRINMOR_SANITIZE}")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "a fuzz build uses g++'s coverage hooks (see fuzz/coverage.cc)")
  endif()
  add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp)
  # The coverage calls change what g++ inlines, and it then pairs Asio's coroutine frame
  # allocator (operator new over aligned_alloc) with the free inside its operator delete.
  add_compile_options(-Wno-mismatched-new-delete)
  # Not part of g++'s "undefined": a number read from outside converted to an integer it does
  # not fit.
  add_compile_options(-fsanitize=float-cast-overflow)
  add_link_options(-fsanitize=float-cast-overflow)
  # The test areas are not built here: only the libraries the targets link.
  file(GLOB BRINMOR_LIBFUZZER_DIRS /usr/lib/llvm-*/lib/clang/*/lib/linux)
  find_file(BRINMOR_LIBFUZZER libclang_rt.fuzzer-x86_64.a PATHS ${BRINMOR_LIBFUZZER_DIRS} NO_DEFAULT_PATH)
  if(NOT BRINMOR_LIBFUZZER)
    message(FATAL_ERROR "libclang_rt.fuzzer-x86_64.a not found: install libclang-rt-14-dev (scripts/bootstrap)")
  endif()
endif()
