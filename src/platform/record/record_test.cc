#include "platform/record/record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brinmor::platform::record {
namespace {

struct Inner {
  std::string Level;
  int MaxSize = 100;
  static const Record<Inner>& Fields();
};
const Record<Inner>& Inner::Fields() {
  static const auto fields = Record<Inner>()
                                 .Field(BRINMOR_FIELD(Level), "level")
                                 .Doc("least level")
                                 .Field(BRINMOR_FIELD(MaxSize), "max-size");
  return fields;
}

struct Outer {
  Inner Logging;
  std::optional<std::vector<std::string>> Names;
  std::map<std::string, int> Labels;
  Duration Timeout = 5 * Second;
  nlohmann::ordered_json Config;
  static const Record<Outer>& Fields();
};
const Record<Outer>& Outer::Fields() {
  static const auto fields = Record<Outer>()
                                 .Field(BRINMOR_FIELD(Logging), "log")
                                 .Field(BRINMOR_FIELD(Names), "names")
                                 .Field(BRINMOR_FIELD(Labels), "labels")
                                 .Field(BRINMOR_FIELD(Timeout), "timeout")
                                 .Field(BRINMOR_FIELD(Config));
  return fields;
}

TEST(RecordTest, TableHoldsFieldsInOrder) {
  const RecordInfo& info = InfoOf<Outer>();
  ASSERT_EQ(info.fields.size(), 5u);
  EXPECT_EQ(info.fields[0].type->kind, Kind::kRecord);
  EXPECT_EQ(info.fields[1].type->kind, Kind::kOptional);
  EXPECT_EQ(info.fields[4].key, "Config");
  Outer o;
  o.Logging.MaxSize = 7;
  auto* inner = static_cast<Inner*>(info.fields[0].Get(&o));
  EXPECT_EQ(inner->MaxSize, 7);
}

}  // namespace
}  // namespace brinmor::platform::record
