#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "common/tlsconfig/config_func.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"
#include "platform/tls/key_pair.h"

namespace brinmor::common::tlsconfig {

// Waiting for certificate files that appear later. Its keys sit directly in the `local` section;
// JSON keeps them in a `file_wait` object.
struct FileWaitConfig {
  unsigned WaitInterval = 0;  // seconds between attempts
  unsigned WaitMax = 0;       // attempts in all; 0 counts as 1

  bool IsZero() const;
  static const platform::record::Record<FileWaitConfig>& Fields();
};

// The local-files arm of a server TLS configuration.
struct LocalFilesConfig {
  std::string SinglePEMFile;  // the certificate chain and the private key in one PEM file; wins when set
  std::string Certificate;    // PEM certificate (chain) file
  std::string Key;            // PEM private key file
  FileWaitConfig FileWait;  // how long to wait for the files to become readable

  bool IsZero() const;
  static const platform::record::Record<LocalFilesConfig>& Fields();
};

// The local-files arm: none for an unset record; otherwise settings that present the one
// certificate of the files, loaded as soon as they are readable (see FileWaitConfig).
asio::awaitable<TLSConfigResult> NewLocalTLSConfig(Context ctx, LocalFilesConfig config);

TLSConfigFunc NewLocalTLSConfigFunc(Context ctx, LocalFilesConfig config);

// The chain and key of one PEM file (LoadKeyPairAndCertsFromFile), tried at once and then every
// interval seconds, `tries` attempts in all (0 counts as 1), until it loads or ctx ends. A failed
// load only counts as "not yet": when every attempt fails, the error tells how many were made.
asio::awaitable<Result<std::vector<platform::tls::KeyPairPtr>>> CertificatesFromSinglePEMFile(
    Context ctx, std::string path, unsigned interval_seconds, unsigned tries);

// The same for a certificate file and a key file, which must belong together.
asio::awaitable<Result<std::vector<platform::tls::KeyPairPtr>>> CertificateFromKeyAndCertificateFiles(
    Context ctx, std::string key_path, std::string cert_path, unsigned interval_seconds, unsigned tries);

}  // namespace brinmor::common::tlsconfig
