/*
 * Checks the zero rules on records, optionals, lists, shared pointers and a text type, mostly in
 * pairs: the zero form first, then the smallest change that ends it.
 */
#include "platform/record/zero.h"

#include <gtest/gtest.h>

#include "platform/record/test_records.h"

namespace brinmor::platform::record {
namespace BRINMOR_UNITY_ID {

using testing::AppConfig;
using testing::LogSection;
using testing::Service;

// One field is enough: MaxSize = 1 makes the whole LogSection non-zero.
TEST(ZeroTest, RecordIsZeroWhenEveryFieldIs) {
  EXPECT_TRUE(IsZero(LogSection{}));
  LogSection log;
  log.MaxSize = 1;
  EXPECT_FALSE(IsZero(log));
  EXPECT_FALSE(IsZero(AppConfig{})) << "defaults are not zero";
  Service s;
  EXPECT_TRUE(IsZero(s));
  s.Enabled = false;
  EXPECT_FALSE(IsZero(s)) << "a present optional is set even when it holds false";
}

TEST(ZeroTest, AbsentAndEmptyDiffer) {
  std::optional<std::vector<std::string>> list;
  EXPECT_TRUE(IsZero(list));
  list.emplace();
  EXPECT_FALSE(IsZero(list));
  EXPECT_TRUE(IsZero(std::vector<int>{}));
  EXPECT_TRUE(IsZero(std::shared_ptr<Service>()));
  EXPECT_FALSE(IsZero(std::make_shared<Service>()));
  EXPECT_TRUE(IsZero(testing::Token{}));
  EXPECT_FALSE(IsZero(*testing::Token::Parse("x")));

  // The same absent-or-empty rule, now through a field looked up by name and an untyped record
  // pointer, which is how IsZeroField reaches its value.
  const RecordInfo& info = InfoOf<AppConfig>();
  AppConfig c;
  const FieldInfo* tags = info.FieldByName("Tags");
  ASSERT_NE(tags, nullptr);
  EXPECT_TRUE(IsZeroField(*tags, &c));
  c.Tags.emplace();
  EXPECT_FALSE(IsZeroField(*tags, &c));
}

}  // namespace
}  // namespace brinmor::platform::record
