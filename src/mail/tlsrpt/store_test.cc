/*
 * Checks the in-memory store through its public calls: which reports replace each other, in what
 * order they are listed, and what is dropped and logged once the bound is passed. Copies of a
 * report differ in their contact field, and a listing is turned into short texts such as
 * "a.test/id1@1", so one comparison covers content and order together.
 */
#include "mail/tlsrpt/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::mail::tlsrpt {
namespace BRINMOR_UNITY_ID {

// The contact field tells copies of one report apart.
ReportPtr StoreTestReport(std::string org, std::string id, std::string copy = "") {
  Report r;
  r.OrganizationName = std::move(org);
  r.ReportID = std::move(id);
  r.ContactInfo = std::move(copy);
  return std::make_shared<const Report>(std::move(r));
}

// "org/id@copy" of each listed report, in the store's order.
asio::awaitable<std::vector<std::string>> StoreTestListed(Memory& store) {
  auto all = co_await store.List(Background());
  std::vector<std::string> out;
  // An error becomes the only element, so that it shows up in the comparison and is not taken for
  // an empty store.
  if (!all) co_return std::vector<std::string>{"error: " + all.error().Message()};
  for (const auto& r : *all) out.push_back(r->OrganizationName + "/" + r->ReportID + "@" + r->ContactInfo);
  co_return out;
}

BRINMOR_CO_TEST(TlsrptMemoryStoreTest, KeysByReportIDAlone) {
  Memory store(0, platform::log::Logger());
  auto none = co_await store.Get(Background(), "id1");
  BRINMOR_CO_ASSERT_OK(none);
  EXPECT_EQ(*none, nullptr);
  const auto listed_empty = co_await StoreTestListed(store);
  EXPECT_TRUE(listed_empty.empty());

  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("a.test", "id1", "1")));
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("a.test", "id2", "1")));
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("a.test", "id3", "1")));
  // Another organisation's report under a used ID replaces the one there, in its place.
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("b.test", "id1", "2")));
  // A new copy from the same organisation too.
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("a.test", "id3", "2")));
  const auto listed = co_await StoreTestListed(store);
  // "id1" was replaced by another organisation's report and still comes first, since a replacement
  // keeps the place of the first arrival.
  EXPECT_EQ(listed, (std::vector<std::string>{"b.test/id1@2", "a.test/id2@1", "a.test/id3@2"}));

  struct Case {
    const char* Id;
    const char* Want;  // "org@copy", or "" for none
  };
  // IDs are matched whole and by case: "ID2" does not find "id2", and "id" finds nothing although
  // three IDs start with it.
  const std::vector<Case> cases = {
      {"id1", "b.test@2"},
      {"id3", "a.test@2"},
      {"ID2", ""},
      {"id", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Id);
    const std::string id = c.Id;
    auto got = co_await store.Get(Background(), id);
    BRINMOR_CO_ASSERT_OK(got);
    const std::string shown = *got ? (*got)->OrganizationName + "@" + (*got)->ContactInfo : "";
    EXPECT_EQ(shown, c.Want);
  }
}

BRINMOR_CO_TEST(TlsrptMemoryStoreTest, DropsTheOldestPastItsBoundAndSaysSoOnce) {
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  Memory store(2, platform::log::Logger(writer));
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("o", "r1")));
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("o", "r2")));
  // The store is at its bound of 2 here, but a known ID takes no new place, so nothing is dropped
  // and nothing logged.
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("p", "r2", "again")));
  const auto listed_full = co_await StoreTestListed(store);
  EXPECT_EQ(listed_full, (std::vector<std::string>{"o/r1@", "p/r2@again"})) << "a replacement is no new report";
  EXPECT_TRUE(writer->Lines().empty());

  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("o", "r3")));
  const auto listed_dropped = co_await StoreTestListed(store);
  // "r3" is the third ID, so "r1", the first to arrive, has to go.
  EXPECT_EQ(listed_dropped, (std::vector<std::string>{"p/r2@again", "o/r3@"}));
  auto gone = co_await store.Get(Background(), "r1");
  BRINMOR_CO_ASSERT_OK(gone);
  EXPECT_EQ(*gone, nullptr);
  const auto told = writer->TextRecords();
  BRINMOR_CO_ASSERT(told.size() == 1u);
  // The record names the report that was dropped, "r1", and not "r3", whose save caused it.
  EXPECT_EQ(told[0].at("level"), "warn");
  EXPECT_EQ(told[0].at("message"), "tls-rpt report store is full: dropping the oldest reports from now on");
  EXPECT_EQ(told[0].at("max_reports"), "2");
  EXPECT_EQ(told[0].at("tlsrpt_org_name"), "o");
  EXPECT_EQ(told[0].at("tlsrpt_report_id"), "r1");

  // The dropped report comes back as a new one, and the log stays quiet.
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("o", "r1", "back")));
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("o", "r4")));
  // Saving "r1" again dropped "r2", and saving "r4" dropped "r3". Had "r1" regained its old place
  // at the front, "r4" would have pushed it out.
  const auto listed_back = co_await StoreTestListed(store);
  EXPECT_EQ(listed_back, (std::vector<std::string>{"o/r1@back", "o/r4@"}));
  auto back = co_await store.Get(Background(), "r1");
  BRINMOR_CO_ASSERT_OK(back);
  BRINMOR_CO_ASSERT(*back != nullptr);
  EXPECT_EQ((*back)->ContactInfo, "back");
  // Three reports have been dropped by now, but only the first drop was logged.
  EXPECT_EQ(writer->Lines().size(), 1u);
}

BRINMOR_CO_TEST(TlsrptMemoryStoreTest, NoBoundKeepsEverything) {
  // Zero and a negative bound both mean no bound, so neither may drop a report.
  for (int64_t bound : {0, -1}) {
    SCOPED_TRACE(bound);
    Memory store(bound, platform::log::Logger());
    for (int i = 0; i < 50; ++i)
      BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), StoreTestReport("o", std::to_string(i))));
    const auto listed_all = co_await StoreTestListed(store);
    EXPECT_EQ(listed_all.size(), 50u);
  }
}

}  // namespace
}  // namespace brinmor::mail::tlsrpt
