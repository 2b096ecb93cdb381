/*
 * Checks the names, kinds and modifiers that a record's field table holds, and that a record type
 * containing itself can be decoded and written back. The first test looks members up in the table
 * of AppConfig; the second sends one JSON document through DecodeStrict into a Node and out again
 * through ToJsonText.
 */
#include "platform/record/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/record/decode.h"
#include "platform/record/json.h"
#include "platform/record/test_records.h"

namespace brinmor::platform::record {
namespace BRINMOR_UNITY_ID {

using testing::AppConfig;

TEST(RecordTest, NamesOfEachField) {
  const RecordInfo& info = InfoOf<AppConfig>();
  struct Case {
    const char* Member;
    const char* Key;
    const char* Json;
    record::Kind Kind;
  };
  // Two rows leave the usual key-to-JSON rule: SnakeName would keep "tags" as it is, so tag_list
  // has to be set explicitly, and the key "-" yields no JSON name, so the member name is used.
  const Case cases[] = {
      {"CommonConfig", "common", "common", Kind::kRecord},
      {"ListenAddress", "listen-address", "listen_address", Kind::kString},
      {"Retries", "retries", "retries", Kind::kUint},
      {"ClientSecret", "client-secret", "client_secret", Kind::kText},
      {"Shade", "shade", "shade", Kind::kEnum},
      {"Tags", "tags", "tag_list", Kind::kOptional},
      {"Labels", "labels", "labels", Kind::kMap},
      {"Config", "config", "config", Kind::kAny},
      {"Internal", "-", "Internal", Kind::kString},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Member);
    const FieldInfo* f = info.FieldByName(c.Member);
    // Has to be fatal, because the checks below dereference f.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Key, c.Key);
    EXPECT_EQ(f->Json, c.Json);
    EXPECT_EQ(f->Type->Kind, c.Kind);
  }
  EXPECT_EQ(info.Doc, "the application's configuration");
  EXPECT_TRUE(info.FieldByName("ListenAddress")->Required);
  EXPECT_EQ(info.FieldByName("ListenAddress")->Doc, "address to listen on");
  // Fields is in registration order, so the field with the allowed values must stay the first one
  // registered in LogSection.
  EXPECT_EQ(testing::LogSection::Fields().Info().Fields[0].EnumValues,
            (std::vector<std::string>{"debug", "info", "warn"}));
  // Defaults come from a default-constructed record.
  EXPECT_EQ(AppConfig::Fields().Defaults().ShutdownTimeout, 5 * Second);
}

// A record may hold itself through a list; a pointer field is decoded into a fresh value, so a
// section shared with other records is never changed through this one.
struct Node {
  std::string Name;
  std::vector<Node> Children;
  std::shared_ptr<Node> Base;
  static const Record<Node>& Fields() {
    // Registration must not call Node::Fields() again while this static is being initialised. It
    // does not, because the descriptors of Children and Base hold their element type as a function
    // that is called only later.
    static const auto fields = Record<Node>()
                                   .Field(BRINMOR_FIELD(Name), "name")
                                   .Field(BRINMOR_FIELD(Children), "children")
                                   .Field(BRINMOR_FIELD(Base), "base");
    return fields;
  }
};

TEST(RecordTest, RecursiveRecordsAndSharedSections) {
  // This second owner outlives the decode, so a write through n.Base into the old object would
  // show up in shared->Name.
  auto shared = std::make_shared<Node>();
  shared->Name = "shared";
  Node n;
  n.Base = shared;
  auto input = nlohmann::ordered_json::parse(R"({"name":"root","children":[{"name":"c","children":[{"name":"g"}]}],
      "base":{"name":"mine"}})");
  ASSERT_TRUE(DecodeStrict(input, n));
  EXPECT_EQ(n.Children.at(0).Children.at(0).Name, "g");
  EXPECT_EQ(n.Base->Name, "mine");
  EXPECT_EQ(shared->Name, "shared");
  // Members come out in registration order, and with no OmitEmpty on these fields an empty list is
  // written as [] and a null pointer as null.
  EXPECT_EQ(ToJsonText(n), R"({"name":"root","children":[{"name":"c","children":[{"name":"g","children":[],)"
                           R"("base":null}],"base":null}],"base":{"name":"mine","children":[],"base":null}})");
}

}  // namespace
}  // namespace brinmor::platform::record
