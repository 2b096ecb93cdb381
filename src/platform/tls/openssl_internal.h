#pragma once

// OpenSSL handles and error texts for the .cc files of the platform packages that speak OpenSSL
// (tls, jose); never included by a header.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace brinmor::platform::tls::internal {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

// A shared owner of one more reference to p (taken with UpRef, given back with Free); empty for
// a null p. For the handles our values share with OpenSSL (keys, certificates).
template <auto UpRef, auto Free, class T>
std::shared_ptr<T> ShareReference(T* p) {
  if (p == nullptr) return nullptr;
  UpRef(p);
  return std::shared_ptr<T>(p, Deleter<Free>());
}

// The reasons on OpenSSL's error queue, oldest first, joined by ": " (the queue is emptied);
// `fallback` when the queue is empty.
std::string OpenSSLReasons(std::string_view fallback);
// An error "<what>: <reasons>".
Error OpenSSLError(std::string_view what);

// A read-only memory BIO over data.
BioPtr MemoryBio(std::string_view data);
// The bytes written into a memory BIO.
std::string BioText(BIO* bio);

}  // namespace brinmor::platform::tls::internal
