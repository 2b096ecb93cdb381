#pragma once

// Hand-made ClientHello records for the tests: sizes and fields exactly as a test needs them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brinmor::tunnel::routing::testing {

struct HelloOptions {
  std::optional<std::string> ServerName;  // none: no server name extension
  uint8_t NameType = 0;                   // 0 is a host name
  size_t TotalSize = 0;                   // the whole record, header included; 0: as small as it comes
  bool NameAfterOtherExtension = false;  // an ALPN extension comes before the server name
};

inline void Put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

inline std::vector<uint8_t> Extension(uint16_t type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  Put16(out, type);
  Put16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// One TLS record holding a ClientHello.
inline std::vector<uint8_t> ClientHelloRecord(const HelloOptions& o) {
  std::vector<uint8_t> exts;
  if (o.NameAfterOtherExtension) {
    auto alpn = Extension(16, {0, 3, 2, 'h', '2'});
    exts.insert(exts.end(), alpn.begin(), alpn.end());
  }
  if (o.ServerName) {
    std::vector<uint8_t> list;
    Put16(list, o.ServerName->size() + 3);
    list.push_back(o.NameType);
    Put16(list, o.ServerName->size());
    list.insert(list.end(), o.ServerName->begin(), o.ServerName->end());
    auto sni = Extension(0, list);
    exts.insert(exts.end(), sni.begin(), sni.end());
  }
  auto build = [&](const std::vector<uint8_t>& extensions) {
    std::vector<uint8_t> hello = {3, 3};
    hello.insert(hello.end(), 32, 7);       // random
    hello.push_back(0);                     // session id
    hello.insert(hello.end(), {0, 2, 0x13, 0x01});  // one cipher suite
    hello.insert(hello.end(), {1, 0});      // null compression
    Put16(hello, extensions.size());
    hello.insert(hello.end(), extensions.begin(), extensions.end());
    std::vector<uint8_t> body = {1, static_cast<uint8_t>(hello.size() >> 16), static_cast<uint8_t>(hello.size() >> 8),
                                 static_cast<uint8_t>(hello.size())};
    body.insert(body.end(), hello.begin(), hello.end());
    std::vector<uint8_t> record = {22, 3, 1};
    Put16(record, body.size());
    record.insert(record.end(), body.begin(), body.end());
    return record;
  };
  auto record = build(exts);
  if (o.TotalSize > record.size()) {
    // A padding extension (type 21) fills the record up to the size asked for.
    size_t pad = o.TotalSize - record.size() - 4;
    auto padding = Extension(21, std::vector<uint8_t>(pad, 0));
    exts.insert(exts.end(), padding.begin(), padding.end());
    record = build(exts);
  }
  return record;
}

inline std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace brinmor::tunnel::routing::testing
