/*
 * Pins the signing code to known answers. One test checks the derived key alone, and a table of
 * whole requests compares the complete Authorization value, so a slip in any canonicalization step
 * these requests exercise shows up as a different signature. The remaining tests look at which
 * headers are returned and in what order, and at the escaping rules. Times are fixed by At, which
 * keeps the results repeatable.
 */
#include "platform/oauth2/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brinmor::platform::oauth2 {
namespace BRINMOR_UNITY_ID {

constexpr char kAccessKey[] = "AKIDEXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Builds the time from sys_days, so the fields are read as UTC whatever the zone of the machine.
std::chrono::system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

std::string HeaderOf(const SigV4Signature& s, std::string_view name) {
  for (const auto& [k, v] : s.Headers)
    if (k == name) return v;
  return "<none>";
}

// The signing key of AWS's documented example (IAM, 2015-08-30, us-east-1).
TEST(SigV4, SigningKeyOfTheDocumentedExample) {
  // The key is raw bytes, so it is compared in hexadecimal.
  EXPECT_EQ(HexEncode(SigV4SigningKey(kSecret, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

TEST(SigV4, Vectors) {
  struct Case {
    const char* Name;
    SigV4Request Request;
    SigV4Credentials Credentials;
    std::string region, service;
    // This member hides the function of the same name only inside Case; the table below still
    // calls the function.
    std::chrono::system_clock::time_point At;
    std::string Authorization;
  };
  const Case cases[] = {
      // AWS's documented example: IAM ListUsers.
      {"documented IAM ListUsers",
       {"GET",
        "/",
        "Action=ListUsers&Version=2010-05-08",
        {{"Host", "iam.amazonaws.com"}, {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
        ""},
       {kAccessKey, kSecret, ""},
       "us-east-1",
       "iam",
       At(2015, 8, 30, 12, 36, 0),
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date, "
       "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      // The signature test suite's get-vanilla.
      {"test suite get-vanilla",
       {"GET", "/", "", {{"Host", "example.amazonaws.com"}}, ""},
       {kAccessKey, kSecret, ""},
       "us-east-1",
       "service",
       At(2015, 8, 30, 12, 36, 0),
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      // Computed with the openssl command line: a POST with a body, a session token, an unsorted
      // escaped query and a header value with runs of spaces.
      {"post with session token",
       {"POST",
        "",
        "b=%20x&a=1",
        {{"content-type", "  application/x-www-form-urlencoded;   charset=utf-8 "},
         {"HOST", "sts.us-west-2.amazonaws.com"}},
        "Action=GetWebIdentityToken&Audience.member.1=api&SigningAlgorithm=RS256&Version=2011-06-15"},
       {kAccessKey, kSecret, "SESSION/TOKEN+1"},
       "us-west-2",
       "sts",
       At(2025, 12, 1, 8, 9, 10),
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20251201/us-west-2/sts/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, "
       "Signature=ddafed3632ec670d7b76197bcba8265f131aff1f99853dacfde21b9a0d4dd137"},
  };
  // The last case covers the most steps: its empty path is signed as "/", its query "b=%20x&a=1"
  // as "a=1&b=%20x", and its content type loses the outer spaces and keeps one after the
  // semicolon.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto s = SignV4(c.Request, c.Credentials, c.region, c.service, c.At);
    // A mismatch prints both intermediate texts, because the signature alone does not tell which
    // part differs.
    EXPECT_EQ(HeaderOf(s, "Authorization"), c.Authorization) << s.CanonicalRequest << "\n--\n" << s.StringToSign;
  }
}

TEST(SigV4, HeadersToAdd) {
  SigV4Request r{"GET", "/", "", {{"Host", "sts.amazonaws.com"}}, ""};
  // The last second of a leap day: a shift to local time or a wrong calendar step would change the
  // expected stamp.
  auto plain = SignV4(r, {kAccessKey, kSecret, ""}, "us-east-1", "sts", At(2024, 2, 29, 23, 59, 59));
  ASSERT_EQ(plain.Headers.size(), 2u);
  EXPECT_EQ(plain.Headers[0], (std::pair<std::string, std::string>{"X-Amz-Date", "20240229T235959Z"}));
  EXPECT_EQ(plain.Headers[1].first, "Authorization");
  auto session = SignV4(r, {kAccessKey, kSecret, "tok"}, "us-east-1", "sts", At(2024, 2, 29, 23, 59, 59));
  ASSERT_EQ(session.Headers.size(), 3u);
  EXPECT_EQ(session.Headers[1], (std::pair<std::string, std::string>{"X-Amz-Security-Token", "tok"}));
  // The session token is itself a signed header, so it alters both the SignedHeaders list and the
  // signature.
  EXPECT_NE(HeaderOf(session, "Authorization"), HeaderOf(plain, "Authorization"));
}

TEST(SigV4, Escape) {
  // A "%" is escaped like any other reserved character, to "%25"; the function does not recognize
  // text that is already escaped.
  EXPECT_EQ(SigV4Escape("a b+c/d~e_f.g-h%"), "a%20b%2Bc%2Fd~e_f.g-h%25");
  EXPECT_EQ(SigV4Escape("/a b/", true), "/a%20b/");
}

}  // namespace
}  // namespace brinmor::platform::oauth2
