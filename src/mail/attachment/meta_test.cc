/*
 * Pins the text forms of attachment metadata: times as RFC 3339 strings, records as JSON objects
 * and lists as JSON arrays. Times and records are written and read back, so the two directions
 * must agree, and encoded text is compared byte for byte, so key order and spacing count too.
 * MetaTestAt supplies the instants the cases share, mostly 1709632800, which is
 * 2024-03-05T10:00:00Z.
 */
#include "mail/attachment/meta.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace brinmor::mail::attachment {
namespace BRINMOR_UNITY_ID {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The cast fits the sum to the clock's own tick. The cases with single nanoseconds need a clock
// that counts them: a coarser one would cut 1 ns to 0.
TimePoint MetaTestAt(int64_t secs, int64_t nanos = 0) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(AttachmentMetaTest, TimesAreRfc3339WithTheFractionTheyNeed) {
  struct Case {
    TimePoint At;
    std::string Text;
  };
  const std::vector<Case> cases = {
      {MetaTestAt(1709632800), "2024-03-05T10:00:00Z"},
      {MetaTestAt(1709632800, 500'000'000), "2024-03-05T10:00:00.5Z"},
      {MetaTestAt(1709632800, 123'456'789), "2024-03-05T10:00:00.123456789Z"},
      {MetaTestAt(0, 1), "1970-01-01T00:00:00.000000001Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(FormatTime(c.At), c.Text);
    auto back = ParseTime(c.Text);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, c.At);
  }
}

TEST(AttachmentMetaTest, ParseTimeTakesOffsetsAndRefusesWhatIsNoTime) {
  struct Case {
    std::string Text;
    std::optional<TimePoint> Want;  // none: refused
  };
  // An offset is subtracted to reach UTC: 12:00 at +02:00 and 05:30 at -04:30 are both 10:00Z. The
  // refused texts lack a zone, use a space for the "T", name February 30 or month 13, have a dot
  // with no digits or with ten, carry text after the "Z", or are empty.
  const std::vector<Case> cases = {
      {"2024-03-05T12:00:00+02:00", MetaTestAt(1709632800)},
      {"2024-03-05T05:30:00.25-04:30", MetaTestAt(1709632800, 250'000'000)},
      {"2024-03-05T10:00:00", std::nullopt},
      {"2024-03-05 10:00:00Z", std::nullopt},
      {"2024-02-30T10:00:00Z", std::nullopt},
      {"2024-03-05T10:00:00.Z", std::nullopt},
      {"2024-03-05T10:00:00.1234567891Z", std::nullopt},
      {"2024-03-05T10:00:00Zjunk", std::nullopt},
      {"2024-13-05T10:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = ParseTime(c.Text);
    ASSERT_EQ(got.has_value(), c.Want.has_value());
    if (c.Want) {
      EXPECT_EQ(*got, *c.Want);
    }
  }
}

TEST(AttachmentMetaTest, RecordsReadBackAndIgnoreUnknownKeys) {
  Record record;
  // The climbing file name must come back unchanged; the name on disk is the separate
  // DataFilename.
  record.Meta = Meta{.ID = "id-1",
                     .From = "a@sender.example",
                     .Recipients = {"files@example.org", "x@example.org"},
                     .Subject = "Your invoice",
                     .Filename = "../../x.pdf",
                     .ContentType = "application/pdf",
                     .Size = 42,
                     .ReceivedAt = MetaTestAt(1709632800, 7)};
  record.DataFilename = "x.pdf";
  auto text = EncodeRecord(record);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"meta":{"id":"id-1","from":"a@sender.example","recipients":["files@example.org","x@example.org"],)"
            R"("subject":"Your invoice","filename":"../../x.pdf","content_type":"application/pdf","size":42,)"
            R"("received_at":"2024-03-05T10:00:00.000000007Z"},"data_filename":"x.pdf"})");
  auto back = DecodeRecord(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->DataFilename, "x.pdf");
  EXPECT_EQ(back->Meta.Recipients, record.Meta.Recipients);
  EXPECT_EQ(back->Meta.ReceivedAt, record.Meta.ReceivedAt);
  EXPECT_EQ(back->Meta.Size, 42);
  EXPECT_EQ(back->Meta.Filename, "../../x.pdf");

  // Unknown keys sit at both levels here, "later" inside meta and "version" beside it.
  auto extra = DecodeRecord(R"({"meta":{"id":"x","later":1},"data_filename":"d","version":2})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->Meta.ID, "x");

  // In turn: text for a number, text for an array, an array as the whole record, a time that does
  // not parse, and JSON that breaks off.
  for (const char* bad : {R"({"meta":{"size":"big"}})", R"({"meta":{"recipients":"one"}})", R"([1])",
                          R"({"meta":{"received_at":"yesterday"}})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeRecord(bad).has_value());
  }
}

TEST(AttachmentMetaTest, AnEmptyListIsAnEmptyArray) {
  EXPECT_EQ(EncodeMetaList({}), "[]");
  // Fields left unset are still written: no recipients gives [] and a zero time gives the epoch.
  EXPECT_EQ(EncodeMetaList({Meta{.ID = "a"}}),
            R"([{"id":"a","from":"","recipients":[],"subject":"","filename":"","content_type":"","size":0,)"
            R"("received_at":"1970-01-01T00:00:00Z"}])");
}

TEST(AttachmentMetaTest, TextThatIsNoUtf8IsReplaced) {
  auto text = EncodeRecord(Record{.Meta = Meta{.Filename = "bad\xff.pdf"}, .DataFilename = "bad.pdf"});
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("bad\xef\xbf\xbd.pdf"), std::string::npos) << *text;
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::mail::attachment
