#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/tls/key.h"
#include "platform/tls/key_pair.h"
#include "platform/tls/x509.h"

namespace brinmor::platform::tls {

// These block on the file system: call them off the I/O threads.

Result<std::string> ReadFile(const std::string& path);

// Replaces path with data through a temporary file in the same folder and a rename, so that a
// reader sees the old or the new content, never a part. The file gets exactly `mode`, whatever
// the process's file-creation mask and whatever mode an earlier file had.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The chain as "CERTIFICATE" PEM blocks, in order, mode 0644.
Status WriteCertificates(const std::string& path, const std::vector<Certificate>& chain);
// The key as one PKCS #8 "PRIVATE KEY" PEM block, mode 0600.
Status WritePrivateKey(const std::string& path, const PrivateKey& key);
// Both of the above; an empty chain is refused before anything is written.
Status SaveKeyPair(const KeyPair& pair, const std::string& cert_path, const std::string& key_path);

}  // namespace brinmor::platform::tls
