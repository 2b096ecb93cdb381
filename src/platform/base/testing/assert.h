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

#define BRINMOR_CO_ASSERT_OK(result)                                      \
  do {                                                                    \
    if (!(result).has_value()) {                                          \
      ADD_FAILURE() << #result " failed: " << (result).error().Message(); \
      co_return;                                                          \
    }                                                                     \
  } while (0)
