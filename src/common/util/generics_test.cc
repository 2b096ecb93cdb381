/*
 * Checks zero-value detection, the collection of errors by index, and the list walkers Map,
 * SafeMap, Apply and SelectOne. Callbacks that count or log their calls tell a walk that goes on
 * after a failure (Map, Apply) from one that ends at the first match (SelectOne). Failures are
 * followed as a caller would: test the returned Error, fetch its detail with As<MapError>, then
 * look up single errors by element index.
 */
#include "common/util/generics.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/util/zero.h"
#include "platform/base/format.h"

namespace brinmor::common::util {
namespace BRINMOR_UNITY_ID {

// A sentinel, so that Is can show the callback's own error survives inside the MapError.
inline constexpr Sentinel ErrOdd{"odd"};

struct Section {
  std::string Name;
  int Port = 0;
  // The optional keeps an absent list apart from one that is present but empty; only the absent
  // one counts as zero.
  std::optional<std::vector<std::string>> Hosts;
  std::map<std::string, std::string> Labels;
  bool operator==(const Section&) const = default;
};

// A record that answers through its own hook (as a record with a field table does).
struct Hooked {
  int Value = 7;  // a non-zero default: only the hook knows what "left out" means
  bool Set = false;
  bool IsZero() const { return !Set; }
};

TEST(IsZeroValueTest, Kinds) {
  Section with_empty_list;
  with_empty_list.Hosts.emplace();
  Section with_label;
  // The key alone makes the map non-empty, so the section is not zero even though the label's text
  // is empty.
  with_label.Labels["a"] = "";
  Section zero;
  std::optional<std::vector<int>> absent;
  std::optional<std::vector<int>> present_empty = std::vector<int>{};
  std::function<void()> no_fn;
  std::function<void()> fn = [] {};

  EXPECT_TRUE(IsZeroValue(zero));
  EXPECT_FALSE(IsZeroValue(with_empty_list));
  EXPECT_FALSE(IsZeroValue(with_label));
  EXPECT_TRUE(IsZeroValue(absent));
  EXPECT_FALSE(IsZeroValue(present_empty));

  // Pointers and optionals are judged by whether they hold something, not by what they hold: &zero
  // is non-zero although the Section behind it is zero.
  EXPECT_TRUE(IsZeroValue(static_cast<const Section*>(nullptr)));
  EXPECT_FALSE(IsZeroValue(&zero));
  EXPECT_TRUE(IsZeroValue(std::shared_ptr<Section>()));
  EXPECT_FALSE(IsZeroValue(std::make_shared<Section>()));
  EXPECT_TRUE(IsZeroValue(std::optional<Section>()));
  EXPECT_FALSE(IsZeroValue(std::optional<Section>(Section{})));

  EXPECT_TRUE(IsZeroValue(0));
  EXPECT_FALSE(IsZeroValue(-1));
  EXPECT_TRUE(IsZeroValue(std::string()));
  EXPECT_FALSE(IsZeroValue(std::string(" ")));
  EXPECT_TRUE(IsZeroValue(false));
  EXPECT_TRUE(IsZeroValue(no_fn));
  EXPECT_FALSE(IsZeroValue(fn));

  // Value plays no part here: 7 with Set false is zero, while 0 with Set true is not.
  EXPECT_TRUE(IsZeroValue(Hooked{}));
  EXPECT_FALSE(IsZeroValue(Hooked{.Value = 0, .Set = true}));
}

TEST(MapErrorTest, CountsEntriesAndKeepsTheLastPerIndex) {
  MapError m = NewMapError();
  EXPECT_FALSE(m.HasError());
  m.Add(0, Error("a"));
  m.Add(3, Error("b"));
  // The second Add for index 3 replaces "b", so three calls leave two entries and the message
  // counts 2.
  m.Add(3, Error("c"));
  EXPECT_TRUE(m.HasError());
  EXPECT_EQ(m.Message(), "2 errors");
  Error err = m.Error();
  EXPECT_EQ(err.Message(), "2 errors");
  // Wrapped once more so that As has to find the detail through the chain.
  Error wrapped = Errorf("loading: %w", err);
  const MapError* found = wrapped.As<MapError>();
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->Errors.size(), 2u);
  EXPECT_EQ(found->Errors.at(3).Message(), "c");
}

TEST(MapTest, WalksEveryElementAndGathersFailuresByIndex) {
  int calls = 0;
  auto half = [&calls](int v) -> Result<int> {
    ++calls;
    if (v % 2 != 0) return Error(ErrOdd);
    return v / 2;
  };
  auto [results, err] = Map(std::vector<int>{1, 4, 5}, half);
  EXPECT_EQ(calls, 3);
  // 1 and 5 are odd and leave a value-initialised 0 in their places, while 4 gives 2, so results
  // stay aligned with the input.
  EXPECT_EQ(results, (std::vector<int>{0, 2, 0}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "2 errors");
  const MapError* m = err.As<MapError>();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->Errors.size(), 2u);
  // The keys are positions in the input, not a count of failures: 5 is the second failure but sits
  // at index 2.
  EXPECT_TRUE(m->Errors.count(0) && m->Errors.count(2));
  EXPECT_TRUE(Is(m->Errors.at(2), ErrOdd));

  // A function that gives a value together with its error keeps that value.
  auto pair_fn = [](const std::string& s) {
    // This return type takes the pair branch of Map. An empty string yields "!" together with an
    // error, and both must survive.
    return std::pair<std::string, Error>(s + "!", s.empty() ? Error("empty") : Error());
  };
  auto kept = Map(std::vector<std::string>{"a", ""}, pair_fn);
  EXPECT_EQ(kept.Results, (std::vector<std::string>{"a!", "!"}));
  ASSERT_TRUE(kept.Err);
  EXPECT_EQ(kept.Err.As<MapError>()->Errors.at(1).Message(), "empty");

  auto none = Map(std::vector<int>{}, half);
  EXPECT_TRUE(none.Results.empty());
  EXPECT_FALSE(none.Err);

  auto all_ok = Map(std::vector<int>{2, 4}, half);
  EXPECT_FALSE(all_ok.Err);
  EXPECT_EQ(all_ok.Results, (std::vector<int>{1, 2}));
}

TEST(MapTest, SafeMapKeepsLength) {
  auto sizes = SafeMap(std::vector<std::string>{"ab", "", "c"}, [](const std::string& s) { return s.size(); });
  // The empty string still contributes an entry, its size 0, so no position is lost.
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 0, 1}));
  EXPECT_TRUE(SafeMap(std::vector<int>{}, [](int v) { return v; }).empty());
}

TEST(ApplyTest, GathersFailuresByIndex) {
  std::vector<int> seen;
  auto check = [&seen](int v) -> Status {
    seen.push_back(v);
    if (v < 0) return Errorf("negative %d", v);
    return Ok();
  };
  Error err = Apply(std::vector<int>{-1, 2, -3, 4}, check);
  // The failure at -1 does not end the walk; the later elements are still visited, in order.
  EXPECT_EQ(seen, (std::vector<int>{-1, 2, -3, 4}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "2 errors");
  EXPECT_EQ(err.As<MapError>()->Errors.at(2).Message(), "negative -3");
  EXPECT_FALSE(Apply(std::vector<int>{}, check));
  // The callback may return Error instead of Status, and a default Error counts as success.
  EXPECT_FALSE(Apply(std::vector<int>{1}, [](int) { return Error(); }));
}

TEST(SelectOneTest, FirstMatchOrNotFound) {
  std::vector<std::string> asked;
  auto starts_with_b = [&asked](const std::string& s) {
    asked.push_back(s);
    return s.starts_with("b");
  };
  auto got = SelectOne(std::vector<std::string>{"a", "b1", "b2"}, starts_with_b);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "b1");
  // "b1" settles the search, so "b2" is never asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b1"}));

  auto missing = SelectOne(std::vector<std::string>{"a"}, starts_with_b);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(Errorf("lookup: %w", missing.error()), ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "not found");
}

}  // namespace
}  // namespace brinmor::common::util
