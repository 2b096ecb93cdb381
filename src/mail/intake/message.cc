/*
 * Turns a spooled mail message into calls on the handlers it is given. DispatchSpooled parses the
 * file with GMime, fills in the subject and passes each top-level part, or the sole body, to
 * DispatchPart, which picks the first handler that matches, sets up a decoding stream and runs the
 * handler's coroutine to completion. The work stays on the calling thread, one part after the
 * other, and a message whose content type cannot be parsed is refused before a handler runs.
 * CountNestedBodies stands apart and scans raw text without the parser.
 */
#include "mail/intake/message.h"

#include <gmime/gmime.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "mail/intake/server.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::mail::intake {

namespace net = platform::net;

namespace {

void InitMime() {
  // GMime must be initialised before its first use, and callers may be on several threads; the
  // flag makes it one call. DecodeSubject and DispatchSpooled both start here, and the helpers
  // below rely on that.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Drops a GObject reference on every way out.
struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
// Holds one owned reference. A pointer that GMime only lends must be referenced before it goes in
// here, or it would be released once too often.
template <class T>
using Ref = std::unique_ptr<T, Unref>;

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !std::strchr("()<>@,;:\\\"/[]?=", c);
}

// The lower-case "type/subtype" before the parameters, when it is one.
std::optional<std::string> MediaType(std::string_view header) {
  std::string_view v = TrimSpace(header.substr(0, header.find(';')));
  const size_t slash = v.find('/');
  // Both sides of the slash need text. A second slash fails below, as it is no token character, so
  // "Text/HTML; charset=utf-8" gives "text/html" and "a/b/c" nothing.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == v.size()) return std::nullopt;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != slash && !IsTokenChar(v[i])) return std::nullopt;
  }
  return ToLower(v);
}

std::string Header(GMimeObject* obj, const char* name) {
  const char* v = g_mime_object_get_header(obj, name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

// The "filename" parameter of the part's Content-Disposition, as it stands.
std::string FileName(GMimeObject* obj) {
  GMimeContentDisposition* disp = g_mime_object_get_content_disposition(obj);
  if (!disp) return {};
  const char* name = g_mime_content_disposition_get_parameter(disp, "filename");
  return name ? std::string(name) : std::string();
}

// A part's content through its transfer decoder, read on the calling thread.
class StreamReader final : public handler::PartReader {
 public:
  explicit StreamReader(GMimeStream* stream) : stream_(stream) {}
  asio::awaitable<Result<size_t>> Read(net::MutableBytes buf) override {
    // An empty buffer can take nothing, and that must not run through the tries below and pass for
    // the end of the part.
    if (buf.empty()) co_return size_t{0};
    // A filter may yield nothing for a read that only fed its state; a few more reads settle it.
    for (int tries = 0; tries < 1024; ++tries) {
      // A bounded stream fails a read at its end rather than returning nothing.
      if (g_mime_stream_eos(stream_)) co_return net::ErrEOF;
      const ssize_t n = g_mime_stream_read(stream_, reinterpret_cast<char*>(buf.data()), buf.size());
      if (n > 0) co_return static_cast<size_t>(n);
      if (n < 0) {
        if (g_mime_stream_eos(stream_)) co_return net::ErrEOF;
        co_return Error("failed to read message part");
      }
    }
    co_return net::ErrEOF;
  }

 private:
  GMimeStream* stream_;
};

// The part's encoded content from its start: the parsed content of a leaf part, else the
// serialised body of a nested multipart or message.
Ref<GMimeStream> EncodedContent(GMimeObject* obj) {
  if (GMIME_IS_PART(obj)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
    if (content) {
      GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
      if (raw) {
        // The wrapper keeps its own reference, so one is added for the Ref. The rewind matters
        // because the stream may stand anywhere by now.
        g_object_ref(raw);
        g_mime_stream_reset(raw);
        return Ref<GMimeStream>(raw);
      }
    }
    return Ref<GMimeStream>(g_mime_stream_mem_new());
  }
  Ref<GMimeStream> mem(g_mime_stream_mem_new());
  // Written back with the line ends of mail, as it came in.
  std::unique_ptr<GMimeFormatOptions, void (*)(GMimeFormatOptions*)> format(g_mime_format_options_new(),
                                                                             g_mime_format_options_free);
  g_mime_format_options_set_newline_format(format.get(), GMIME_NEWLINE_FORMAT_DOS);
  g_mime_object_write_content_to_stream(obj, format.get(), mem.get());
  // Writing left the position at the end, where a read would find nothing.
  g_mime_stream_reset(mem.get());
  return mem;
}

// The content through the decoder its Content-Transfer-Encoding names; other values pass it as is.
Ref<GMimeStream> DecodedContent(GMimeObject* obj) {
  Ref<GMimeStream> encoded = EncodedContent(obj);
  const std::string cte = ToLower(Header(obj, "Content-Transfer-Encoding"));
  GMimeContentEncoding enc = GMIME_CONTENT_ENCODING_DEFAULT;
  if (cte == "base64") enc = GMIME_CONTENT_ENCODING_BASE64;
  if (cte == "quoted-printable") enc = GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  if (enc == GMIME_CONTENT_ENCODING_DEFAULT) return encoded;
  Ref<GMimeStream> filtered(g_mime_stream_filter_new(encoded.get()));
  Ref<GMimeFilter> decoder(g_mime_filter_basic_new(enc, FALSE));
  // The filter stream holds references to its source and its filters, so the Refs here can let go
  // when the function returns.
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
  return filtered;
}

// Runs one handler's coroutine to its end on a loop of this thread.
Status RunHandler(Context ctx, handler::MessageHandler& h, handler::Envelope envelope, std::string content_type,
                  std::string file_name, handler::PartReader& reader) {
  // A private loop turns the coroutine into a blocking call, so the references to the handler and
  // the reader stay valid for as long as it runs.
  asio::io_context loop(1);
  std::optional<Status> out;
  asio::co_spawn(loop, h.Handle(std::move(ctx), std::move(envelope), std::move(content_type), std::move(file_name), reader),
                 [&out](std::exception_ptr e, Status st) {
                   if (e) {
                     out = Error("mail handler failed");
                   } else {
                     out = std::move(st);
                   }
                 });
  loop.run();
  if (!out) return Error("mail handler did not finish");
  return *out;
}

Status DispatchPart(Context ctx, const handler::Envelope& envelope, std::span<const handler::MessageHandlerPtr> handlers,
                    const std::string& content_type, const std::string& file_name, GMimeObject* obj) {
  // The order of the handlers counts: the first match gets the part alone and its Status is the
  // result. A part that no handler wants is skipped and counts as success.
  for (const auto& h : handlers) {
    if (!h->Matches(content_type, file_name)) continue;
    Ref<GMimeStream> stream = DecodedContent(obj);
    StreamReader reader(stream.get());
    return RunHandler(ctx, *h, envelope, content_type, file_name, reader);
  }
  return Ok();
}

// The raw header text, unfolded.
std::string RawHeader(GMimeObject* obj, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  GMimeHeader* header = list ? g_mime_header_list_get_header(list, name) : nullptr;
  const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
  if (!raw) return {};
  std::string out;
  // Only the line ends go; the white space that opens a continuation stays, so "Hello\r\n World"
  // becomes "Hello World". Encoded words are left alone because DecodeSubject checks their
  // character sets first.
  for (const char* p = raw; *p; ++p) {
    if (*p != '\r' && *p != '\n') out.push_back(*p);
  }
  return std::string(TrimSpace(out));
}

}  // namespace

std::string DecodeSubject(std::string_view raw) {
  // Every encoded word must name a character set the decoder is trusted with.
  for (size_t at = raw.find("=?"); at != std::string_view::npos; at = raw.find("=?", at + 2)) {
    const size_t q = raw.find('?', at + 2);
    if (q == std::string_view::npos) break;
    const size_t end = raw.find("?=", q + 1);
    if (end == std::string_view::npos) break;
    std::string_view charset = raw.substr(at + 2, q - at - 2);
    // A language tag may follow the character set, as in "=?UTF-8*en?Q?a?=", which is checked as
    // "UTF-8".
    charset = charset.substr(0, charset.find('*'));
    // Only a well-formed word counts: "=?charset?B|Q?text?=".
    const bool word = q + 2 < raw.size() && raw[q + 2] == '?' && std::strchr("BbQq", raw[q + 1]) != nullptr;
    if (!word) continue;
    if (!EqualFold(charset, "utf-8") && !EqualFold(charset, "us-ascii") && !EqualFold(charset, "iso-8859-1")) {
      // One word in another character set leaves the whole subject undecoded, the other words
      // included.
      return std::string(raw);
    }
  }
  InitMime();
  const std::string text(raw);
  char* decoded = g_mime_utils_header_decode_text(nullptr, text.c_str());
  if (!decoded) return text;
  std::string out(decoded);
  g_free(decoded);
  return out;
}

int CountNestedBodies(std::string_view message) {
  int count = 0;
  size_t at = 0;
  // Goes line by line over the whole text without telling headers from bodies, so a body line that
  // looks like such a header is counted too.
  while (at < message.size()) {
    size_t eol = message.find('\n', at);
    if (eol == std::string_view::npos) eol = message.size();
    std::string_view line = message.substr(at, eol - at);
    at = eol + 1;
    constexpr std::string_view kName = "content-type";
    if (line.size() < kName.size() || !EqualFold(line.substr(0, kName.size()), kName)) continue;
    std::string value(TrimSpace(line.substr(kName.size())));
    if (value.empty() || value[0] != ':') continue;
    value.erase(0, 1);
    // Folded: the value goes on over the lines that begin with white space.
    while (value.find_first_not_of(" \t\r") == std::string::npos && at < message.size() &&
           (message[at] == ' ' || message[at] == '\t')) {
      // Lines are taken only until some text shows up, as the start of the value is enough.
      // "Content-Type:" followed by " multipart/mixed" counts once.
      size_t next = message.find('\n', at);
      if (next == std::string_view::npos) next = message.size();
      value.append(message.substr(at, next - at));
      at = next + 1;
    }
    std::string_view v = TrimSpace(value);
    if (v.size() >= 10 && EqualFold(v.substr(0, 10), "multipart/")) ++count;
    if (v.size() >= 8 && EqualFold(v.substr(0, 8), "message/")) ++count;
  }
  return count;
}

Status DispatchSpooled(Context ctx, handler::Envelope envelope, int fd,
                       std::span<const handler::MessageHandlerPtr> handlers) {
  InitMime();
  // The GMime stream closes its descriptor when it goes, so it gets a duplicate and the caller
  // keeps fd. Both share one file offset, so reading here moves the caller's too.
  const int own = dup(fd);
  if (own < 0) return Error("parsing message: cannot open the spooled message");
  Ref<GMimeStream> stream(g_mime_stream_fs_new(own));
  g_mime_stream_reset(stream.get());
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  // Part contents stay in the spooled file and are read from it on demand, so the stream must stay
  // open until the last part is dispatched.
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return Errorf("parsing message: %w", Error("no header block"));

  GMimeObject* top = GMIME_OBJECT(message.get());
  envelope.Subject = DecodeSubject(RawHeader(top, "Subject"));

  GMimeObject* body = g_mime_message_get_mime_part(message.get());
  std::string content_type_header = body ? Header(body, "Content-Type") : Header(top, "Content-Type");
  if (content_type_header.empty()) content_type_header = "text/plain";
  const std::optional<std::string> media = MediaType(content_type_header);
  if (!media) return Errorf("parsing content-type %q: %w", content_type_header, Error("no media type"));
  if (!body) return Ok();

  if (media->starts_with("multipart/")) {
    Ref<GMimeContentType> ct(g_mime_content_type_parse(nullptr, content_type_header.c_str()));
    const char* boundary = ct ? g_mime_content_type_get_parameter(ct.get(), "boundary") : nullptr;
    if (!boundary || !*boundary) return Error("multipart message missing boundary");
    if (!GMIME_IS_MULTIPART(body)) return Errorf("reading multipart: %w", Error("no parts"));
    GMimeMultipart* multipart = GMIME_MULTIPART(body);
    const int n = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < n; ++i) {
      // Borrowed from the multipart. Only direct children are visited: a nested multipart goes out
      // as one part.
      GMimeObject* part = g_mime_multipart_get_part(multipart, i);
      std::string type = Header(part, "Content-Type");
      // A part without a type gets the neutral one, which leaves a handler the file name to go by;
      // a type that does not parse is passed on unchanged.
      if (type.empty()) type = "application/octet-stream";
      if (auto m = MediaType(type)) type = *m;
      BRINMOR_TRY(DispatchPart(ctx, envelope, handlers, type, FileName(part), part));
    }
    return Ok();
  }
  return DispatchPart(ctx, envelope, handlers, *media, FileName(body), body);
}

}  // namespace brinmor::mail::intake
