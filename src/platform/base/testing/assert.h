#pragma once

// ASSERT for coroutines: a failed check records the failure and leaves the test coroutine
// (gtest's ASSERT_* `return`, which a coroutine cannot do).

#include <gtest/gtest.h>

#define BRINMOR_CO_ASSERT(cond)                    \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

// `result` is evaluated once: it is often a co_await, which must not run again to report
// its failure.
#define BRINMOR_CO_ASSERT_OK(result)                                                        \
  do {                                                                                      \
    auto&& brinmor_co_assert_result = (result);                                             \
    if (!brinmor_co_assert_result.has_value()) {                                            \
      ADD_FAILURE() << #result " failed: " << brinmor_co_assert_result.error().Message(); \
      co_return;                                                                            \
    }                                                                                       \
  } while (0)
