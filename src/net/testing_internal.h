#pragma once

// Helpers for the tests of the net packages.

#include <gtest/gtest.h>

// ASSERT_* for coroutines: records the failure and leaves the coroutine.
#define NET_CO_ASSERT(cond)                        \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

#define NET_CO_ASSERT_OK(result)                                          \
  do {                                                                    \
    if (!(result).has_value()) {                                          \
      ADD_FAILURE() << #result " failed: " << (result).error().Message(); \
      co_return;                                                          \
    }                                                                     \
  } while (0)
