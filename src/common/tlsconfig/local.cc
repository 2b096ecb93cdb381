#include "common/tlsconfig/local.h"

#include <functional>
#include <memory>

#include "common/tlsconfig/pem_files.h"
#include "common/util/wait.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/duration.h"
#include "platform/base/format.h"
#include "platform/record/zero.h"

namespace brinmor::common::tlsconfig {

namespace record = platform::record;
using platform::tls::KeyPair;
using platform::tls::KeyPairPtr;

const record::Record<FileWaitConfig>& FileWaitConfig::Fields() {
  static const auto fields = record::Record<FileWaitConfig>()
                                 .Field(BRINMOR_FIELD(WaitInterval), "file-wait-interval")
                                 .Json("wait_interval")
                                 .OmitEmpty()
                                 .Doc("seconds between attempts to load the certificate files")
                                 .Field(BRINMOR_FIELD(WaitMax), "file-wait-max")
                                 .Json("wait_max")
                                 .OmitEmpty()
                                 .Doc("attempts to load the certificate files (0 counts as 1)");
  return fields;
}

const record::Record<LocalFilesConfig>& LocalFilesConfig::Fields() {
  static const auto fields = record::Record<LocalFilesConfig>()
                                 .Field(BRINMOR_FIELD(SinglePEMFile), "single-pem-file")
                                 .OmitEmpty()
                                 .Doc("one PEM file with the certificate chain and the private key")
                                 .Field(BRINMOR_FIELD(Certificate), "cert")
                                 .Json("certificate")
                                 .OmitEmpty()
                                 .Doc("PEM certificate (chain) file")
                                 .Field(BRINMOR_FIELD(Key), "key")
                                 .OmitEmpty()
                                 .Doc("PEM private key file")
                                 .Field(BRINMOR_FIELD(FileWait))
                                 .Json("file_wait")
                                 .SquashKeys();
  return fields;
}

bool FileWaitConfig::IsZero() const { return record::IsZero(*this); }
bool LocalFilesConfig::IsZero() const { return record::IsZero(*this); }

namespace {

// Every attempt reads the files on the blocking pool; the waits between attempts run on the
// caller's executor.
asio::awaitable<Result<std::vector<KeyPairPtr>>> WaitForKeyPair(Context ctx, unsigned interval_seconds,
                                                                unsigned tries,
                                                                std::function<Result<KeyPairPtr>()> load) {
  // The wait only counts tries; the last try's own error says which file is wrong and why.
  auto last = std::make_shared<Error>();
  std::function<Result<KeyPairPtr>()> recorded = [load = std::move(load), last]() -> Result<KeyPairPtr> {
    Result<KeyPairPtr> loaded = load();
    *last = loaded.has_value() ? Error() : loaded.error();
    return loaded;
  };
  std::function<asio::awaitable<Result<KeyPairPtr>>()> fetch = [ctx, recorded = std::move(recorded)] {
    return BlockingPool::Default().Run(ctx, recorded);
  };
  Context waited = ctx;
  auto got = co_await common::util::WaitForReturn<KeyPairPtr>(std::move(ctx), static_cast<int64_t>(interval_seconds) * Second,
                                                      tries, std::move(fetch));
  if (!got.has_value()) {
    if (*last && !waited.Done()) co_return Errorf("%w: %w", got.error(), *last);
    co_return got.error();
  }
  co_return std::vector<KeyPairPtr>{std::move(*got)};
}

}  // namespace

asio::awaitable<Result<std::vector<KeyPairPtr>>> CertificatesFromSinglePEMFile(Context ctx, std::string path,
                                                                                unsigned interval_seconds,
                                                                                unsigned tries) {
  std::function<Result<KeyPairPtr>()> fetch = [path]() -> Result<KeyPairPtr> {
    BRINMOR_TRY_ASSIGN(KeyPair pair, LoadKeyPairAndCertsFromFile(path));
    return std::make_shared<const KeyPair>(std::move(pair));
  };
  auto got = co_await WaitForKeyPair(std::move(ctx), interval_seconds, tries, std::move(fetch));
  if (!got.has_value()) co_return Errorf("error loading key pair and certs from file: %w", got.error());
  co_return std::move(*got);
}

asio::awaitable<Result<std::vector<KeyPairPtr>>> CertificateFromKeyAndCertificateFiles(Context ctx,
                                                                                       std::string key_path,
                                                                                       std::string cert_path,
                                                                                       unsigned interval_seconds,
                                                                                       unsigned tries) {
  std::function<Result<KeyPairPtr>()> fetch = [key_path, cert_path]() -> Result<KeyPairPtr> {
    BRINMOR_TRY_ASSIGN(KeyPair pair, platform::tls::LoadKeyPair(cert_path, key_path));
    return std::make_shared<const KeyPair>(std::move(pair));
  };
  auto got = co_await WaitForKeyPair(std::move(ctx), interval_seconds, tries, std::move(fetch));
  if (!got.has_value()) co_return Errorf("error reading server certificates: %w", got.error());
  co_return std::move(*got);
}

asio::awaitable<TLSConfigResult> NewLocalTLSConfig(Context ctx, LocalFilesConfig config) {
  if (config.IsZero()) co_return std::nullopt;
  const unsigned interval = config.FileWait.WaitInterval;
  const unsigned tries = config.FileWait.WaitMax;
  std::vector<KeyPairPtr> certs;
  if (!config.SinglePEMFile.empty()) {
    auto got = co_await CertificatesFromSinglePEMFile(std::move(ctx), config.SinglePEMFile, interval, tries);
    if (!got.has_value()) co_return Errorf("error loading certificates from single pem file: %w", got.error());
    certs = std::move(*got);
  } else if (!config.Certificate.empty() && !config.Key.empty()) {
    auto got = co_await CertificateFromKeyAndCertificateFiles(std::move(ctx), config.Key, config.Certificate,
                                                              interval, tries);
    if (!got.has_value()) co_return Errorf("error loading key pair and certs from files: %w", got.error());
    certs = std::move(*got);
  } else {
    co_return Error("both certificate and key need to be specified");
  }
  platform::tls::ServerConfig out;
  out.MinVersion = platform::tls::Version::kTLS12;
  out.Certificates = std::move(certs);
  co_return out;
}

TLSConfigFunc NewLocalTLSConfigFunc(Context ctx, LocalFilesConfig config) {
  return [ctx = std::move(ctx), config = std::move(config)]() { return NewLocalTLSConfig(ctx, config); };
}

}  // namespace brinmor::common::tlsconfig
