// What routing reads from a public connection's first bytes without consuming them: the server
// name of a TLS ClientHello, and the host of a plain HTTP request.
//
// Properties: a record size is the header's length field plus five; a server name is printable
// ASCII of at most 255 bytes found in the record; a host is one line, trimmed when it comes
// from a Host line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "harness.h"
#include "tunnel/routing/client_hello.h"
#include "tunnel/routing/http_host.h"

namespace {

void CheckServerName(std::span<const uint8_t> record) {
  std::string name = brinmor::tunnel::routing::ClientHelloServerName(record);
  if (name.empty()) return;
  BRINMOR_FUZZ_CHECK(name.size() <= 255);
  BRINMOR_FUZZ_CHECK(std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; }));
  BRINMOR_FUZZ_CHECK(std::search(record.begin(), record.end(), name.begin(), name.end()) != record.end());
}

// A host never spans lines; one from a Host line is trimmed (one from an absolute target is
// the target's authority as written).
void CheckHost(const std::string& host, bool trimmed) {
  BRINMOR_FUZZ_CHECK(host.find('\n') == std::string::npos);
  if (host.empty() || !trimmed) return;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  BRINMOR_FUZZ_CHECK(!blank(host.front()) && !blank(host.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brinmor::tunnel::routing;
  // Routing peeks at most this much; nothing beyond it is ever parsed.
  if (size > kPeekSize) return -1;
  std::span<const uint8_t> bytes(data, size);

  size_t record = HandshakeRecordSize(bytes);
  if (record != 0) {
    BRINMOR_FUZZ_CHECK(size >= 5 && record == 5 + (size_t{data[3]} << 8 | data[4]));
    if (record <= size) CheckServerName(bytes.first(record));
  }
  // The parser must also stay within a record that is cut short or that runs on.
  CheckServerName(bytes);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckHost(HTTPHostFromBytes(text), true);
  size_t head_end = text.find("\r\n\r\n");
  CheckHost(HTTPHostFromHead(head_end == std::string_view::npos ? text : text.substr(0, head_end + 4)), false);
  return 0;
}
