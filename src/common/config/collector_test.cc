/*
 * Checks how paths are joined and derived, how a family of collectors shares one findings list,
 * and how errors turn into findings and back. One test appends from several threads to exercise
 * the list's lock.
 */
#include "common/config/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace brinmor::common::config {
namespace BRINMOR_UNITY_ID {

using ::testing::ElementsAre;

// An empty side yields the other side unchanged, and a name that starts with a bracket is attached
// without a dot.
TEST(JoinPathTest, Cases) {
  struct Case {
    const char* Base;
    const char* Name;
    const char* Want;
  };
  const Case cases[] = {
      {"", "log", "log"},
      {"log", "", "log"},
      {"services", "[2]", "services[2]"},
      {"log", "level", "log.level"},
      {"", "", ""},
      {"", "[0]", "[0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Base) + "|" + c.Name);
    EXPECT_EQ(JoinPath(c.Base, c.Name), c.Want);
  }
}

TEST(CollectorTest, DerivedPaths) {
  Collector root = NewCollector();
  EXPECT_EQ(root.Path(), "");
  EXPECT_EQ(root.Index(0).Path(), "[0]");
  // A key goes between the brackets as it is, so its dot is not taken for a path separator.
  EXPECT_EQ(root.Field("labels").Key("a.b").Path(), "labels[a.b]");
  EXPECT_EQ(root.Field("services").Field("exec").Index(0).Field("name").Path(), "services.exec[0].name");
  EXPECT_EQ(root.Field("log").Field("").Path(), "log");
}

TEST(CollectorTest, ChildrenShareOneListInRecordingOrder) {
  Collector root = NewCollector();
  EXPECT_FALSE(root.Err()) << "a fresh collector has no error";
  root.Field("b").Errorf("is %d", 2);
  root.Errorf("whole %s", "config");
  root.Field("a").Index(3).Errorf("bad");
  EXPECT_THAT(root.Findings(), ElementsAre(Finding{"b", "is 2"}, Finding{"", "whole config"}, Finding{"a[3]", "bad"}));
  brinmor::Error err = root.Err();
  ASSERT_TRUE(err);
  // Each finding takes one line, and the one with an empty path is printed without the "path: "
  // prefix.
  EXPECT_EQ(err.Message(), "b: is 2\nwhole config\na[3]: bad");
  ASSERT_NE(err.As<Error>(), nullptr);
  EXPECT_EQ(err.As<Error>()->Findings.size(), 3u);

  // Findings and Err are copies: adding afterwards changes neither.
  root.Errorf("later");
  EXPECT_EQ(err.As<Error>()->Findings.size(), 3u);
  EXPECT_EQ(root.Findings().size(), 4u);
}

TEST(CollectorTest, AddReRootsFindingsAndDropsWrapperTexts) {
  Collector root = NewCollector();
  Collector listen = root.Field("listen");
  brinmor::Error inner = NewError({Finding{"", "is required"}, Finding{"port", "out of range"}});
  // The findings sit one level down, inside a wrapper, so Add has to search the chain. The
  // wrapper's "while checking" text must not show up in the result.
  listen.Add(Errorf("while checking: %w", inner));
  root.Field("x").Add(brinmor::Error("plain failure"));
  // An empty error adds nothing, hence three findings below and not four.
  root.Add(brinmor::Error());
  EXPECT_THAT(root.Findings(), ElementsAre(Finding{"listen", "is required"}, Finding{"listen.port", "out of range"},
                                           Finding{"x", "plain failure"}));
}

TEST(CollectorTest, ZeroCollectorMakesItsListOnFirstUse) {
  Collector zero;
  // Deriving the child already creates the list, so findings added through either collector land
  // in the same one.
  Collector child = zero.Field("a");
  child.Errorf("one");
  zero.Errorf("two");
  EXPECT_THAT(zero.Findings(), ElementsAre(Finding{"a", "one"}, Finding{"", "two"}));
}

TEST(CollectorTest, ConcurrentUseLosesNothing) {
  Collector root = NewCollector();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([c = root.Index(t)] {
      for (int i = 0; i < 500; ++i) c.Key(std::to_string(i)).Errorf("x");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(root.Findings().size(), 2000u);
}

TEST(FindingTest, Printing) {
  EXPECT_EQ(Finding({"extra", "unknown key"}).String(), "extra: unknown key");
  EXPECT_EQ(Finding({"", "no path"}).String(), "no path");
  EXPECT_EQ(Error({}).Message(), "");
}

}  // namespace
}  // namespace brinmor::common::config
