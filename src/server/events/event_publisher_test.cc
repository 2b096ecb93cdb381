/*
 * Tests the two wrappers around event publishers: the one that fans a post out to a list, and the
 * one that counts results in Prometheus. A recording publisher takes the place of the real sinks,
 * returning a preset answer and keeping what it was given. Tests post through a wrapper, then
 * compare the returned status with that answer and look at the recorded calls or the scraped text.
 * Skipped posts run through both halves: the fan-out does not report them as errors, while the
 * metrics give them a result of their own.
 */
#include "server/events/event_publisher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/testing/run.h"
#include "platform/prometheus/gauge.h"
#include "platform/prometheus/text.h"

namespace brinmor::server::events {
namespace BRINMOR_UNITY_ID {

namespace prometheus = platform::prometheus;
using brinmor::testing::RunCoroutine;

// Plays the part of a genuine sink failure, as opposed to ErrSkippedPostEvent; its text turns up
// in the expected messages below.
inline constexpr Sentinel ErrSinkRefused{"boom"};

struct Call {
  std::string Type;
  nlohmann::ordered_json Payload;
};

// Answers every post with a fixed result and records what it was given.
class RecordingPublisher final : public EventPublisher {
 public:
  // The order list is borrowed and may be null, in which case nothing is noted there. When given,
  // it must outlive the publisher's last post; several recorders can share one list to show their
  // relative order.
  explicit RecordingPublisher(Error answer, std::vector<std::string>* order = nullptr, std::string name = "")
      : answer_(std::move(answer)), order_(order), name_(std::move(name)) {}
  // The call is recorded before the answer is chosen, so a post that fails or is skipped still
  // counts as a call.
  asio::awaitable<Status> PostSimpleEvent(Context, tunnel::model::Type type, nlohmann::ordered_json payload) override {
    calls.push_back({type, payload});
    if (order_) order_->push_back(name_);
    // A default-constructed Error tests false and stands for success.
    if (answer_) co_return std::unexpected(answer_);
    co_return Status{};
  }
  std::vector<Call> calls;

 private:
  Error answer_;
  std::vector<std::string>* order_;
  std::string name_;
};

// Runs the post to completion before returning, which lets plain TEST bodies check the outcome at
// once.
Status Post(EventPublisher& p, const std::string& type, nlohmann::ordered_json payload) {
  return RunCoroutine(p.PostSimpleEvent(Background(), type, std::move(payload)));
}

// Indexes in the joined message are positions in the full list, not among the failures: with a
// skip at 0 and a failure at 1 the message is "publisher[1]: boom". Several failures are joined by
// newlines in list order.
TEST(MultiEventPublisher, CallsEveryPublisherInOrderAndJoinsRealFailures) {
  struct Case {
    const char* Name;
    std::vector<Error> Answers;
    std::string Want;  // empty: no error
  } cases[] = {
      {"no publishers", {}, ""},
      {"all succeed", {Error(), Error()}, ""},
      {"skipped is no failure", {Error(ErrSkippedPostEvent)}, ""},
      {"skipped then failure", {Error(ErrSkippedPostEvent), Error(ErrSinkRefused)}, "publisher[1]: boom"},
      {"failure does not stop later ones",
       {Error(ErrSinkRefused), Error(), Error("refused")},
       "publisher[0]: boom\npublisher[2]: refused"},
      {"wrapped skip still skipped", {Errorf("sink: %w", Error(ErrSkippedPostEvent))}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> order;
    std::vector<std::shared_ptr<RecordingPublisher>> recorders;
    std::vector<EventPublisherPtr> list;
    for (size_t i = 0; i < c.Answers.size(); ++i) {
      // The recorder's name is its index, so the shared list should read "0", "1", "2" when the
      // publishers are called in order.
      recorders.push_back(std::make_shared<RecordingPublisher>(c.Answers[i], &order, std::to_string(i)));
      // The same object is held twice: through the interface for the fan-out, and by its concrete
      // type so that its calls can be read later.
      list.push_back(recorders.back());
    }
    auto multi = NewMultiEventPublisher(list);
    Status st = Post(*multi, "TunnelConnected", {{"Principal", "p1"}});
    if (c.Want.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.Want);
      for (const Error& answer : c.Answers)
        if (answer && !answer.Is(ErrSkippedPostEvent)) {
          // The joined error must still match each real failure through Is, not just contain its
          // text.
          EXPECT_TRUE(st.error().Is(answer));
        }
    }
    // Must hold before the entries are indexed. It also shows that a failing publisher does not
    // keep the later ones from being called.
    ASSERT_EQ(order.size(), c.Answers.size());
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(order[i], std::to_string(i));
      ASSERT_EQ(recorders[i]->calls.size(), 1u);
      EXPECT_EQ(recorders[i]->calls[0].Type, "TunnelConnected");
      EXPECT_EQ(recorders[i]->calls[0].Payload, (nlohmann::ordered_json{{"Principal", "p1"}}));
    }
  }
}

// A function that returns a value cannot use ASSERT, so a failed scrape is reported and yields
// empty text, in which the later line checks find nothing.
std::string Scrape(prometheus::Registry& registry) {
  auto text = prometheus::GatherText(registry);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

// Only the end of the line is anchored: looking for a sample ending in "} 2" does not match "}
// 20".
bool HasLine(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(InstrumentedPublisher, CountsEachResultAndReturnsItUnchanged) {
  struct Case {
    const char* Name;
    Error Answer;
    const char* Result;
  } cases[] = {
      {"success", Error(), "published"},
      {"skipped", Error(ErrSkippedPostEvent), "skipped"},
      {"wrapped skip", Errorf("x: %w", Error(ErrSkippedPostEvent)), "skipped"},
      {"failure", Error(ErrSinkRefused), "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh registry for each case starts the counts at zero and keeps series from earlier cases
    // out of the text.
    prometheus::Registry registry;
    auto metrics = NewEventMetrics(registry);
    ASSERT_TRUE(metrics) << metrics.error().Message();
    auto inner = std::make_shared<RecordingPublisher>(c.Answer);
    auto instrumented = metrics->Instrument("event-broker", inner);
    Status st = Post(*instrumented, "TunnelUpdates", nlohmann::ordered_json::array());
    Status again = Post(*instrumented, "TunnelUpdates", nlohmann::ordered_json::array());
    if (c.Answer) {
      ASSERT_FALSE(st);
      // The wrapper has to hand back the error it received; one that merely wraps it would alter
      // what callers see.
      EXPECT_TRUE(st.error().SameAs(c.Answer));
    } else {
      EXPECT_TRUE(st);
    }
    ASSERT_EQ(inner->calls.size(), 2u);
    EXPECT_EQ(inner->calls[0].Type, "TunnelUpdates");
    std::string text = Scrape(registry);
    EXPECT_TRUE(HasLine(text,
                        "# HELP brinmor_event_publish_total Delivery attempts to each sink by result: published, "
                        "failed, or skipped when the sink is not configured."))
        << text;
    EXPECT_TRUE(HasLine(text, "# TYPE brinmor_event_publish_total counter")) << text;
    // Two posts with the same answer must add up to 2 under a single result label.
    EXPECT_TRUE(HasLine(text, std::string("brinmor_event_publish_total{result=\"") + c.Result +
                                  "\",sink=\"event-broker\"} 2"))
        << text;
    // Three newlines are the HELP line, the TYPE line and one sample, so no series with a zero
    // count may appear for the other results.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << "one series only:\n" << text;
  }
}

// One post goes through each of the two metrics objects, and the scrape must show 2. Had the
// second object kept a counter of its own, the registered one would show 1.
TEST(EventMetrics, SecondCreationOnOneRegistryCountsIntoTheRegisteredVector) {
  prometheus::Registry registry;
  auto first = NewEventMetrics(registry);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = NewEventMetrics(registry);
  ASSERT_TRUE(second) << second.error().Message();
  auto ok = std::make_shared<RecordingPublisher>(Error());
  EXPECT_TRUE(Post(*first->Instrument("a", ok), "X", nullptr));
  EXPECT_TRUE(Post(*second->Instrument("a", ok), "X", nullptr));
  EXPECT_TRUE(HasLine(Scrape(registry), "brinmor_event_publish_total{result=\"published\",sink=\"a\"} 2"));
}

TEST(EventMetrics, NameTakenByAnotherKindFails) {
  prometheus::Registry registry;
  // Occupies the name with a gauge first, so the counter cannot be registered or reused under it.
  ASSERT_TRUE(registry.Register(prometheus::NewGaugeVec({"brinmor_event_publish_total", "other"}, {"sink"})));
  auto metrics = NewEventMetrics(registry);
  ASSERT_FALSE(metrics);
  // Only the prefix is fixed here; the text after it is the underlying registration error.
  EXPECT_TRUE(metrics.error().Message().starts_with("failed to register event metrics: "))
      << metrics.error().Message();
}

}  // namespace
}  // namespace brinmor::server::events
