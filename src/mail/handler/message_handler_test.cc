/*
 * Checks the matching rule, the catch-all route and the capped read, the first and last as tables
 * of named cases. For the reads, HandlerTestTrickleReader plays a slow part: it gives out small
 * pieces, ends with a chosen error and reveals how far it was read, so a case can check both the
 * returned text and the bytes consumed. StringPartReader covers the opposite, a source that fills
 * each buffer.
 */
#include "mail/handler/message_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"

namespace brinmor::mail::handler {
namespace BRINMOR_UNITY_ID {

TEST(MatchesContentTypeTest, TypeFirstThenTheFileNamesExtension) {
  const std::vector<std::string> gzip_only = {"application/gzip"};
  const std::vector<std::string> xml_only = {"text/xml"};
  const std::vector<std::string> octet = {"application/octet-stream"};
  struct Case {
    const char* Name;
    const std::vector<std::string>* Types;
    const char* ContentType;
    const char* FileName;
    bool Want;
  };
  // A null Types means an empty list, which matches nothing even though the type and the extension
  // are known ones.
  const Case cases[] = {
      {"the type itself", &gzip_only, "application/gzip", "", true},
      {"the type in another case", &gzip_only, "Application/GZip", "", true},
      {"another type without a name", &gzip_only, "application/octet-stream", "", false},
      {"an extension that stands for a listed type", &gzip_only, "application/octet-stream", "report.gz", true},
      {"the extension in capitals", &gzip_only, "application/octet-stream", "REPORT.GZ", true},
      {"the other type of the same row", &xml_only, "application/octet-stream", "r.xml", true},
      {"an extension whose row lists none of the types", &gzip_only, "application/octet-stream", "r.zip", false},
      {"an extension outside the table", &gzip_only, "application/octet-stream", "r.gzip", false},
      {"a dot before the last slash only", &gzip_only, "application/octet-stream", "a.gz/report", false},
      {"the last dot decides", &gzip_only, "application/octet-stream", "report.gz.txt", false},
      {"a listed type the table does not know", &octet, "application/octet-stream", "", true},
      {"no types at all", nullptr, "application/gzip", "r.gz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A named vector, because the span that MatchesContentType takes only views its elements and
    // needs them alive during the call.
    const std::vector<std::string> none;
    EXPECT_EQ(MatchesContentType(c.Types ? *c.Types : none, c.ContentType, c.FileName), c.Want);
  }
}

TEST(RouteTest, NoRecipientsIsCatchAll) {
  EXPECT_TRUE(Route{}.IsCatchAll());
  EXPECT_FALSE(Route{.Recipients = {"dmarc"}}.IsCatchAll());
}

// Hands out its data a few bytes at a time, then fails or ends.
class HandlerTestTrickleReader final : public PartReader {
 public:
  HandlerTestTrickleReader(std::string data, Error end) : data_(std::move(data)), end_(std::move(end)) {}
  asio::awaitable<Result<size_t>> Read(platform::net::MutableBytes buf) override {
    if (offset_ >= data_.size()) co_return end_;
    // Three bytes at most per call make ReadAtMost join several short reads: "abcdefg" arrives as
    // 3, 3 and 1.
    const size_t n = std::min<size_t>({buf.size(), 3, data_.size() - offset_});
    std::copy_n(data_.data() + offset_, n, buf.data());
    offset_ += n;
    co_return n;
  }
  size_t Offset() const { return offset_; }

 private:
  std::string data_;
  Error end_;
  size_t offset_ = 0;
};

BRINMOR_CO_TEST(ReadAtMostTest, StopsOneByteAfterTheMax) {
  struct Case {
    const char* Name;
    std::string Data;
    int64_t Max;
    std::string Want;
  };
  // A max of 6 allows 7 bytes, so seven and sixteen bytes of input give the same "abcdefg": a size
  // of 7 says too large, not by how much.
  const Case cases[] = {
      {"shorter than the max", "abcdef", 10, "abcdef"},
      {"exactly the max", "abcdef", 6, "abcdef"},
      {"one byte past it", "abcdefg", 6, "abcdefg"},
      {"far past it", "abcdefghijklmnop", 6, "abcdefg"},
      {"a max of 0", "abc", 0, "a"},
      {"a negative max", "abc", -1, ""},
      {"empty", "", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    HandlerTestTrickleReader reader(c.Data, platform::net::ErrEOF);
    auto got = co_await ReadAtMost(reader, c.Max);
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_EQ(*got, c.Want);
    EXPECT_EQ(reader.Offset(), c.Want.size()) << "read past what it returns";
  }
  // The six bytes arrive before the error, yet the call yields the error alone, not a partial
  // text.
  HandlerTestTrickleReader broken("abcdef", Error("bad base64"));
  auto failed = co_await ReadAtMost(broken, 100);
  BRINMOR_CO_ASSERT(!failed.has_value());
  EXPECT_EQ(failed.error().Message(), "bad base64");

  // Past 64 KiB the buffer must grow from its first chunk to the whole cap, a path the short cases
  // do not reach.
  StringPartReader whole(std::string(200'000, 'x'));
  auto big = co_await ReadAtMost(whole, 150'000);
  BRINMOR_CO_ASSERT_OK(big);
  EXPECT_EQ(big->size(), 150'001u);
}

}  // namespace
}  // namespace brinmor::mail::handler
