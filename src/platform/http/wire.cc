#include "platform/http/wire.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <optional>

#include "platform/base/format.h"

namespace brinmor::platform::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kReadSize = 16 * 1024;

template <bool isRequest>
MessageHead HeadOf(bhttp::parser<isRequest, bhttp::buffer_body>& p) {
  MessageHead h;
  auto& m = p.get();
  if constexpr (isRequest) {
    h.method = std::string(m.method_string());
    h.target = std::string(m.target());
  } else {
    h.status = static_cast<int>(m.result_int());
    h.reason = std::string(m.reason());
  }
  h.version = static_cast<int>(m.version());
  for (const auto& f : m) h.header.AddRaw(CanonicalHeaderKey(f.name_string()), std::string(f.value()));
  if (auto cl = p.content_length()) h.content_length = static_cast<int64_t>(*cl);
  h.chunked = p.chunked();
  h.keep_alive = p.keep_alive();
  h.has_body = !p.is_done();
  return h;
}

std::string SanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

template <bool isRequest>
void AddFields(bhttp::message<isRequest, bhttp::empty_body>& m, const Header& header) {
  for (const auto& [name, value] : header) {
    if (!ValidHeaderName(name)) continue;  // never lets a bad name split the header
    m.insert(name, SanitizeValue(value));
  }
}

template <bool isRequest>
std::string SerializeHead(bhttp::message<isRequest, bhttp::empty_body>& m) {
  bhttp::serializer<isRequest, bhttp::empty_body> sr{m};
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!sr.is_header_done() && !ec) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  return out;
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
  explicit Impl(net::Conn* c) : conn(c) {}

  net::Conn* conn;
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> request;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> response;

  // Reads at least one more byte into buf.
  asio::awaitable<Status> ReadMore() {
    auto space = buf.prepare(kReadSize);
    auto n = co_await conn->Read(net::MutableBytes(static_cast<uint8_t*>(space.data()), space.size()));
    if (!n) co_return n.error();
    buf.commit(*n);
    co_return Ok();
  }

  template <class Parser>
  asio::awaitable<Status> ParseHead(Parser& p, std::function<void()> first_byte) {
    bool any = buf.size() > 0;
    if (any && first_byte) first_byte();
    for (;;) {
      if (buf.size() > 0) {
        boost::system::error_code ec;
        size_t used = p.put(buf.data(), ec);
        buf.consume(used);
        if (p.is_header_done()) co_return Ok();
        if (ec && ec != bhttp::error::need_more) co_return ParseFailure(ec);
      }
      Status st = co_await ReadMore();
      if (!st) {
        if (st.error().Is(net::ErrEOF)) co_return any ? Error(ErrUnexpectedEOF) : Error(net::ErrEOF);
        co_return st.error();
      }
      if (!any) {
        any = true;
        if (first_byte) first_byte();
      }
    }
  }

  template <class Parser>
  asio::awaitable<Result<size_t>> Body(Parser& p, net::MutableBytes out) {
    for (;;) {
      if (p.is_done()) co_return Error(net::ErrEOF);
      auto& body = p.get().body();
      body.data = out.data();
      body.size = out.size();
      if (buf.size() > 0) {
        boost::system::error_code ec;
        size_t used = p.put(buf.data(), ec);
        buf.consume(used);
        size_t produced = out.size() - body.size;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && ec != bhttp::error::need_more) co_return ParseFailure(ec);
        if (produced > 0) co_return produced;
        if (p.is_done()) co_return Error(net::ErrEOF);
        if (used > 0) continue;
      }
      Status st = co_await ReadMore();
      if (!st) {
        if (!st.error().Is(net::ErrEOF)) co_return st.error();
        // A body that runs to the end of the connection ends here; any other is cut short.
        boost::system::error_code ec;
        p.put_eof(ec);
        if (!ec && p.is_done()) co_return Error(net::ErrEOF);
        co_return Error(ErrUnexpectedEOF);
      }
    }
  }
};

Reader::Reader(net::Conn* conn) : impl_(std::make_unique<Impl>(conn)) {}
Reader::~Reader() = default;

asio::awaitable<Result<MessageHead>> Reader::ReadRequestHead(uint32_t header_limit, std::function<void()> first_byte) {
  impl_->response.reset();
  auto& p = impl_->request.emplace();
  p.header_limit(header_limit);
  p.body_limit(boost::none);
  p.eager(false);
  BRINMOR_CO_TRY(co_await impl_->ParseHead(p, std::move(first_byte)));
  co_return HeadOf(p);
}

asio::awaitable<Result<MessageHead>> Reader::ReadResponseHead(uint32_t header_limit, bool head_request) {
  impl_->request.reset();
  auto& p = impl_->response.emplace();
  p.header_limit(header_limit);
  p.body_limit(boost::none);
  p.eager(false);
  if (head_request) p.skip(true);
  BRINMOR_CO_TRY(co_await impl_->ParseHead(p, nullptr));
  co_return HeadOf(p);
}

asio::awaitable<Result<size_t>> Reader::ReadBody(net::MutableBytes out) {
  if (out.empty()) co_return size_t{0};
  if (impl_->request) co_return co_await impl_->Body(*impl_->request, out);
  if (impl_->response) co_return co_await impl_->Body(*impl_->response, out);
  co_return Error(net::ErrEOF);
}

bool Reader::BodyDone() const {
  if (impl_->request) return impl_->request->is_done();
  if (impl_->response) return impl_->response->is_done();
  return true;
}

asio::awaitable<Status> Reader::Fill() { co_return co_await impl_->ReadMore(); }

size_t Reader::Buffered() const { return impl_->buf.size(); }

std::string Reader::TakeBuffered() {
  auto data = impl_->buf.data();
  std::string out(static_cast<const char*>(data.data()), data.size());
  impl_->buf.consume(data.size());
  return out;
}

std::string SerializeResponseHead(int status, const Header& header, int version) {
  bhttp::response<bhttp::empty_body> m;
  m.version(version);
  m.result(static_cast<unsigned>(status));
  std::string_view text = StatusText(status);
  m.reason(text.empty() ? Sprintf("status code %d", status) : std::string(text));
  AddFields(m, header);
  return SerializeHead(m);
}

std::string SerializeRequestHead(std::string_view method, std::string_view target, const Header& header) {
  bhttp::request<bhttp::empty_body> m;
  m.version(11);
  m.method_string(method);
  m.target(target);
  AddFields(m, header);
  return SerializeHead(m);
}

void AppendChunk(std::string& out, net::Bytes data) {
  if (data.empty()) return;
  AppendBuffers(out, bhttp::make_chunk(asio::const_buffer(data.data(), data.size())));
}

void AppendLastChunk(std::string& out) { AppendBuffers(out, bhttp::make_chunk_last()); }

void AppendChunkHeader(std::string& out, size_t size) { AppendBuffers(out, bhttp::chunk_header(size)); }

}  // namespace brinmor::platform::http::internal
