/*
 * Checks the embedded list and how random draws turn into words. Scripted draws from
 * testing::Draws make the choice of words, the rejection of draws and the error texts predictable,
 * while the last test runs on the real source.
 */
#include "platform/diceware/diceware.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/diceware/testing/draws.h"

namespace brinmor::platform::diceware {
namespace BRINMOR_UNITY_ID {

TEST(DicewareTest, TheEmbeddedList) {
  auto list = WordList();
  ASSERT_EQ(list.size(), 7776u);
  EXPECT_EQ(list.front(), "abacus");
  EXPECT_EQ(list[1296], "coping");
  EXPECT_EQ(list.back(), "zoom");
  // A duplicate would make its word twice as likely and lower the strength of a phrase.
  std::set<std::string_view> unique(list.begin(), list.end());
  EXPECT_EQ(unique.size(), list.size());
  for (std::string_view w : list) {
    ASSERT_FALSE(w.empty());
    for (char c : w) ASSERT_TRUE((c >= 'a' && c <= 'z') || c == '-') << w;
  }
}

TEST(DicewareTest, DrawsMapToWords) {
  struct Case {
    std::string Name;
    std::vector<uint32_t> Draws;
    size_t N;
    std::string Want;  // the phrase joined by "-", or the error's text
    bool Ok;
  };
  // Eight whole lists fit in 16 bits, 8 * 7776 = 62208, so 62207 maps to index 7775 and 62208 is
  // the first draw rejected. The last case queues exactly eight rejected draws: a ninth attempt
  // would report "entropy exhausted" instead.
  std::vector<Case> cases = {
      {"first and last word", {0, 7775}, 2, "abacus-zoom", true},
      {"a draw wraps around the list", {7776, 7776 + 1296}, 2, "abacus-coping", true},
      {"the highest accepted draw", {62207}, 1, "zoom", true},
      {"draws past the last whole list are thrown away", {62208, 0xFFFF, 1296}, 1, "coping", true},
      {"no words", {}, 0, "", true},
      {"a failing source", {0}, 2, "failed to draw a word: entropy exhausted", false},
      {"a source that only gives rejected draws",
       {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
       1,
       "failed to draw a word: random source keeps giving out-of-range values",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = Phrase(c.N, "-", testing::Draws(c.Draws));
    ASSERT_EQ(got.has_value(), c.Ok);
    EXPECT_EQ(got ? *got : got.error().Message(), c.Want);
  }
}

TEST(DicewareTest, CryptoSourceGivesVariedPhrases) {
  std::set<std::string> phrases;
  for (int i = 0; i < 50; i++) {
    auto p = Phrase(2, " ", &CryptoRandomBytes);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    phrases.insert(*p);
  }
  // 50 draws from 7776² phrases repeat with a chance below 10^-4.
  EXPECT_EQ(phrases.size(), 50u);
}

}  // namespace
}  // namespace brinmor::platform::diceware
