/*
 * Checks the state machine against a second, handwritten copy of the transition table, and checks
 * how service names are classified. Enter brings a machine to a chosen state by permitted moves,
 * and the tests then probe what may follow. The sweep over all pairs covers both the answers and
 * the error text; the smaller tests pin single cases, such as leaving closed through Reset.
 */
#include "tunnel/model/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/model/kinds.h"

namespace brinmor::tunnel::model {
namespace BRINMOR_UNITY_ID {

// Must hold every enumerator: the sweep below covers just what is listed here, now 6 x 6 = 36
// pairs.
constexpr State kAll[] = {State::kRegistered, State::kConnecting, State::kConnected,
                          State::kClosing,    State::kClosed,     State::kFailed};

// Drives a fresh machine into `s` along allowed moves.
void Enter(StateMachine& m, State s) {
  // Resetting first lets a caller reuse a machine in any state, even kClosed, which has no
  // permitted move out.
  m.Reset();
  std::vector<State> path;
  switch (s) {
    case State::kRegistered: break;
    case State::kConnecting: path = {State::kConnecting}; break;
    case State::kConnected: path = {State::kConnecting, State::kConnected}; break;
    case State::kClosing: path = {State::kConnecting, State::kClosing}; break;
    // kRegistered may go straight to kClosed, so one step is enough.
    case State::kClosed: path = {State::kClosed}; break;
    case State::kFailed: path = {State::kConnecting, State::kFailed}; break;
  }
  // A failed ASSERT returns from Enter only; the calling test goes on with the machine wherever it
  // stopped.
  for (State p : path) ASSERT_TRUE(m.TransitionTo(p).has_value());
  ASSERT_EQ(m.Current(), s);
}

TEST(StateMachineTest, NewMachineIsRegisteredAndNotTerminal) {
  StateMachine m;
  EXPECT_EQ(m.Current(), State::kRegistered);
  EXPECT_FALSE(m.IsTerminal());
}

TEST(StateMachineTest, EveryPairFollowsTheTable) {
  // The whole table, written out as pairs that may move.
  const std::vector<std::pair<State, State>> allowed = {
      {State::kRegistered, State::kConnecting}, {State::kRegistered, State::kClosed},
      {State::kConnecting, State::kConnected},  {State::kConnecting, State::kFailed},
      {State::kConnecting, State::kClosing},    {State::kConnected, State::kClosing},
      {State::kConnected, State::kFailed},      {State::kClosing, State::kClosed},
      {State::kClosing, State::kFailed},        {State::kFailed, State::kClosing},
      {State::kFailed, State::kClosed},
  };
  for (State from : kAll) {
    for (State to : kAll) {
      SCOPED_TRACE(std::string(StateName(from)) + " -> " + std::string(StateName(to)));
      // 11 of the 36 pairs are expected to move; the other 25, among them the six from a state to
      // itself, must be refused.
      bool want = std::find(allowed.begin(), allowed.end(), std::pair{from, to}) != allowed.end();
      // Each pair gets a fresh machine, since a successful move would change the starting state of
      // the next.
      StateMachine m;
      Enter(m, from);
      EXPECT_EQ(m.CanTransitionTo(to), want);
      EXPECT_EQ(m.Current(), from) << "CanTransitionTo changed the state";
      auto st = m.TransitionTo(to);
      EXPECT_EQ(st.has_value(), want);
      if (want) {
        EXPECT_EQ(m.Current(), to);
      } else {
        EXPECT_EQ(m.Current(), from);
        EXPECT_TRUE(st.error().Is(ErrInvalidStateTransition));
        EXPECT_EQ(st.error().Message(), "invalid state transition: cannot transition from " +
                                            std::string(StateName(from)) + " to " + std::string(StateName(to)));
      }
    }
  }
}

TEST(StateMachineTest, ConnectedBackToConnectingIsRefusedWithTheExactText) {
  StateMachine m;
  Enter(m, State::kConnected);
  auto st = m.TransitionTo(State::kConnecting);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "invalid state transition: cannot transition from connected to connecting");
  EXPECT_TRUE(st.error().Is(ErrInvalidStateTransition));
  EXPECT_EQ(m.Current(), State::kConnected);
}

TEST(StateMachineTest, ClosedIsTerminalUntilReset) {
  StateMachine m;
  Enter(m, State::kClosed);
  EXPECT_TRUE(m.IsTerminal());
  for (State to : kAll) EXPECT_FALSE(m.CanTransitionTo(to)) << StateName(to);
  m.Reset();
  EXPECT_EQ(m.Current(), State::kRegistered);
  EXPECT_FALSE(m.IsTerminal());
  // A reset machine must follow the table again, not merely report kRegistered.
  EXPECT_TRUE(m.TransitionTo(State::kConnecting).has_value());

  Enter(m, State::kFailed);
  EXPECT_FALSE(m.IsTerminal()) << "failed may still move on";
}

TEST(ServiceTypeTest, TestsCompareTheWholeTextCaseSensitively) {
  struct Case {
    std::string Text;
    bool is_public, internal;
  };
  // The near misses differ by letter case, a missing letter or a trailing space, and must belong
  // to neither group.
  const Case cases[] = {
      {"dns", true, false},        {"tls", true, false},   {"imap", true, false},
      {"smtp", true, false},       {"https", true, false}, {"imaps", true, false},
      {"submission", true, false}, {"socks5", false, true}, {"HTTPS", false, false},
      {"http", false, false},      {"https ", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    ServiceKind st(c.Text);
    EXPECT_EQ(st.IsPublic(), c.is_public);
    EXPECT_EQ(st.IsInternal(), c.internal);
    // Supported must mean public or internal, so the expectation is derived from the two flags
    // instead of listed.
    EXPECT_EQ(st.IsSupported(), c.is_public || c.internal);
  }
}

}  // namespace
}  // namespace brinmor::tunnel::model
