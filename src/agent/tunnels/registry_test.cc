/*
 * Exercises the registry from a single thread, so it checks results and side effects rather than
 * locking. Entries come from one small builder that sets just a configuration, and the fakes serve
 * as distinct pointers to store and find again. The cases go from unknown identifiers and replaced
 * entries through state moves and claims to the snapshots, and each test starts with a registry of
 * its own.
 */
#include "agent/tunnels/registry.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brinmor::agent::tunnels {
namespace BRINMOR_UNITY_ID {

using tunnel::model::State;

class FakeStats final : public CloseableStatser {
 public:
  Status Close() override { return Ok(); }
  tunnel::model::TunnelStatus Stats() const override { return {}; }
  asio::awaitable<tunnel::model::TunnelStatus> StatsWithPing(Context) const override { co_return tunnel::model::TunnelStatus{}; }
};

class FakeListener final : public TunnelListener {
 public:
  Status Close() override { return Ok(); }
};

// Leaves the state machine and the cancel empty, so Add has to supply a machine and the tunnel
// starts out not running. The name is what later tells one configuration from another through
// Base().Name().
TunnelEntryPtr Entry(std::string name) {
  auto e = std::make_shared<TunnelEntry>();
  auto c = std::make_shared<agent::types::ReverseConfig>();
  c->TunnelName = std::move(name);
  e->Config = c;
  return e;
}

// Any non-zero time would do: it must differ from the zero value that means cleared. Nothing waits
// for it.
WallTime Later() { return WallTime(std::chrono::system_clock::now() + std::chrono::minutes(5)); }

// One known entry is present so that a write landing on the wrong entry would show up as well.
TEST(TunnelRegistryTest, UnknownIdentifiersChangeAndFindNothing) {
  TunnelRegistry r;
  r.Add("known", Entry("a"));
  r.SetReason("unknown", "why");
  r.SetNextRetryAt("unknown", Later());
  r.SetCancel("unknown", [] {});
  r.SetListener("unknown", std::make_shared<FakeListener>());
  r.SetStats("unknown", std::make_shared<FakeStats>());
  r.SetExtension("unknown", nullptr);
  r.DeleteCancel("unknown");
  r.DeleteExtension("unknown");
  r.Remove("unknown");
  // Still one entry, so none of the setters above inserted "unknown" as a side effect, which a
  // lookup with operator[] would have done.
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.Config("unknown"), nullptr);
  EXPECT_EQ(r.Reason("unknown"), "");
  EXPECT_TRUE(r.NextRetryAt("unknown").IsZero());
  EXPECT_FALSE(r.IsRunning("unknown"));
  EXPECT_FALSE(r.StateOf("unknown").has_value());
  EXPECT_FALSE(r.FindCancel("unknown").Found);
  EXPECT_EQ(r.Stats("unknown"), nullptr);
  auto moved = r.SetStateAndGetConfig("unknown", State::kConnecting);
  // An unknown tunnel is reported by Found alone; Err is kept for moves the state machine refuses.
  EXPECT_FALSE(moved.Found);
  EXPECT_FALSE(moved.Err);
  EXPECT_TRUE(r.AllCancels().empty());
  EXPECT_TRUE(r.AllListeners().empty());
  EXPECT_TRUE(r.AllStats().empty());
  // The known entry kept its nothing.
  EXPECT_EQ(r.Reason("known"), "");
  EXPECT_FALSE(r.IsRunning("known"));
}

TEST(TunnelRegistryTest, AddKeepsAGivenMachineAndReplacesAWholeEntry) {
  TunnelRegistry r;
  auto e = Entry("a");
  e->StateMachine = std::make_shared<tunnel::model::StateMachine>();
  // Moves the machine off its starting state first; otherwise a machine kept by Add could not be
  // told from a new one.
  ASSERT_TRUE(e->StateMachine->TransitionTo(State::kConnecting).has_value());
  r.Add("id", e);
  EXPECT_EQ(r.StateOf("id"), State::kConnecting);
  r.SetReason("id", "old");
  auto fresh = Entry("b");
  r.Add("id", fresh);
  // The second entry brought no machine, so Add made a new one in "registered". The old state and
  // the reason "old" went away with the replaced entry.
  EXPECT_EQ(r.StateOf("id"), State::kRegistered);
  EXPECT_EQ(r.Reason("id"), "");
  EXPECT_EQ(r.Config("id")->Base().Name(), "b");
}

TEST(TunnelRegistryTest, TransitionsResetClosedAndClearWhatTheySay) {
  struct Case {
    std::string Name;
    std::vector<State> Before;  // moves made first
    State Target;
    bool Ok;
    State WantState;
    bool ReasonCleared;
  };
  // Two rows mark the limits of the reset. From "closed", a target of "connecting" is reset to
  // "registered" and then accepted, while a target of "closed" gets no reset and is refused.
  // "failed" is not reset either, so it cannot connect again.
  std::vector<Case> cases = {
      {"registered to connecting", {}, State::kConnecting, true, State::kConnecting, false},
      {"closed is reset before connecting",
       {State::kConnecting, State::kClosing, State::kClosed},
       State::kConnecting,
       true,
       State::kConnecting,
       false},
      {"failed cannot connect again", {State::kConnecting, State::kFailed}, State::kConnecting, false, State::kFailed,
       false},
      {"connected clears the reason", {State::kConnecting}, State::kConnected, true, State::kConnected, true},
      {"closing keeps the reason", {State::kConnecting, State::kConnected}, State::kClosing, true, State::kClosing,
       false},
      {"closed cannot close", {State::kConnecting, State::kClosing, State::kClosed}, State::kClosed, false,
       State::kClosed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TunnelRegistry r;
    r.Add("id", Entry("a"));
    // The preparing moves use the method under test and must all be accepted, or the row would
    // start from the wrong state.
    for (State s : c.Before) ASSERT_FALSE(r.SetStateAndGetConfig("id", s).Err);
    // The reason and the retry time are set after the preparing moves, because those moves would
    // clear the time, and one to "connected" the reason.
    r.SetReason("id", "why");
    WallTime at = Later();
    r.SetNextRetryAt("id", at);
    auto moved = r.SetStateAndGetConfig("id", c.Target);
    EXPECT_TRUE(moved.Found);
    EXPECT_EQ(r.StateOf("id"), c.WantState);
    if (c.Ok) {
      EXPECT_FALSE(moved.Err);
      ASSERT_NE(moved.Config, nullptr);
      EXPECT_EQ(moved.Config->Base().Name(), "a");
      EXPECT_TRUE(r.NextRetryAt("id").IsZero());
      // An accepted move clears the retry time in each row, but the reason only in the row that
      // reaches "connected".
      EXPECT_EQ(r.Reason("id"), c.ReasonCleared ? "" : "why");
    } else {
      ASSERT_TRUE(moved.Err);
      // Is finds the machine's error inside the wrapping message. The text is compared by its
      // prefix, which leaves the machine's own wording open.
      EXPECT_TRUE(moved.Err.Is(tunnel::model::ErrInvalidStateTransition));
      EXPECT_TRUE(moved.Err.Message().starts_with(
          Sprintf("failed to transition tunnel id to state %s: ", tunnel::model::StateName(c.Target))))
          << moved.Err.Message();
      EXPECT_EQ(moved.Config, nullptr);
      // Untouched.
      EXPECT_EQ(r.Reason("id"), "why");
      EXPECT_EQ(r.NextRetryAt("id"), at);
    }
  }
}

TEST(TunnelRegistryTest, ClaimingIsOnceUntilTheCancelIsDeleted) {
  TunnelRegistry r;
  EXPECT_FALSE(r.ConfigAndClaim("none", [] {}).Found);
  r.Add("id", Entry("a"));
  r.SetReason("id", "why");
  WallTime at = Later();
  r.SetNextRetryAt("id", at);
  int first = 0, second = 0;
  // The two counters show which cancel the registry kept: calling the stored one must raise first
  // and leave second at 0.
  auto claimed = r.ConfigAndClaim("id", [&] { ++first; });
  EXPECT_TRUE(claimed.Found);
  EXPECT_FALSE(claimed.AlreadyRunning);
  ASSERT_NE(claimed.Config, nullptr);
  EXPECT_EQ(r.Reason("id"), "");
  // A claim clears the reason but not the retry time, which goes with DeleteCancel further down.
  EXPECT_EQ(r.NextRetryAt("id"), at);
  EXPECT_TRUE(r.IsRunning("id"));

  auto again = r.ConfigAndClaim("id", [&] { ++second; });
  EXPECT_TRUE(again.Found);
  EXPECT_TRUE(again.AlreadyRunning);
  // The refused claim gets no Config, so its caller has nothing to start a second run with.
  EXPECT_EQ(again.Config, nullptr);
  // The first claim's cancel is the one kept.
  r.FindCancel("id").Cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(r.AllCancels().size(), 1u);

  r.DeleteCancel("id");
  EXPECT_FALSE(r.IsRunning("id"));
  EXPECT_TRUE(r.NextRetryAt("id").IsZero());
  auto looked = r.FindCancel("id");
  EXPECT_TRUE(looked.Found);
  EXPECT_FALSE(looked.Running);
  EXPECT_TRUE(r.AllCancels().empty());
  // With the cancel deleted the tunnel is free again, and a third claim goes through.
  EXPECT_FALSE(r.ConfigAndClaim("id", [] {}).AlreadyRunning);
}

// Each of the three entries gets a different item, so each filtered snapshot must hold exactly one
// entry, while the configurations and metadata cover all three.
TEST(TunnelRegistryTest, SnapshotsHoldOnlyEntriesWithTheItemAndOutliveTheRun) {
  TunnelRegistry r;
  r.Add("a", Entry("a"));
  r.Add("b", Entry("b"));
  r.Add("c", Entry("c"));
  auto stats = std::make_shared<FakeStats>();
  auto listener = std::make_shared<FakeListener>();
  r.SetStats("a", stats);
  r.SetListener("b", listener);
  r.SetCancel("c", [] {});
  EXPECT_EQ(r.AllStats().size(), 1u);
  EXPECT_EQ(r.AllStats().count("a"), 1u);
  EXPECT_EQ(r.AllListeners().size(), 1u);
  EXPECT_EQ(r.AllListeners().count("b"), 1u);
  EXPECT_EQ(r.AllCancels().size(), 1u);
  EXPECT_EQ(r.AllCancels().count("c"), 1u);
  EXPECT_EQ(r.AllConfigs().size(), 3u);
  EXPECT_EQ(r.AllMetadata().size(), 3u);
  // The end of a run (DeleteCancel) keeps what the run recorded.
  r.DeleteCancel("a");
  // Neither "a" nor "b" ever had a cancel, so this also shows that deleting an absent one is
  // harmless.
  r.DeleteCancel("b");
  EXPECT_EQ(r.Stats("a"), stats);
  EXPECT_EQ(r.AllListeners().count("b"), 1u);
  r.Remove("a");
  // The statistics object itself lives on through the local pointer; it is the entry that is gone,
  // which takes the size from 3 to 2.
  EXPECT_EQ(r.Stats("a"), nullptr);
  EXPECT_EQ(r.size(), 2u);
}

}  // namespace
}  // namespace brinmor::agent::tunnels
