/*
 * Pins down the predicate combinators, the slice filters and the element selectors of filter.h.
 * The combinator test compares the verdict and also the log of calls, because And and Or here ask
 * every predicate instead of stopping early. OneOnly and the random pick are checked by address,
 * since they hand back a place in the caller's list. Tunnel and HasTag supply a small record that
 * the slice-based tests match by one field.
 */
#include "common/util/filter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/base/format.h"

namespace brinmor::common::util {
namespace BRINMOR_UNITY_ID {

struct Tunnel {
  std::string Name;
  std::string Tag;
};

TEST(PredicateTest, EqualsComparesWholeStrings) {
  auto is_web = Equals<std::string>("web");
  EXPECT_TRUE(is_web("web"));
  EXPECT_FALSE(is_web("web2"));
  EXPECT_FALSE(is_web("we"));
  EXPECT_FALSE(is_web(""));
}

TEST(PredicateTest, CombinatorsEvaluateEveryPredicate) {
  std::vector<std::string> calls;
  // The name and verdict are captured by value because the predicate outlives this call; the log
  // is captured by reference and must outlive every case.
  auto answer = [&calls](std::string name, bool v) {
    return Predicate<int>([&calls, name, v](const int&) {
      calls.push_back(name);
      return v;
    });
  };
  struct Case {
    const char* Name;
    Predicate<int> Pred;
    bool Want;
    std::vector<std::string> WantCalls;
  };
  std::vector<Case> cases;
  // With no predicates each combinator gives its neutral value: true for And, false for Or.
  cases.push_back({"and of none accepts", And<int>(), true, {}});
  cases.push_back({"or of none rejects", Or<int>(), false, {}});
  // p1 already settles the And as false, yet p2 must appear in the log. An And that stopped early
  // would give the right verdict and fail only on the calls.
  cases.push_back({"and does not stop at false", And<int>(answer("p1", false), answer("p2", true)), false, {"p1", "p2"}});
  cases.push_back({"or does not stop at true", Or<int>(answer("p1", true), answer("p2", false)), true, {"p1", "p2"}});
  cases.push_back({"and of trues", And<int>(answer("a", true), answer("b", true), answer("c", true)), true, {"a", "b", "c"}});
  cases.push_back({"or of falses", Or<int>(answer("a", false), answer("b", false)), false, {"a", "b"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cases share one log, so it has to be emptied before each of them.
    calls.clear();
    EXPECT_EQ(c.Pred(0), c.Want);
    EXPECT_EQ(calls, c.WantCalls);
  }
}

Predicate<Tunnel> HasTag(const std::string& tag) {
  // The tag is copied into the closure, so the predicate stays valid after the caller's string is
  // gone.
  return [tag](const Tunnel& t) { return t.Tag == tag; };
}

TEST(PredicateTest, SliceFiltersBuildOnePredicatePerValue) {
  int made = 0;
  auto make = [&made](const std::string& tag) {
    ++made;
    return HasTag(tag);
  };
  auto any = SliceToOrFilter(std::vector<std::string>{"a", "b"}, make);
  EXPECT_EQ(made, 2);  // made when built, not per element
  EXPECT_TRUE(any(Tunnel{"x", "b"}));
  EXPECT_FALSE(any(Tunnel{"x", "c"}));
  EXPECT_EQ(made, 2);

  auto all = SliceToAndFilter(std::vector<std::string>{"a", "a"}, make);
  EXPECT_TRUE(all(Tunnel{"x", "a"}));
  // One Tag cannot equal both "a" and "b", so an And over different tags rejects; the repeated "a"
  // above is harmless.
  EXPECT_FALSE(SliceToAndFilter(std::vector<std::string>{"a", "b"}, make)(Tunnel{"x", "a"}));

  EXPECT_FALSE(SliceToOrFilter(std::vector<std::string>{}, make)(Tunnel{"x", "a"}));
  EXPECT_TRUE(SliceToAndFilter(std::vector<std::string>{}, make)(Tunnel{"x", "a"}));
}

TEST(FilterSliceTest, KeepsOrderAndLeavesInput) {
  const std::vector<int> input{5, 2, 8, 1, 6, 3};
  auto even = FilterSlice(input, [](int v) { return v % 2 == 0; });
  // The parentheses are needed: braces do not group for the preprocessor, so the commas inside
  // would split the macro's arguments.
  EXPECT_EQ(even, (std::vector<int>{2, 8, 6}));
  EXPECT_EQ(input, (std::vector<int>{5, 2, 8, 1, 6, 3}));
  EXPECT_TRUE(FilterSlice(std::vector<int>{}, [](int) { return true; }).empty());
  EXPECT_EQ(FilterSlice(input, [](int) { return true; }), input);  // grows past the reserved half

  auto big_even = FilterSliceAnd(input, Predicate<int>([](const int& v) { return v % 2 == 0; }),
                                 Predicate<int>([](const int& v) { return v > 4; }));
  // 2 is even but not above 4, and 5 is above 4 but odd, which leaves 8 and 6 in input order.
  EXPECT_EQ(big_even, (std::vector<int>{8, 6}));
  EXPECT_EQ(FilterSliceAnd(input), input);
}

TEST(SelectTest, OneOnly) {
  std::vector<std::string> none;
  std::vector<std::string> one{"a"};
  std::vector<std::string> two{"a", "b"};
  auto got = OneOnly(one);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, &one[0]);  // a reference into the list, not a copy

  auto empty = OneOnly(none);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(Is(Errorf("pick tunnel: %w", empty.error()), ErrNoElement));
  EXPECT_EQ(empty.error().Message(), "no element");

  auto many = OneOnly(two);
  ASSERT_FALSE(many.has_value());
  EXPECT_TRUE(Is(Errorf("pick tunnel: %w", many.error()), ErrTooManyElements));
  EXPECT_FALSE(Is(many.error(), ErrNoElement));
  EXPECT_EQ(many.error().Message(), "too many elements");
}

TEST(SelectTest, SelectFirstIsACopyOfTheFirstMatch) {
  const std::vector<Tunnel> list{{"a", "x"}, {"b", "y"}, {"c", "y"}};
  auto first = SliceSelectFirst(list, HasTag("y"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Name, "b");
  EXPECT_FALSE(SliceSelectFirst(list, HasTag("z")).has_value());
}

TEST(SelectTest, SelectRandom) {
  std::vector<int> list{10, 20, 30};
  size_t asked_with = 0;
  // A fixed generator makes the pick predictable: it receives the element count 3 and answers 2,
  // so the pointer must be that of the last element.
  int* picked = SliceSelectRandomWithGenerator(list, [&asked_with](size_t n) {
    asked_with = n;
    return n - 1;
  });
  EXPECT_EQ(asked_with, 3u);
  EXPECT_EQ(picked, &list[2]);

  std::vector<int> empty;
  EXPECT_EQ(SliceSelectRandom(empty), nullptr);
  std::vector<int> single{7};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(SliceSelectRandom(single), &single[0]);

  // Every element can be chosen.
  std::set<int> seen;
  // Stops as soon as all three values were seen; with even odds, 500 draws miss a given value with
  // probability (2/3)^500, so chance is no likely cause of a failure.
  for (int i = 0; i < 500 && seen.size() < list.size(); ++i) seen.insert(*SliceSelectRandom(list));
  EXPECT_EQ(seen.size(), list.size());
}

}  // namespace
}  // namespace brinmor::common::util
