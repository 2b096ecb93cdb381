/*
 * Supplies what part handlers share: the limits' configuration record, an in-memory reader, a
 * size-capped read and the content-type rule. A handler can decide with MatchesContentType whether
 * it wants a part, then drain the part's reader with ReadAtMost and judge by the size whether it
 * was too large. Apart from the position inside a reader and the static field table, nothing is
 * kept between calls.
 */
#include "mail/handler/message_handler.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "platform/base/format.h"

#include "platform/base/strings.h"

namespace brinmor::mail::handler {

namespace net = platform::net;

const platform::record::Record<Limits>& Limits::Fields() {
  static const auto fields =
      platform::record::Record<Limits>()
          .Field(BRINMOR_FIELD(MaxMessageBytes), "max-message-bytes")
          .Doc("largest message accepted, in bytes; 0 or less means no limit")
          .Field(BRINMOR_FIELD(MaxRecipients), "max-recipients")
          .Doc("most recipients accepted per message; 0 or less means no limit");
  return fields;
}

asio::awaitable<Result<size_t>> StringPartReader::Read(net::MutableBytes buf) {
  if (offset_ >= data_.size()) co_return net::ErrEOF;
  const size_t n = std::min(buf.size(), data_.size() - offset_);
  std::memcpy(buf.data(), data_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

asio::awaitable<Result<std::string>> ReadAtMost(PartReader& reader, int64_t max) {
  // The buffer grows with what arrives, never past max + 1 bytes.
  const size_t cap = max < 0 ? 0 : static_cast<size_t>(max) + 1;
  constexpr size_t kChunk = 64 * 1024;
  std::string out;
  while (out.size() < cap) {
    // With max 150000 the cap is 150001, so a source that fills each read is asked for 65536,
    // 65536 and 18929 bytes.
    const size_t want = std::min(kChunk, cap - out.size());
    const size_t at = out.size();
    // One chunk for a small part; past it, room for the whole cap at once (address space, not
    // pages, until written), so a large part never holds more while the buffer is copied.
    try {
      if (out.capacity() < at + want) out.reserve(at == 0 ? want : cap);
    } catch (const std::exception&) {
      co_return Errorf("cannot hold %d bytes of a part", cap);
    }
    out.resize(at + want);
    auto n = co_await reader.Read(net::MutableBytes(reinterpret_cast<uint8_t*>(out.data() + at), want));
    if (!n) {
      // Cuts off the space made for a read that brought nothing, so the end of the part returns
      // just the bytes received. Other errors discard them.
      out.resize(at);
      if (n.error().Is(net::ErrEOF)) break;
      co_return n.error();
    }
    // A short read is normal: the unused tail goes and the next read starts right behind the data.
    out.resize(at + *n);
  }
  co_return out;
}

namespace {

struct ExtensionTypes {
  std::string_view Extension;
  std::string_view Types[2];
};

constexpr ExtensionTypes kExtensionTypes[] = {
    {".zip", {"application/zip", "application/x-zip-compressed"}},
    {".gz", {"application/gzip", "application/x-gzip"}},
    {".xml", {"application/xml", "text/xml"}},
};

bool Holds(std::span<const std::string> types, std::string_view type) {
  return std::any_of(types.begin(), types.end(), [&](const std::string& t) { return EqualFold(t, type); });
}

// The text from the last "." after the last "/", dot included; empty when there is none.
std::string_view Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const size_t slash = name.rfind('/');
  // The dot belongs to a directory, as in "a.gz/report".
  if (slash != std::string_view::npos && slash > dot) return {};
  return name.substr(dot);
}

}  // namespace

bool MatchesContentType(std::span<const std::string> types, std::string_view content_type,
                        std::string_view file_name) {
  if (Holds(types, content_type)) return true;
  if (file_name.empty()) return false;
  const std::string_view ext = Extension(file_name);
  for (const auto& row : kExtensionTypes) {
    if (!EqualFold(row.Extension, ext)) continue;
    // The first row with this extension decides: "r.xml" matches a handler that lists only
    // "text/xml", since either type of the row will do.
    return std::any_of(std::begin(row.Types), std::end(row.Types),
                       [&](std::string_view t) { return Holds(types, t); });
  }
  return false;
}

}  // namespace brinmor::mail::handler
