/*
 * Turns the client's TLS configuration record into platform settings, reading the PEM files it
 * names. An unset record gives no settings at all, which is a success and not an error. Otherwise
 * the client key pair is loaded first and the root bundle second, and the first failure is
 * returned with a prefix saying which of them failed. The coroutine overload runs this same
 * blocking function on the blocking pool.
 */
#include "common/tlsconfig/client_config.h"

#include <memory>

#include "common/tlsconfig/pem_files.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/record/zero.h"

namespace brinmor::common::tlsconfig {

namespace record = platform::record;

const record::Record<ClientConfig>& ClientConfig::Fields() {
  // Built on the first call and kept for the life of the program; C++ makes this initialization
  // happen once even when threads race to it.
  static const auto fields = record::Record<ClientConfig>()
                                 .Field(BRINMOR_FIELD(RootCAFile), "root-ca-file")
                                 .OmitEmpty()
                                 .Doc("PEM bundle of trusted root certificates; empty means the system's")
                                 .Field(BRINMOR_FIELD(Certificate), "cert")
                                 .Json("certificate")
                                 .OmitEmpty()
                                 .Doc("client certificate file")
                                 .Field(BRINMOR_FIELD(Key), "key")
                                 .OmitEmpty()
                                 .Doc("client key file")
                                 .Field(BRINMOR_FIELD(InsecureSkipVerify), "insecure-skip-verify")
                                 .OmitEmpty()
                                 .Doc("do not verify the server's certificate");
  return fields;
}

bool ClientConfig::IsZero() const { return record::IsZero(*this); }

namespace internal {

Result<platform::tls::KeyPairPtr> LoadClientCertificate(const ClientConfig& config) {
  // Fails when exactly one of the two is empty: a certificate "a.pem" with key "" compares false
  // != true.
  if (config.Certificate.empty() != config.Key.empty()) return Error("both certificate and key need to be specified");
  // Past the check above both are empty or both are set, so looking at one is enough. Null here
  // means no client certificate and is not a failure.
  if (config.Certificate.empty()) return platform::tls::KeyPairPtr();
  auto pair = platform::tls::LoadKeyPair(config.Certificate, config.Key);
  if (!pair.has_value()) return Errorf("failed to load x509 key pair: %w", pair.error());
  return std::make_shared<const platform::tls::KeyPair>(std::move(*pair));
}

}  // namespace internal

Result<std::optional<platform::tls::ClientConfig>> NewClientTLSConfig(const ClientConfig& config) {
  // A record with InsecureSkipVerify alone is not zero and still yields settings.
  if (config.IsZero()) return std::nullopt;
  BRINMOR_TRY_ASSIGN(platform::tls::KeyPairPtr certificate, internal::LoadClientCertificate(config));
  platform::tls::ClientConfig out;
  out.MinVersion = platform::tls::Version::kTLS12;
  out.Certificate = std::move(certificate);
  out.InsecureSkipVerify = config.InsecureSkipVerify;
  // Without a file RootCas stays unset, which stands for the system's roots.
  if (!config.RootCAFile.empty()) {
    auto roots = LoadCertPoolFromFile(config.RootCAFile);
    if (!roots.has_value()) return Errorf("failed to load root CA file: %w", roots.error());
    out.RootCas = std::move(*roots);
  }
  return out;
}

asio::awaitable<Result<std::optional<platform::tls::ClientConfig>>> NewClientTLSConfig(Context ctx,
                                                                                        ClientConfig config) {
  using Made = std::optional<platform::tls::ClientConfig>;
  // The work owns its copy of the config, so it refers to nothing in this coroutine's frame while
  // it runs on another thread. The call with one argument picks the blocking overload.
  std::function<Result<Made>()> make = [config = std::move(config)] { return NewClientTLSConfig(config); };
  co_return co_await BlockingPool::Default().Run(std::move(ctx), std::move(make));
}

}  // namespace brinmor::common::tlsconfig
