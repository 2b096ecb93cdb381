#include "tunnel/routing/client_hello.h"

#include <optional>
#include <string_view>

namespace brinmor::tunnel::routing {

namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kHandshakeClientHello = 1;
constexpr uint16_t kExtensionServerName = 0;
constexpr uint8_t kNameTypeHostName = 0;
constexpr size_t kMaxHostName = 255;

// A bounds-checked cursor over bytes: every read past the end fails instead of reading on.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  bool Skip(size_t n) {
    if (n > data_.size()) return false;
    data_ = data_.subspan(n);
    return true;
  }
  std::optional<uint32_t> Uint(size_t bytes) {
    if (bytes > data_.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | data_[i];
    data_ = data_.subspan(bytes);
    return v;
  }
  // A block whose length prefix takes `len_bytes` bytes.
  std::optional<Reader> Block(size_t len_bytes) {
    auto n = Uint(len_bytes);
    if (!n || *n > data_.size()) return std::nullopt;
    Reader r(data_.first(*n));
    data_ = data_.subspan(*n);
    return r;
  }
  bool Empty() const { return data_.empty(); }
  std::span<const uint8_t> Rest() const { return data_; }

 private:
  std::span<const uint8_t> data_;
};

// A host name as a client may send it: printable ASCII without spaces.
bool PlausibleHostName(std::span<const uint8_t> name) {
  if (name.empty() || name.size() > kMaxHostName) return false;
  for (uint8_t c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string ServerNameExtension(Reader ext) {
  auto list = ext.Block(2);
  if (!list) return {};
  while (!list->Empty()) {
    auto type = list->Uint(1);
    auto name = list->Block(2);
    if (!type || !name) return {};
    if (*type != kNameTypeHostName) continue;
    auto bytes = name->Rest();
    if (!PlausibleHostName(bytes)) return {};
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return {};
}

}  // namespace

size_t HandshakeRecordSize(std::span<const uint8_t> head) {
  if (head.size() < 5 || head[0] != kRecordHandshake) return 0;
  return 5 + ((size_t{head[3]} << 8) | head[4]);
}

std::string ClientHelloServerName(std::span<const uint8_t> record) {
  Reader r(record);
  auto content_type = r.Uint(1);
  if (!content_type || *content_type != kRecordHandshake || !r.Skip(2)) return {};
  auto body = r.Block(2);
  if (!body) return {};
  auto msg_type = body->Uint(1);
  if (!msg_type || *msg_type != kHandshakeClientHello) return {};
  // A ClientHello split over several records carries its name past this record: not read.
  auto hello = body->Block(3);
  if (!hello) return {};
  // Legacy version and random.
  if (!hello->Skip(2 + 32)) return {};
  if (!hello->Block(1) /* session id */ || !hello->Block(2) /* cipher suites */ ||
      !hello->Block(1) /* compression methods */)
    return {};
  if (hello->Empty()) return {};  // no extensions at all
  auto extensions = hello->Block(2);
  if (!extensions) return {};
  while (!extensions->Empty()) {
    auto type = extensions->Uint(2);
    auto data = extensions->Block(2);
    if (!type || !data) return {};
    if (*type == kExtensionServerName) return ServerNameExtension(*data);
  }
  return {};
}

}  // namespace brinmor::tunnel::routing
