#include "platform/http/wire.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>
#include <optional>
#include <variant>

#include "platform/base/defer.h"
#include "platform/base/format.h"

namespace brinmor::platform::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kReadSize = 16 * 1024;
// What a reader waiting between messages may keep of its own buffer.
constexpr size_t kIdleBuffer = 1024;

bool Overlaps(net::Bytes a, net::Bytes b) {
  return !a.empty() && !b.empty() && a.data() < b.data() + b.size() && b.data() < a.data() + a.size();
}

template <bool isRequest>
MessageHead HeadOf(bhttp::parser<isRequest, bhttp::buffer_body>& p) {
  MessageHead h;
  auto& m = p.get();
  if constexpr (isRequest) {
    h.Method = std::string(m.method_string());
    h.Target = std::string(m.target());
  } else {
    h.Status = static_cast<int>(m.result_int());
    h.Reason = std::string(m.reason());
  }
  h.Version = static_cast<int>(m.version());
  for (const auto& f : m) h.Header.AddRaw(CanonicalHeaderKey(f.name_string()), std::string(f.value()));
  if (auto cl = p.content_length()) h.ContentLength = static_cast<int64_t>(*cl);
  h.Chunked = p.chunked();
  h.KeepAlive = p.keep_alive();
  h.HasBody = !p.is_done();
  return h;
}

template <class Buffers>
void AppendBuffers(std::string& out, const Buffers& buffers) {
  for (auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
}

Error ParseFailure(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return Errorf("%w", ErrHeaderTooLarge);
  return Errorf("%w: %s", ErrMalformed, ec.message());
}

}  // namespace

struct Reader::Impl {
  explicit Impl(net::Conn* c) : Conn(c) {}

  // Charges each chunk's extensions against what is left of the header limit.
  struct ChunkHeaderCharge {
    Impl* impl;
    void operator()(uint64_t, beast::string_view extensions, boost::system::error_code& ec) {
      if (extensions.size() > impl->MetadataLeft) {
        ec = bhttp::error::header_limit;
        return;
      }
      impl->MetadataLeft -= extensions.size();
    }
  };

  net::Conn* Conn;
  beast::flat_buffer Buf;
  // Bytes just read into the thread's lent buffer that are not parsed yet; Save moves them into
  // buf before the reader's coroutine returns or suspends.
  net::Bytes Fresh;
  using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
  using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;
  // The parser of the current message, if any: one of the two at a time.
  std::variant<std::monostate, RequestParser, ResponseParser> Parser;
  RequestParser* request() { return std::get_if<RequestParser>(&Parser); }
  ResponseParser* response() { return std::get_if<ResponseParser>(&Parser); }
  const RequestParser* request() const { return std::get_if<RequestParser>(&Parser); }
  const ResponseParser* response() const { return std::get_if<ResponseParser>(&Parser); }
  // The header limit is one budget for the head, the chunk extensions and the trailer.
  size_t MetadataLeft = 0;
  ChunkHeaderCharge Charge{this};
  size_t HeadFields = 0;  // the trailer's fields follow these
  Error Failed;            // a limit the current message broke

  template <class Parser>
  void Prepare(Parser& p, uint32_t header_limit) {
    p.header_limit(header_limit);
    p.body_limit(boost::none);
    p.eager(false);
    p.on_chunk_header(Charge);
    MetadataLeft = header_limit;
    HeadFields = 0;
    Failed = Error();
  }

  // Charges the trailer of a finished message; false when it breaks the limit.
  template <class Parser>
  bool ChargeTrailer(Parser& p) {
    size_t i = 0, size = 0;
    for (const auto& f : p.get())
      if (i++ >= HeadFields) size += f.name_string().size() + f.value().size() + 4;
    if (size > MetadataLeft) {
      Failed = Error(ErrHeaderTooLarge);
      return false;
    }
    MetadataLeft -= size;
    return true;
  }

  // What the parser reads next: the buffered bytes, else the fresh ones.
  asio::const_buffer Input() const {
    if (Buf.size() > 0) return Buf.data();
    return asio::const_buffer(Fresh.data(), Fresh.size());
  }
  void Consume(size_t n) {
    if (Buf.size() > 0)
      Buf.consume(n);
    else
      Fresh = Fresh.subspan(n);
  }
  size_t Pending() const { return Buf.size() + Fresh.size(); }

  void Save() {
    if (Fresh.empty()) return;
    auto space = Buf.prepare(Fresh.size());
    std::memcpy(space.data(), Fresh.data(), Fresh.size());
    Buf.commit(Fresh.size());
    Fresh = {};
  }

  // Reads at least one more byte. With `lend`, into the thread's lent buffer (appended to buf
  // when buf holds bytes, so that they stay contiguous); else into buf.
  asio::awaitable<Status> ReadMore(bool lend) {
    Save();
    if (!lend) {
      auto space = Buf.prepare(kReadSize);
      auto n = co_await Conn->Read(net::MutableBytes(static_cast<uint8_t*>(space.data()), space.size()));
      if (!n) co_return n.error();
      Buf.commit(*n);
      co_return Ok();
    }
    net::MutableBytes lent = net::LentBuffer().first(kReadSize);
    auto n = co_await Conn->ReadWhenReady(lent);
    if (!n) co_return n.error();
    Fresh = net::Bytes(lent.data(), *n);
    if (Buf.size() > 0) Save();
    co_return Ok();
  }

  template <class Parser>
  asio::awaitable<Status> ParseHead(Parser& p, const std::function<void()>* first_byte) {
    Defer save([this] { Save(); });
    bool any = Pending() > 0;
    if (any && first_byte) (*first_byte)();
    for (;;) {
      if (Pending() > 0) {
        boost::system::error_code ec;
        size_t used = p.put(Input(), ec);
        Consume(used);
        MetadataLeft -= std::min(MetadataLeft, used);
        if (p.is_header_done()) {
          HeadFields = static_cast<size_t>(std::distance(p.get().begin(), p.get().end()));
          co_return Ok();
        }
        if (ec && ec != bhttp::error::need_more) co_return ParseFailure(ec);
      }
      Status st = co_await ReadMore(true);
      if (!st) {
        if (st.error().Is(net::ErrEOF)) co_return any ? Error(net::ErrUnexpectedEOF) : Error(net::ErrEOF);
        co_return st.error();
      }
      if (!any) {
        any = true;
        if (first_byte) (*first_byte)();
      }
    }
  }

  template <class Parser>
  asio::awaitable<Result<size_t>> Body(Parser& p, net::MutableBytes out) {
    Defer save([this] { Save(); });
    // Bytes are parsed out of the lent buffer into out, unless out is that buffer.
    const bool lend = !Overlaps(out, net::LentBuffer());
    for (;;) {
      if (Failed) co_return Failed;
      if (p.is_done()) co_return Error(net::ErrEOF);
      auto& body = p.get().body();
      body.data = out.data();
      body.size = out.size();
      if (Pending() > 0) {
        boost::system::error_code ec;
        size_t used = p.put(Input(), ec);
        Consume(used);
        size_t produced = out.size() - body.size;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && ec != bhttp::error::need_more) co_return ParseFailure(ec);
        if (p.is_done() && p.chunked() && !ChargeTrailer(p)) co_return Failed;
        if (produced > 0) co_return produced;
        if (p.is_done()) co_return Error(net::ErrEOF);
        if (used > 0) continue;
        // Nothing taken: the parser waits for the end of a chunk line or of the trailer, all
        // of it buffered, and the header limit bounds them.
        if (Pending() > MetadataLeft) {
          Failed = Error(ErrHeaderTooLarge);
          co_return Failed;
        }
      }
      Status st = co_await ReadMore(lend);
      if (!st) {
        if (!st.error().Is(net::ErrEOF)) co_return st.error();
        // A body that runs to the end of the connection ends here; any other is cut short.
        boost::system::error_code ec;
        p.put_eof(ec);
        if (!ec && p.is_done()) co_return Error(net::ErrEOF);
        co_return Error(net::ErrUnexpectedEOF);
      }
    }
  }
};

Reader::Reader(net::Conn* conn) : impl_(std::make_unique<Impl>(conn)) {}
Reader::~Reader() = default;

asio::awaitable<Result<MessageHead>> Reader::ReadRequestHead(uint32_t header_limit,
                                                             const std::function<void()>* first_byte) {
  auto& p = impl_->Parser.emplace<Impl::RequestParser>();
  impl_->Prepare(p, header_limit);
  BRINMOR_CO_TRY(co_await impl_->ParseHead(p, first_byte));
  co_return HeadOf(p);
}

asio::awaitable<Result<MessageHead>> Reader::ReadResponseHead(uint32_t header_limit, bool head_request) {
  auto& p = impl_->Parser.emplace<Impl::ResponseParser>();
  impl_->Prepare(p, header_limit);
  if (head_request) p.skip(true);
  BRINMOR_CO_TRY(co_await impl_->ParseHead(p, nullptr));
  co_return HeadOf(p);
}

asio::awaitable<Result<size_t>> Reader::ReadBody(net::MutableBytes out) {
  if (out.empty()) co_return size_t{0};
  if (auto* p = impl_->request()) co_return co_await impl_->Body(*p, out);
  if (auto* p = impl_->response()) co_return co_await impl_->Body(*p, out);
  co_return Error(net::ErrEOF);
}

bool Reader::BodyDone() const {
  if (const auto* p = impl_->request()) return p->is_done();
  if (const auto* p = impl_->response()) return p->is_done();
  return true;
}

std::optional<uint64_t> Reader::BodyRemaining() const {
  boost::optional<uint64_t> left;
  if (const auto* p = impl_->request(); p && !p->chunked()) left = p->content_length_remaining();
  if (const auto* p = impl_->response(); p && !p->chunked()) left = p->content_length_remaining();
  if (!left) return std::nullopt;
  return *left;
}

asio::awaitable<Status> Reader::Fill() {
  Impl& m = *impl_;
  // Waiting for the next message: what the last one held goes back first.
  if ((m.request() && m.request()->is_done()) || (m.response() && m.response()->is_done()))
    m.Parser.emplace<std::monostate>();
  if (m.Buf.size() == 0 && m.Buf.capacity() > kIdleBuffer) m.Buf.shrink_to_fit();
  m.Save();
  // The read itself, not ReadMore: a waiting reader holds one coroutine frame fewer.
  net::MutableBytes lent = net::LentBuffer().first(kReadSize);
  auto n = co_await m.Conn->ReadWhenReady(lent);
  if (!n) co_return n.error();
  m.Fresh = net::Bytes(lent.data(), *n);
  m.Save();
  co_return Ok();
}

size_t Reader::Buffered() const { return impl_->Buf.size(); }

std::string Reader::TakeBuffered() {
  auto data = impl_->Buf.data();
  std::string out(static_cast<const char*>(data.data()), data.size());
  impl_->Buf.consume(data.size());
  return out;
}

namespace {

// The header lines as the serializer writes them, without building a message first; then a Date
// line when date is not empty.
void AppendFields(std::string& out, const Header& header, std::string_view date = {}) {
  for (const auto& [name, value] : header) {
    // A field whose name or value could end its line or the head is not written at all: its
    // sender would otherwise choose the lines that follow.
    if (!ValidHeaderName(name) || !ValidHeaderValue(value)) continue;
    out += name;
    out += ": ";
    // Blanks and tabs at either end go.
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::string_view v = value;
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    out += v;
    out += "\r\n";
  }
  if (!date.empty()) {
    out += "Date: ";
    out += date;
    out += "\r\n";
  }
  out += "\r\n";
}

size_t FieldsSize(const Header& header) {
  size_t n = 2;
  for (const auto& [name, value] : header) n += name.size() + value.size() + 4;
  return n;
}

}  // namespace

std::string SerializeResponseHead(int status, const Header& header, int version) {
  std::string out;
  AppendResponseHead(out, status, header, version, {});
  return out;
}

void AppendResponseHead(std::string& out, int status, const Header& header, int version, std::string_view date) {
  std::string_view text = StatusText(status);
  std::string unknown;
  if (text.empty()) {
    unknown = Sprintf("status code %d", status);
    text = unknown;
  }
  out.reserve(out.size() + 16 + text.size() + FieldsSize(header) + (date.empty() ? 0 : date.size() + 8));
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char code[4] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                  static_cast<char>('0' + status % 10), ' '};
  out.append(code, 4);
  out += text;
  out += "\r\n";
  AppendFields(out, header, date);
}

std::string SerializeRequestHead(std::string_view method, std::string_view target, const Header& header) {
  std::string out;
  out.reserve(method.size() + target.size() + 12 + FieldsSize(header));
  out += method;
  if (!target.empty()) {
    out += ' ';
    out += target;
  }
  out += " HTTP/1.1\r\n";
  AppendFields(out, header);
  return out;
}

void AppendChunk(std::string& out, net::Bytes data) {
  if (data.empty()) return;
  AppendBuffers(out, bhttp::make_chunk(asio::const_buffer(data.data(), data.size())));
}

void AppendLastChunk(std::string& out) { AppendBuffers(out, bhttp::make_chunk_last()); }

void AppendChunkHeader(std::string& out, size_t size) { AppendBuffers(out, bhttp::chunk_header(size)); }

}  // namespace brinmor::platform::http::internal
