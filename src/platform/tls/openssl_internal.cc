/*
 * Turns OpenSSL's per-thread error queue into text and carries bytes into and out of memory BIOs.
 */
#include "platform/tls/openssl_internal.h"

#include "platform/base/format.h"

namespace brinmor::platform::tls::internal {

std::string OpenSSLReasons(std::string_view fallback) {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string text = reason != nullptr ? reason : Sprintf("error %x", code);
    // This is a substring test, so a reason already contained in the text is dropped: the same
    // reason queued twice appears once.
    if (out.find(text) != std::string::npos) continue;
    if (!out.empty()) out += ": ";
    out += text;
  }
  if (out.empty()) out = fallback;
  return out;
}

Error OpenSSLError(std::string_view what) { return Errorf("%s: %s", what, OpenSSLReasons("unknown error")); }

BioPtr MemoryBio(std::string_view data) {
  // The BIO reads the caller's bytes in place, so data must outlive it.
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, hence the copy below.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace brinmor::platform::tls::internal
