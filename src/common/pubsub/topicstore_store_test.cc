/*
 * Exercises the topic store's creation, removal and visiting with a fake topic that counts Close
 * calls. Because the store obtains topics from a creator, a test can hand it a fake it still
 * holds, and inspect that fake after the store has dropped it.
 */
#include "common/pubsub/topicstore_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brinmor::common::pubsub::topicstore {
namespace BRINMOR_UNITY_ID {

using ::testing::UnorderedElementsAre;

class FakeTopic final : public Topic {
 public:
  void Close() override { ++closed_; }
  int Closed() const { return closed_; }

 private:
  int closed_ = 0;
};

// The result follows the map's iteration order, so callers compare it without regard to order.
std::vector<std::string> Names(const SimpleStore& store) {
  std::vector<std::string> names;
  store.Range([&names](const std::string& name, const std::shared_ptr<Topic>&) {
    names.push_back(name);
    return true;
  });
  return names;
}

TEST(SimpleStoreTest, GetOrCreateMakesEachNameOnce) {
  auto store = NewSimpleStore();
  int created = 0;
  int announced = 0;
  auto creator = [&created] {
    ++created;
    return std::make_shared<FakeTopic>();
  };
  auto on_create = [&announced](const std::shared_ptr<Topic>&) { ++announced; };
  std::shared_ptr<Topic> first = store->GetOrCreate("a", creator, on_create);
  std::shared_ptr<Topic> again = store->GetOrCreate("a", creator, on_create);
  // No on_create is passed here, which is why two topics are created but only one is announced.
  store->GetOrCreate("b", creator);
  EXPECT_EQ(first, again);
  EXPECT_EQ(created, 2);
  EXPECT_EQ(announced, 1);
  EXPECT_THAT(Names(*store), UnorderedElementsAre("a", "b"));
}

TEST(SimpleStoreTest, DeleteClearAndShutdown) {
  auto store = NewSimpleStore();
  auto a = std::make_shared<FakeTopic>();
  auto b = std::make_shared<FakeTopic>();
  store->GetOrCreate("a", [a] { return a; });
  store->GetOrCreate("b", [b] { return b; });

  // An unknown name must be ignored and leave the other topics alone.
  store->DeleteTopic("missing");
  store->DeleteTopic("a");
  EXPECT_EQ(a->Closed(), 1);
  EXPECT_THAT(Names(*store), UnorderedElementsAre("b"));

  // A context that has already ended makes Shutdown skip each topic, so b is neither closed nor
  // forgotten; the later Shutdown with Background() closes it.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  store->Shutdown(ended);
  EXPECT_EQ(b->Closed(), 0);
  EXPECT_THAT(Names(*store), UnorderedElementsAre("b"));

  store->Shutdown(Background());
  EXPECT_EQ(b->Closed(), 1);
  EXPECT_TRUE(Names(*store).empty());

  auto c = std::make_shared<FakeTopic>();
  store->GetOrCreate("c", [c] { return c; });
  store->Clear();
  EXPECT_EQ(c->Closed(), 0) << "Clear forgets without closing";
  EXPECT_TRUE(Names(*store).empty());
}

TEST(SimpleStoreTest, RangeStopsWhenTheVisitorSaysSo) {
  auto store = NewSimpleStore();
  for (const char* name : {"a", "b", "c"}) store->GetOrCreate(name, [] { return std::make_shared<FakeTopic>(); });
  int visits = 0;
  store->Range([&visits](const std::string&, const std::shared_ptr<Topic>&) {
    ++visits;
    // Refusing on the first visit must leave the other two topics unvisited.
    return false;
  });
  EXPECT_EQ(visits, 1);
}

}  // namespace
}  // namespace brinmor::common::pubsub::topicstore
