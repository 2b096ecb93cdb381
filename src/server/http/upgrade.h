#pragma once

// The 101 answer to a tunnel request, written by hand on the taken-over connection: the agent
// reads exactly these bytes, and the next byte belongs to the stream multiplexer.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/header.h"
#include "platform/net/conn.h"

namespace brinmor::server::http {

// "HTTP/1.1 101 Switching Protocols", one line per header value (names in canonical form, sorted
// by byte, a repeated name's values in order), and the empty line. Nothing else: no
// Content-Length, Connection or Upgrade, none of the headers other layers set on the writer. A
// name that is no token, or a value with CR, LF or NUL, is refused: nothing is formatted.
Result<std::string> FormatUpgradeResponse(const platform::http::Header& headers);

// Takes the connection over and writes the 101 answer on it. A writer that cannot hand over
// fails with "hijacking not supported by response writer %T" and nothing is written; a failed
// hand-over is answered 500 with its text, and so are headers FormatUpgradeResponse refuses
// ("invalid tunnel metadata"), before the connection is taken over.
boost::asio::awaitable<Result<platform::net::ConnPtr>> Hijack(platform::http::ResponseWriter& w,
                                                             platform::http::Header headers);

}  // namespace brinmor::server::http
