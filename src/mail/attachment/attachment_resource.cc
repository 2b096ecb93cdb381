/*
 * Serves a store's attachments over HTTP through two GET routes that Handler builds. A request
 * goes from the mux to a coroutine, which awaits the store and then writes either the JSON list,
 * the raw bytes or an error. Store errors go in full to the logger of the request's context, while
 * the client sees a fixed text.
 */
#include "mail/attachment/attachment_resource.h"

#include <functional>

#include "platform/base/format.h"
#include "platform/http/serve_mux.h"
#include "platform/log/logger.h"

namespace brinmor::mail::attachment {

namespace http = platform::http;
namespace log = platform::log;

namespace {

asio::awaitable<void> ServeList(std::shared_ptr<Store> store, http::ResponseWriter& w, http::Request& r) {
  auto list = co_await store->List(r.Context());
  if (!list) {
    log::FromContext(r.Context()).Error().Err(list.error()).Msg("failed to list attachments");
    co_await http::WriteError(w, "failed to list attachments", 500);
    co_return;
  }
  w.Header().Set("Content-Type", "application/json");
  std::string body = EncodeMetaList(*list);
  body += '\n';
  auto written = co_await w.WriteString(std::move(body));
  // The answer may already have begun by now, so a failed write is only logged and no error status
  // is attempted.
  if (!written) log::FromContext(r.Context()).Error().Err(written.error()).Msg("encoding attachment list response");
}

asio::awaitable<void> ServeOne(std::shared_ptr<Store> store, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  auto found = co_await store->Get(r.Context(), id);
  if (!found) {
    log::FromContext(r.Context()).Error().Err(found.error()).Str("attachment_id", id).Msg("failed to get attachment");
    co_await http::WriteError(w, "failed to get attachment", 500);
    co_return;
  }
  // A null pointer in a successful result means the store has no such identifier; it gives 404,
  // whereas a store error gives 500.
  if (*found == nullptr) {
    co_await http::NotFound(w, r);
    co_return;
  }
  const AttachmentPtr attachment = *found;
  // The stored ContentType is deliberately not used here: an attachment recorded as text/html must
  // download, not render in the browser, and nosniff stops the browser from guessing a type.
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Disposition", ContentDisposition(attachment->Filename));
  auto written = co_await w.Write(platform::net::Bytes(reinterpret_cast<const uint8_t*>(attachment->Data.data()), attachment->Data.size()));
  if (!written) log::FromContext(r.Context()).Error().Err(written.error()).Msg("writing attachment response");
}

}  // namespace

std::string ContentDisposition(std::string_view filename) {
  std::string out = "attachment; filename=\"";
  for (char ch : filename) {
    // Where char is signed, formatting the byte 0xc3 without this cast would print ffffffc3
    // instead of c3.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      out += Sprintf("\\x%02x", static_cast<unsigned>(c));
    }
  }
  out += '"';
  return out;
}

http::HandlerPtr AttachmentResource::Handler() {
  auto mux = std::make_shared<http::ServeMux>();
  // bind_front copies the shared pointer, so the returned mux keeps the store alive even after
  // this resource is gone.
  BRINMOR_CHECK(mux->HandleFunc("GET /attachments", std::bind_front(&ServeList, store_)).has_value(),
                "attachments route");
  BRINMOR_CHECK(mux->HandleFunc("GET /attachments/{id}", std::bind_front(&ServeOne, store_)).has_value(),
                "attachment route");
  return mux;
}

}  // namespace brinmor::mail::attachment
