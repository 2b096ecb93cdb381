/*
 * Converts between PEM text and typed blocks of DER bytes, using OpenSSL's PEM reader and writer
 * over memory BIOs.
 */
#include "platform/tls/pem.h"

#include <openssl/pem.h>

#include "platform/tls/openssl_internal.h"

namespace brinmor::platform::tls {

using internal::BioPtr;

Result<std::vector<PemBlock>> DecodePEM(std::string_view text) {
  std::vector<PemBlock> blocks;
  BioPtr bio = internal::MemoryBio(text);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The error peeked at below must come from this read, not from earlier OpenSSL calls on the
    // thread.
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      // Finding no further BEGIN line is how the end of the input shows. It can happen on the
      // first read too, so text without blocks gives an empty vector, not an error.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      return internal::OpenSSLError("failed to decode PEM block");
    }
    PemBlock block;
    block.Type = name;
    block.Bytes.assign(data, data + len);
    // PEM_read_bio allocates the three buffers for the caller; block holds copies by now.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    blocks.push_back(std::move(block));
  }
}

std::string EncodePEM(std::string_view type, net::Bytes der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A string_view need not end in a NUL, which the C call requires.
  std::string name(type);
  PEM_write_bio(bio.get(), name.c_str(), "", der.data(), static_cast<long>(der.size()));
  return internal::BioText(bio.get());
}

}  // namespace brinmor::platform::tls
