/*
 * Tests the signing scheme from the client's side: Sign builds the canonical form, hashes it
 * through OpenSSL directly and sets the Authorization field, and the handler under test must
 * accept or refuse the result. The clock is fixed at kNow, so the time limits can be tested to the
 * second. Since Sign uses CanonicalData itself, an error in that form would cancel out; the fixed
 * signature in the first test and the literal texts in Forms guard against this. Steps sends
 * refused requests a second time through AuthRequest, because the HTTP answer does not tell the
 * cause.
 */
#include "auth/http/hmac_handler.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>

#include "auth/http/testing/serve.h"
#include "common/util/masked_string.h"
#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"

namespace brinmor::auth::http::hmac {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
namespace phttp = platform::http;

// The first test's fixed signature covers this time and was made with the key below, so changing
// either breaks that test.
constexpr int64_t kNow = 1700000000;
constexpr const char* kKey = "s3cr3t-key";

// HMAC-SHA256 in hexadecimal, straight from OpenSSL.
std::string HexHMAC(std::string_view key, std::string_view data) {
  // Independent of Key and KeyBytes, so a mistake in their digits or digest cannot hide.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &n);
  std::string out;
  // Two digits and the terminating zero that snprintf writes.
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", mac[i]);
    out += buf;
  }
  return out;
}

std::vector<std::string> Names(const std::string& list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // At the last name comma is npos, and comma - start is a huge count that substr cuts to the
    // end of the text: for "a,b" the second round starts at 2 and takes "b".
    out.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Only the key is set, so a case that changes nothing runs with the default limits and header
// name.
ServerConfig Config() {
  ServerConfig c;
  c.SharedKey = common::util::NewMaskedString(kKey);
  return c;
}

std::unique_ptr<Handler> Make(ServerConfig config, int64_t now = kNow) {
  // now is captured by value because the Handler keeps the clock after Make has returned.
  auto h = NewHandler(std::move(config), Options{[now] { return now; }});
  EXPECT_TRUE(h.has_value());
  // The expectation does not stop the test, so a caller may receive null here; Steps asserts
  // against that before using the handler.
  return h ? std::move(*h) : nullptr;
}

phttp::Request Request(std::string target, std::string body) {
  auto r = phttp::NewServerRequest(Background(), "POST", target, std::move(body));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Signs r as a client would, over the body given.
void Sign(phttp::Request& r, std::string_view principal, std::string_view body, std::string_view key = kKey) {
  // The timestamp and the signed names are read from the request, so both fields must be set
  // before Sign is called. A deleted timestamp is signed as empty text.
  std::string canonical = CanonicalData(r, principal, r.Header.Get("X-Timestamp"), Names(r.Header.Get("X-Signed-Headers")), body);
  r.Header.Set("Authorization", "HMAC " + std::string(principal) + ":" + HexHMAC(key, canonical));
}

TEST(HMACHandler, ASignatureMadeElsewhereIsAccepted) {
  // The signature was computed with `openssl dgst -sha256 -hmac s3cr3t-key` over the canonical
  // form written out by hand.
  auto r = Request("/api/v1/it%65ms?z=1&a=%41", "{\"n\":1}");
  r.Header.Set("X-Timestamp", "1700000000");
  r.Header.Set("X-Signed-Headers", "Content-Type,X-Request-Id");
  r.Header.Set("Content-Type", "application/json");
  r.Header.Set("X-Request-Id", "  abc  ");
  r.Header.Set("Authorization", "HMAC ci-bot:98540be74b85823cc44a018532e5d1a92464cc1e97418cd77dda8f4d16a4f709");
  // Shows three rules at once: the escape %65 in the path is decoded to "e", %41 in the query
  // stays as sent, and the spaces around "abc" are trimmed.
  EXPECT_EQ(CanonicalData(r, "ci-bot", "1700000000", {"Content-Type", "X-Request-Id"}, "{\"n\":1}"),
            "POST\n/api/v1/items?z=1&a=%41\n1700000000\nci-bot\ncontent-type,x-request-id\n"
            "content-type:application/json\nx-request-id:abc\n{\"n\":1}");
  auto handler = Make(Config());
  testing::Answer a = RunCoroutine(testing::Serve(std::bind_front(&Handler::Wrap, *handler), r));
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.Principal, "ci-bot");
  EXPECT_EQ(a.BodySeen, "{\"n\":1}") << "the next handler reads the body again";
}

TEST(HMACHandler, Steps) {
  // Edits made before signing are covered by the signature, so a refusal then comes from a rule
  // about time, names or size. Edits made after signing either break the form of a header field or
  // leave a signature that no longer matches.
  struct Case {
    const char* Name;
    std::function<void(ServerConfig&)> config;
    std::function<void(phttp::Request&)> before_signing;
    std::function<void(phttp::Request&)> after_signing;
    std::string Error;  // empty: accepted
    std::string Body = "hello";
  };
  auto set = [](std::string name, std::string value) {
    // Copies of name and value are captured, since the parameters of set are gone by the time the
    // edit runs.
    return [name, value](phttp::Request& r) { r.Header.Set(name, value); };
  };
  auto del = [](std::string name) { return [name](phttp::Request& r) { r.Header.Del(name); }; };
  auto at = [&set](int64_t t) { return set("X-Timestamp", std::to_string(t)); };
  auto signed_ab = [](ServerConfig& c) { c.SignedHeaders = {"X-A", "X-B"}; };
  // The cases follow the order of the checks. For the smallest 64-bit timestamp the age is
  // 9223372038554775808, just past what int64_t holds, and must still count as expired. With two
  // spaces the header still parses, with principal " bot", and fails only at the signature. The
  // configured timestamp field is missing because the loop sets X-Timestamp alone.
  const std::vector<Case> cases = {
      {"valid", {}, {}, {}, ""},
      {"no authorization", {}, {}, del("Authorization"), "missing auth header"},
      {"bearer scheme", {}, {}, set("Authorization", "Bearer abc"), "invalid auth scheme"},
      {"scheme in lower case", {}, {}, set("Authorization", "hmac bot:abc"), "invalid auth scheme"},
      {"two spaces", {}, {}, set("Authorization", "HMAC  bot:abc"), "invalid auth token"},
      {"no colon", {}, {}, set("Authorization", "HMAC bot"), "invalid authorization header format"},
      {"no timestamp", {}, del("X-Timestamp"), {}, "missing timestamp header: X-Timestamp"},
      {"configured timestamp field", [](ServerConfig& c) { c.TimestampHeader = "X-Signed-At"; }, {}, {},
       "missing timestamp header: X-Signed-At"},
      {"not a number", {}, set("X-Timestamp", "soon"), {}, "invalid timestamp format"},
      {"fraction", {}, set("X-Timestamp", "1700000000.5"), {}, "invalid timestamp format"},
      {"leading space", {}, set("X-Timestamp", " 1700000000"), {}, "invalid timestamp format"},
      {"past 64 bits", {}, set("X-Timestamp", "99999999999999999999"), {}, "invalid timestamp format"},
      {"plus sign", {}, set("X-Timestamp", "+1700000000"), {}, ""},
      {"plus and minus", {}, set("X-Timestamp", "+-1700000000"), {}, "invalid timestamp format"},
      {"smallest 64-bit value", {}, set("X-Timestamp", "-9223372036854775808"), {}, "request timestamp expired"},
      {"exactly 5 minutes old", {}, at(kNow - 300), {}, ""},
      {"a second older", {}, at(kNow - 301), {}, "request timestamp expired"},
      {"30 seconds ahead", {}, at(kNow + 30), {}, ""},
      {"31 seconds ahead", {}, at(kNow + 31), {}, "request timestamp too far in the future"},
      {"milliseconds", {}, at(kNow * 1000), {}, "request timestamp too far in the future"},
      {"max-timestamp-diff 10s", [](ServerConfig& c) { c.MaxTimestampDiff = 10 * Second + 900 * Millisecond; },
       at(kNow - 11), {}, "request timestamp expired"},
      {"max-timestamp-diff 10s, 10 s old", [](ServerConfig& c) { c.MaxTimestampDiff = 10 * Second; }, at(kNow - 10), {},
       ""},
      {"max-future-timestamp-diff 2m", [](ServerConfig& c) { c.MaxFutureTimestampDiff = 2 * Minute; }, at(kNow + 120),
       {}, ""},
      {"max-future-timestamp-diff 2m, a second more", [](ServerConfig& c) { c.MaxFutureTimestampDiff = 2 * Minute; },
       at(kNow + 121), {}, "request timestamp too far in the future"},
      {"signed headers in another order", signed_ab, set("X-Signed-Headers", "x-b,x-a"), {},
       "signed headers do not match server configuration"},
      {"signed headers with a space and other case", signed_ab, set("X-Signed-Headers", "x-a, X-B"), {}, ""},
      {"no signed headers where some are required", signed_ab, {}, {}, "missing signed headers"},
      {"one signed header short", signed_ab, set("X-Signed-Headers", "x-a"), {},
       "signed headers do not match server configuration"},
      {"one signed header more", signed_ab, set("X-Signed-Headers", "x-a,x-b,x-c"), {},
       "signed headers do not match server configuration"},
      {"client's own choice of headers", {}, set("X-Signed-Headers", "X-Anything"), {}, ""},
      {"signed header changed after signing", {}, set("X-Signed-Headers", "X-A"), set("X-A", "changed"),
       "invalid auth token"},
      {"method changed after signing", {}, {}, [](phttp::Request& r) { r.Method = "PUT"; }, "invalid auth token"},
      {"query changed after signing", {}, {}, [](phttp::Request& r) { r.URL.RawQuery = "a=1&b=2"; },
       "invalid auth token"},
      {"principal changed after signing", {}, {},
       [](phttp::Request& r) {
         std::string a = r.Header.Get("Authorization");
         // The kept part starts at the colon, so only the name changes and the signature still
         // belongs to "bot".
         r.Header.Set("Authorization", "HMAC eve" + a.substr(a.find(':')));
       },
       "invalid auth token"},
      {"upper-case hexadecimal", {}, {},
       [](phttp::Request& r) {
         std::string a = r.Header.Get("Authorization");
         std::string sig = a.substr(a.find(':') + 1);
         // toupper needs a value in the range of unsigned char, hence the inner cast.
         for (char& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r.Header.Set("Authorization", "HMAC bot:" + sig);
       },
       "invalid auth token"},
      {"truncated signature", {}, {},
       [](phttp::Request& r) {
         std::string a = r.Header.Get("Authorization");
         // Leaves 63 digits that all match, so the length test has to refuse it.
         r.Header.Set("Authorization", a.substr(0, a.size() - 1));
       },
       "invalid auth token"},
      {"signature with a digit more", {}, {},
       [](phttp::Request& r) { r.Header.Set("Authorization", r.Header.Get("Authorization") + "0"); },
       "invalid auth token"},
      {"body over the limit", [](ServerConfig& c) { c.MaxRequestSize = 4; }, {}, {},
       "request body exceeds maximum size limit"},
      {"body exactly at the limit", [](ServerConfig& c) { c.MaxRequestSize = 5; }, {}, {}, ""},
      {"default limit of 10 MiB, at the limit", {}, {}, {}, "", std::string(10 << 20, 'b')},
      {"default limit of 10 MiB, a byte over", {}, {}, {}, "request body exceeds maximum size limit",
       std::string((10 << 20) + 1, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ServerConfig config = Config();
    if (c.config) c.config(config);
    auto handler = Make(config);
    ASSERT_NE(handler, nullptr);
    phttp::Request r = Request("/upload?b=2&a=1", c.Body);
    // Defaults are set before the case's own edits, which may replace or delete them.
    r.Header.Set("X-Timestamp", std::to_string(kNow));
    r.Header.Set("X-A", "1");
    r.Header.Set("X-B", "2");
    if (c.before_signing) c.before_signing(r);
    // Signs the same body that the request carries, so over the size limit the signature is right
    // and the size alone is refused.
    Sign(r, "bot", c.Body);
    if (c.after_signing) c.after_signing(r);
    testing::Answer a = RunCoroutine(testing::Serve(std::bind_front(&Handler::Wrap, *handler), r));
    if (c.Error.empty()) {
      EXPECT_EQ(a.Code, 200);
      EXPECT_EQ(a.Principal, "bot");
      // The next handler must see the complete body although authentication has already read it,
      // up to the full 10 MiB.
      EXPECT_EQ(a.BodySeen, c.Body);
      continue;
    }
    EXPECT_EQ(a.Code, 401);
    EXPECT_EQ(a.Body, "Unauthorized\n");
    // Neither a challenge field nor a distinct body may hint at which step refused the request.
    EXPECT_FALSE(a.Header.Has("WWW-Authenticate"));
    EXPECT_FALSE(a.Passed);
    // The same request again, to read the cause.
    phttp::Request again = Request("/upload?b=2&a=1", c.Body);
    // Built with a fresh body, since the first pass may have read the old one. Add keeps repeated
    // fields, where Set would replace them.
    for (const auto& [name, value] : r.Header) again.Header.Add(name, value);
    // Some cases change the method or the query after signing, so these are copied too; otherwise
    // the second request would be valid.
    again.Method = r.Method;
    again.URL = r.URL;
    Result<Context> got = RunCoroutine(handler->AuthRequest(again));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.Error);
  }
}

// The handler keeps only its config and clock between requests, so the same signed request gets
// the same answer twice.
TEST(HMACHandler, ReplayWithinTheWindowPasses) {
  auto handler = Make(Config());
  for (int i = 0; i < 2; ++i) {
    phttp::Request r = Request("/", "");
    r.Header.Set("X-Timestamp", std::to_string(kNow));
    // Written out by hand: after "bot" comes the end of its line, then the empty line of signed
    // names, and the body adds nothing.
    r.Header.Set("Authorization", "HMAC bot:" + HexHMAC(kKey, "POST\n/\n1700000000\nbot\n\n"));
    EXPECT_EQ(RunCoroutine(testing::Serve(std::bind_front(&Handler::Wrap, *handler), r)).Code, 200);
  }
}

TEST(CanonicalData, Forms) {
  struct Case {
    const char* Name;
    std::string Target;
    std::vector<std::string> Headers;
    std::string Body;
    std::string Want;
  };
  // Want is literal text, so a change to the form, which would break existing clients, shows up
  // here even if Sign follows it.
  const Case cases[] = {
      {"no signed headers: an empty line, then the body", "/p", {}, "b", "POST\n/p\n7\nbot\n\nb"},
      {"query kept as received, path decoded", "/a%20b?z=%20&a=1", {}, "", "POST\n/a b?z=%20&a=1\n7\nbot\n\n"},
      {"empty path is /", "", {}, "", "POST\n/\n7\nbot\n\n"},
      {"a space in a name is kept and finds no field", "/", {"x-a", " X-B"}, "",
       "POST\n/\n7\nbot\nx-a, x-b\nx-a:1\n x-b:\n"},
      {"absent field is empty", "/", {"X-None"}, "", "POST\n/\n7\nbot\nx-none\nx-none:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    phttp::Request r = Request(c.Target.empty() ? "/" : c.Target, "");
    // The request is created with "/" and its path is then cleared, which tests the replacement of
    // an empty path in CanonicalData.
    if (c.Target.empty()) r.URL.Path.clear();
    r.Header.Set("X-A", " 1 ");
    // A second value of the same field is not signed: the expected line is "x-a:1", the first
    // value with its spaces trimmed.
    r.Header.Add("X-A", "second");
    r.Header.Set("X-B", "2");
    EXPECT_EQ(CanonicalData(r, "bot", "7", c.Headers, c.Body), c.Want);
  }
}

TEST(HMACHandler, NewHandler) {
  // A default config has no key, which is refused while building and not at the first request.
  auto empty = NewHandler(ServerConfig{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "hmac: shared key must not be empty");
  auto h = NewHandler(Config());
  ASSERT_TRUE(h.has_value());
  // Empty data still has a digest, and Key must agree with OpenSSL on it.
  EXPECT_EQ(*Key("k", ""), HexHMAC("k", ""));
  // The raw form has 32 bytes, half the length of the hexadecimal one.
  EXPECT_EQ(KeyBytes("k", "x")->size(), 32u);
}

}  // namespace
}  // namespace brinmor::auth::http::hmac
