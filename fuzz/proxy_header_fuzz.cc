// The PROXY header as a listener reads it from a connection's first bytes.
//
// Properties: a parsed header formats, and its bytes parse back to the same header and exactly
// their own length; TLV bytes that split write back to the same bytes; the connection wrapper
// hands out exactly the bytes after the header, however the input is split.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/proxyproto/conn.h"
#include "platform/proxyproto/header.h"

namespace brinmor::fuzz {
namespace {

namespace proxyproto = platform::proxyproto;
namespace net = platform::net;

void CheckFormatRoundTrip(const proxyproto::Parsed& parsed, size_t input_size) {
  BRINMOR_FUZZ_CHECK(parsed.Size > 0 && parsed.Size <= input_size);
  BRINMOR_FUZZ_CHECK(parsed.Size <= proxyproto::kMaxV2Length);
  Result<std::vector<uint8_t>> bytes = parsed.Header.Format();
  BRINMOR_FUZZ_CHECK(bytes.has_value());
  Result<proxyproto::Parsed> again = proxyproto::Parse(*bytes);
  BRINMOR_FUZZ_CHECK(again.has_value());
  BRINMOR_FUZZ_CHECK(again->Size == bytes->size());
  BRINMOR_FUZZ_CHECK(again->Header == parsed.Header);
  // The SSL TLV, when there is one, decodes or fails the same way twice.
  Result<std::optional<proxyproto::SSLInfo>> ssl = parsed.Header.SSL();
  if (ssl.has_value() && ssl->has_value()) {
    Result<std::vector<uint8_t>> encoded = (*ssl)->Encode();
    BRINMOR_FUZZ_CHECK(encoded.has_value());
    Result<proxyproto::SSLInfo> decoded = proxyproto::SSLInfo::Decode(*encoded);
    BRINMOR_FUZZ_CHECK(decoded.has_value() && *decoded == **ssl);
  }
}

void CheckTLVRoundTrip(net::Bytes data) {
  Result<std::vector<proxyproto::TLV>> tlvs = proxyproto::ParseTLVs(data);
  if (!tlvs) return;
  std::vector<uint8_t> out;
  BRINMOR_FUZZ_CHECK(proxyproto::AppendTLVs(out, *tlvs).has_value());
  BRINMOR_FUZZ_CHECK(std::equal(out.begin(), out.end(), data.begin(), data.end()));
}

// Reads the wrapped connection to its end; `expected` is what must come out, or null when the
// read must fail before the end (a malformed header).
asio::awaitable<void> ReadWrapped(net::ConnPtr conn, const std::vector<uint8_t>* expected) {
  proxyproto::Options options;
  options.Policy = proxyproto::Policy::kOptional;
  options.HeaderTimeout = {};
  net::ConnPtr wrapped = proxyproto::NewConn(conn, options);
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(4096);
  Error end;
  for (;;) {
    Result<size_t> n = co_await wrapped->Read(buf);
    if (!n) {
      end = n.error();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  if (expected == nullptr) {
    BRINMOR_FUZZ_CHECK(!end.Is(net::ErrEOF));
  } else {
    BRINMOR_FUZZ_CHECK(end.Is(net::ErrEOF));
    BRINMOR_FUZZ_CHECK(got == *expected);
  }
  wrapped->Close();
}

}  // namespace
}  // namespace brinmor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brinmor;
  using namespace brinmor::fuzz;
  if (size > proxyproto::kMaxV2Length + 64) return -1;
  Input in(data, size);
  size_t piece = PieceSize(in.Byte());
  net::Bytes bytes = in.Rest();

  Result<proxyproto::Parsed> parsed = proxyproto::Parse(bytes);
  if (parsed) CheckFormatRoundTrip(*parsed, bytes.size());
  CheckTLVRoundTrip(bytes);

  // What the wrapper must hand out: everything after a header, everything when there is none.
  std::vector<uint8_t> after;
  const std::vector<uint8_t>* expected = nullptr;
  if (parsed) {
    after.assign(bytes.begin() + parsed->Size, bytes.end());
    expected = &after;
  } else if (parsed.error().Is(proxyproto::ErrNotProxyHeader)) {
    after.assign(bytes.begin(), bytes.end());
    expected = &after;
  } else if (parsed.error().Is(proxyproto::ErrNeedMore)) {
    return 0;  // a header cut short by the end: either way of failing is fine
  }
  ServeBytes(bytes, piece, [expected](net::ConnPtr conn) { return ReadWrapped(conn, expected); });
  return 0;
}
