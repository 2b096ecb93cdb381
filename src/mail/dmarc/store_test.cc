/*
 * Exercises the in-memory report store through its public coroutines: save reports, list them as
 * short strings, compare. StoreTestReport builds the input and StoreTestListed flattens the
 * store's state, so one vector comparison covers order, key and version together. The first test
 * fixes keying and replacement, the second the bound and its single warning, the third the
 * unbounded case. The order of the saves matters, since listing and dropping both follow first
 * arrival.
 */
#include "mail/dmarc/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::mail::dmarc {
namespace BRINMOR_UNITY_ID {

// Sets just the two key fields and the version, which tells a replacement from the report it
// replaced. Left empty, the version lists as "o/r1@".
FeedbackPtr StoreTestReport(std::string org, std::string id, std::string version = "") {
  Feedback f;
  f.ReportMetadata.OrgName = std::move(org);
  f.ReportMetadata.ReportID = std::move(id);
  f.Version = std::move(version);
  return std::make_shared<const Feedback>(std::move(f));
}

// "org/id@version" of each listed report, in the store's order.
asio::awaitable<std::vector<std::string>> StoreTestListed(Memory& store) {
  auto all = co_await store.List(Background());
  std::vector<std::string> out;
  // A failed List becomes a single "error: ..." entry, so the caller's comparison fails with the
  // message in view.
  if (!all) co_return std::vector<std::string>{"error: " + all.error().Message()};
  for (const auto& f : *all)
    out.push_back(f->ReportMetadata.OrgName + "/" + f->ReportMetadata.ReportID + "@" + f->Version);
  co_return out;
}

BRINMOR_CO_TEST(MemoryStoreTest, KeysByOrganisationAndReportID) {
  Memory store(0, platform::log::Logger());
  auto none = co_await store.Get(Background(), "id1");
  BRINMOR_CO_ASSERT_OK(none);
  // A missing report is a success that holds null, hence the two checks.
  EXPECT_EQ(*none, nullptr);
  const auto listed_1 = co_await StoreTestListed(store);
  EXPECT_TRUE(listed_1.empty());

  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("a.test", "id1", "1")));
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("b.test", "id1", "1")));
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("a.test", "id2", "1")));
  const auto listed_2 = co_await StoreTestListed(store);
  EXPECT_EQ(listed_2,
            (std::vector<std::string>{"a.test/id1@1", "b.test/id1@1", "a.test/id2@1"}))
      << "two organisations may use one report ID";

  // A new version replaces the report in its place.
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("a.test", "id1", "2")));
  const auto listed_3 = co_await StoreTestListed(store);
  EXPECT_EQ(listed_3,
            (std::vector<std::string>{"a.test/id1@2", "b.test/id1@1", "a.test/id2@1"}));

  struct Case {
    const char* Id;
    const char* Want;  // "org@version", or "" for none
  };
  // a.test saved "id1" last, as version 2, but kept its first place, so b.test is still the newest
  // arrival for that ID. "ID2" finds nothing because letter case counts in report IDs.
  const std::vector<Case> cases = {
      {"id1", "b.test@1"},  // the one that arrived last, whatever its organisation
      {"id2", "a.test@1"},
      {"ID2", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Id);
    const std::string id = c.Id;
    auto got = co_await store.Get(Background(), id);
    BRINMOR_CO_ASSERT_OK(got);
    const std::string shown = *got ? (*got)->ReportMetadata.OrgName + "@" + (*got)->Version : "";
    EXPECT_EQ(shown, c.Want);
  }
}

BRINMOR_CO_TEST(MemoryStoreTest, DropsTheOldestPastItsBoundAndSaysSoOnce) {
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  Memory store(2, platform::log::Logger(writer));
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("o", "r1")));
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("o", "r2")));
  // The key o/r2 is already held, so this third save leaves two reports and must neither drop nor
  // log.
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("o", "r2", "again")));
  const auto listed_4 = co_await StoreTestListed(store);
  EXPECT_EQ(listed_4, (std::vector<std::string>{"o/r1@", "o/r2@again"}))
      << "a replacement is no new report";
  EXPECT_TRUE(writer->Lines().empty());

  // A third key exceeds the bound of 2, and r1, the first to arrive, goes.
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("o", "r3")));
  const auto listed_5 = co_await StoreTestListed(store);
  EXPECT_EQ(listed_5, (std::vector<std::string>{"o/r2@again", "o/r3@"}));
  auto gone = co_await store.Get(Background(), "r1");
  BRINMOR_CO_ASSERT_OK(gone);
  EXPECT_EQ(*gone, nullptr);
  const auto told = writer->TextRecords();
  BRINMOR_CO_ASSERT(told.size() == 1u);
  EXPECT_EQ(told[0].at("level"), "warn");
  EXPECT_EQ(told[0].at("message"), "dmarc report store is full: dropping the oldest reports from now on");
  EXPECT_EQ(told[0].at("max_reports"), "2");
  EXPECT_EQ(told[0].at("dmarc_report_id"), "r1");

  // The dropped report comes back as a new one, and the log stays quiet.
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("o", "r1", "back")));
  // From r2, r3 the return of r1 pushes out r2, and r4 then pushes out r3, which leaves r1, r4.
  // That is two more drops with still one line in the log.
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("o", "r4")));
  const auto listed_6 = co_await StoreTestListed(store);
  EXPECT_EQ(listed_6, (std::vector<std::string>{"o/r1@back", "o/r4@"}));
  EXPECT_EQ(writer->Lines().size(), 1u);
}

BRINMOR_CO_TEST(MemoryStoreTest, NoBoundKeepsEverything) {
  // A bound of 0 read literally would keep nothing, so 50 distinct IDs must survive under both
  // values.
  for (int64_t bound : {0, -1}) {
    SCOPED_TRACE(bound);
    Memory store(bound, platform::log::Logger());
    for (int i = 0; i < 50; ++i)
      BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("o", std::to_string(i))));
    const auto listed_7 = co_await StoreTestListed(store);
    EXPECT_EQ(listed_7.size(), 50u);
  }
}

}  // namespace
}  // namespace brinmor::mail::dmarc
