#pragma once

// A test that talks to a real peer program skips when the peer is missing on a developer's
// machine, and fails where the environment variable CI is set: there a missing peer is a broken
// setup, not a reason to pass.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <cstdlib>
#include <string>

#include "platform/base/duration.h"

namespace brinmor::testing {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// Runs a shell command line of the test's own making and returns what it wrote to standard
// output (empty when it could not start).
std::string RunCommand(const std::string& command);

// RunCommand on a thread of its own, awaited so that the caller's loop keeps serving what the
// command talks to; a command that has not ended within `limit` is a test failure (the thread is
// still joined, so the command must bound itself, e.g. with timeout(1)).
boost::asio::awaitable<std::string> RunCommandOffLoop(std::string command, Duration limit);

}  // namespace brinmor::testing

// Use like GTEST_SKIP(): BRINMOR_PEER_MISSING() << "node is not installed";
#define BRINMOR_PEER_MISSING()                                                                   \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__,                                                   \
                           ::brinmor::testing::InCI() ? "CI is set, so a missing peer fails" : "Skipped", \
                           ::brinmor::testing::InCI() ? ::testing::TestPartResult::kFatalFailure \
                                                      : ::testing::TestPartResult::kSkip)
