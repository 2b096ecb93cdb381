#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"
#include "platform/tls/config.h"
#include "platform/tls/key_pair.h"

namespace brinmor::common::tlsconfig {

namespace asio = boost::asio;

// Client TLS settings as configuration gives them.
struct ClientConfig {
  std::string RootCAFile;  // PEM bundle of trusted roots; empty means the system's roots
  std::string Certificate;  // client certificate file
  std::string Key;          // client key file
  bool InsecureSkipVerify = false;  // do not verify the server's certificate at all

  bool IsZero() const;
  static const platform::record::Record<ClientConfig>& Fields();
};

// Client TLS settings from the record, or none when it is unset: minimum TLS 1.2, the client
// certificate and the roots of the files, and the skip-verify switch. No server name is set;
// callers set one (or pass it per connection) and build a platform::tls::ClientContext.
// Blocks while the files are read.
Result<std::optional<platform::tls::ClientConfig>> NewClientTLSConfig(const ClientConfig& config);
// The same for a coroutine: the files are read on the blocking pool.
asio::awaitable<Result<std::optional<platform::tls::ClientConfig>>> NewClientTLSConfig(Context ctx,
                                                                                        ClientConfig config);

namespace internal {

// The client certificate with its key, or null when neither file is named.
Result<platform::tls::KeyPairPtr> LoadClientCertificate(const ClientConfig& config);

}  // namespace internal
}  // namespace brinmor::common::tlsconfig
