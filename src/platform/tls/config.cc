/*
 * Turns TLS settings into OpenSSL contexts that many connections share. Both New functions make
 * the SSL_CTX, apply versions, options, verification and protocols to it, and move the settings
 * into the Impl last, because the steps before still read them. A failure on the way returns an
 * error and the half-built object is destroyed. A server picks its certificate in a handshake
 * callback, with Pick as the fallback; a client's is installed when the context is built. Client
 * contexts can also be shared through a process-wide map of weak pointers, keyed by their
 * settings.
 */
#include "platform/tls/config.h"

#include <strings.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/base/format.h"
#include "platform/tls/config_internal.h"

namespace brinmor::platform::tls {

using internal::OpenSSLError;

namespace internal {

// The static reserves one slot for the whole process on the first call, so the code that stores
// the connection and the callbacks that look it up use the same index.
int ConnIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// {"h2", "http/1.1"} becomes 12 bytes: 2, "h2", 8, "http/1.1". The length has to fit in one byte
// and may not be zero, hence the bounds of 1 and 255. An empty list gives an empty string.
Result<std::string> AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) return Errorf("invalid ALPN protocol %q", p);
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

// The leaf goes in separately, so the extra chain starts at index 1. OpenSSL takes its own
// references; sk_X509_free drops only the list, not the certificates in it. The final 1 lets the
// call replace a certificate already set.
Status UseKeyPair(SSL* ssl, const KeyPair& pair) {
  if (pair.Chain.empty() || !pair.Key.IsValid()) return Errorf("tls: certificate without chain or key");
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < pair.Chain.size(); ++i) sk_X509_push(chain, pair.Chain[i].Native());
  int ok = SSL_use_cert_and_key(ssl, pair.Leaf().Native(), pair.Key.Native(), chain, 1);
  sk_X509_free(chain);
  if (ok != 1) return OpenSSLError("tls: failed to use certificate");
  return Ok();
}

}  // namespace internal

namespace {

// Compares the pattern from its dot with the name from its first dot, so the star stands for
// exactly one non-empty label. For "*.wild.test", "other.wild.test" compares ".wild.test" and
// matches, while "a.b.wild.test" compares ".b.wild.test" and does not.
bool WildcardMatches(const std::string& pattern, const std::string& name) {
  if (!pattern.starts_with("*.")) return false;
  size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0) return false;
  return strcasecmp(pattern.c_str() + 1, name.c_str() + dot) == 0;
}

// Returning 1 overrides the chain check's verdict, so the handshake goes on whatever certificate
// the client sent.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

Result<internal::StorePtr> StoreOf(const CertPool& pool) {
  internal::StorePtr store(X509_STORE_new());
  if (!store) return OpenSSLError("tls: failed to make certificate store");
  for (const auto& c : pool.Certificates()) {
    if (X509_STORE_add_cert(store.get(), c.Native()) != 1) {
      // A certificate reported as already in the store is no failure. Its error is cleared because
      // a leftover entry in the thread's queue would mislead a later SSL_get_error.
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return OpenSSLError("tls: failed to add certificate");
      ERR_clear_error();
    }
  }
  // Trust anchors need not be self-signed roots: any certificate in the pool ends a chain.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// The enumerators hold the protocol's own version numbers, so they pass to OpenSSL by a plain
// cast. Without a maximum, the context's upper limit stays as it was.
Status SetVersions(SSL_CTX* ctx, Version min, std::optional<Version> max) {
  if (SSL_CTX_set_min_proto_version(ctx, static_cast<int>(min)) != 1) return OpenSSLError("tls: bad minimum version");
  if (max && SSL_CTX_set_max_proto_version(ctx, static_cast<int>(*max)) != 1)
    return OpenSSLError("tls: bad maximum version");
  return Ok();
}

// The server's list is passed first, so its order decides: with "h2", "http/1.1" here and the
// reverse from the client, "h2" is chosen.
int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* impl = static_cast<const ServerContext::Impl*>(arg);
  unsigned char* selected = nullptr;
  int r = SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(impl->Alpn.data()),
                                static_cast<unsigned int>(impl->Alpn.size()), in, inlen);
  // SSL_select_next_proto sets a fallback even when nothing matches, so the result must be checked
  // before the selection is used.
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Defined with the connection, which keeps what the callbacks need.
namespace internal {
int OnClientHello(SSL* ssl, int* alert, void* arg);
int OnCertificate(SSL* ssl, void* arg);
}  // namespace internal

// Names[i] must belong to Certificates[i]; New fills both in the same order. Null comes back only
// when no certificate is configured, and OnCertificate then fails the handshake.
KeyPairPtr ServerContext::Impl::Pick(const std::string& server_name) const {
  const auto& certs = Config.Certificates;
  if (certs.empty()) return nullptr;
  if (!server_name.empty()) {
    for (size_t i = 0; i < certs.size(); ++i)
      for (const auto& n : Names[i])
        if (strcasecmp(n.c_str(), server_name.c_str()) == 0) return certs[i];
    // A separate pass, so that a wildcard listed early cannot win over an exact name listed later.
    for (size_t i = 0; i < certs.size(); ++i)
      for (const auto& n : Names[i])
        if (WildcardMatches(n, server_name)) return certs[i];
  }
  return certs.front();
}

ServerContext::ServerContext() : impl_(std::make_unique<Impl>()) {}
ServerContext::~ServerContext() = default;
const ServerConfig& ServerContext::Config() const { return impl_->Config; }

Result<std::shared_ptr<const ServerContext>> ServerContext::New(ServerConfig config) {
  std::shared_ptr<ServerContext> out(new ServerContext());
  Impl& impl = *out->impl_;
  for (const auto& c : config.Certificates) {
    if (!c || c->Chain.empty() || !c->Key.IsValid()) return Errorf("tls: server certificate without chain or key");
    impl.Names.push_back(c->Leaf().DNSNames());
  }
  // A callback alone is enough, since it can supply the certificate during the handshake.
  if (config.Certificates.empty() && !config.GetCertificate && !config.GetCertificateAsync)
    return Errorf("tls: server configuration has no certificate");
  BRINMOR_TRY_ASSIGN(impl.Alpn, internal::AlpnWire(config.NextProtos));

  impl.Ctx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = impl.Ctx.get();
  if (ctx == nullptr) return OpenSSLError("tls: failed to make server context");
  BRINMOR_TRY(SetVersions(ctx, config.MinVersion, config.MaxVersion));
  // With the second option a stream that ends without close_notify reads as an orderly end; the
  // connection checks with RecordFraming that the end fell between two records.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  static const unsigned char kSessionContext[] = "brinmor";
  // OpenSSL needs this context to resume sessions when client certificates are requested. The
  // length leaves out the terminating zero, giving 7 bytes.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_client_hello_cb(ctx, internal::OnClientHello, nullptr);
  // Unlike a fixed certificate, this callback can pause the handshake: OnCertificate returns -1
  // until the asynchronous pick is done.
  SSL_CTX_set_cert_cb(ctx, internal::OnCertificate, nullptr);
  // The Impl is on the heap and owns the SSL_CTX, so the pointer stays valid for the callback.
  // With no protocols listed there is no callback, and a client's offer is ignored instead of
  // refused.
  if (!impl.Alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, &impl);

  // A null callback keeps OpenSSL's own verdict on the chain. SSL_VERIFY_PEER alone lets a client
  // send no certificate; the second flag makes that a failure.
  int mode = SSL_VERIFY_NONE;
  SSL_verify_cb verify = nullptr;
  switch (config.ClientAuth) {
    case ClientAuth::kNone:
      break;
    case ClientAuth::kRequest:
      mode = SSL_VERIFY_PEER;
      verify = AcceptAnyCertificate;
      break;
    case ClientAuth::kRequireAny:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      verify = AcceptAnyCertificate;
      break;
    case ClientAuth::kVerifyIfGiven:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::kRequireAndVerify:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  SSL_CTX_set_verify(ctx, mode, verify);
  if (config.ClientAuth != ClientAuth::kNone) {
    BRINMOR_TRY_ASSIGN(internal::StorePtr store, StoreOf(config.ClientCas));
    // The context takes ownership of the store, hence the release.
    SSL_CTX_set_cert_store(ctx, store.release());
    // The names of the acceptable CAs go to the client with the request.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // The context takes over the list and its names, so it gets copies; the originals belong to
    // the certificates.
    for (const auto& c : config.ClientCas.Certificates())
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.Native())));
    SSL_CTX_set_client_CA_list(ctx, names);
  }
  impl.Config = std::move(config);
  return std::shared_ptr<const ServerContext>(std::move(out));
}

namespace {

// Atomic because contexts may be made and dropped on different threads.
std::atomic<size_t> live_client_contexts{0};
std::atomic<size_t> built_client_contexts{0};

// What makes two client configurations build the same context, as bytes.
std::string SharingKey(const ClientConfig& c) {
  std::string key;
  // The length in front keeps neighbouring parts apart: "ab", "c" and "a", "bc" give different
  // bytes. Host byte order is fine, as the key stays in the process.
  auto put = [&key](std::string_view part) {
    uint32_t n = static_cast<uint32_t>(part.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(part);
  };
  auto put_cert = [&put](const Certificate& cert) {
    std::vector<uint8_t> der = cert.DER();
    put(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  };
  put(c.ServerName);
  put(c.InsecureSkipVerify ? "skip" : "verify");
  // The numbers are decimal: TLS 1.2 (0x0303) with no maximum gives "771-none", and with TLS 1.3
  // as maximum "771-772".
  put(std::to_string(static_cast<int>(c.MinVersion)) + "-" +
      (c.MaxVersion ? std::to_string(static_cast<int>(*c.MaxVersion)) : std::string("none")));
  for (const std::string& p : c.NextProtos) put(p);
  // The marker keeps an empty pool, which trusts nothing, distinct from no pool, which means the
  // system's roots.
  put(c.RootCas ? "roots" : "system roots");
  if (c.RootCas)
    for (const Certificate& cert : c.RootCas->Certificates()) put_cert(cert);
  put(c.Certificate ? "client certificate" : "no client certificate");
  // A context keeps its key pair alive through its Config, so while it exists no other key object
  // can have the same address.
  if (c.Certificate) {
    for (const Certificate& cert : c.Certificate->Chain) put_cert(cert);
    // The key belongs to the leaf (a key pair is checked when it is made), but a pair built
    // by hand may not be: the key object itself is part of the setting.
    put(std::to_string(reinterpret_cast<uintptr_t>(c.Certificate->Key.Native())));
  }
  return key;
}

}  // namespace

// Counted before New configures the context, so an attempt that fails still adds to Built, and to
// Live until it is destroyed.
ClientContext::ClientContext() : impl_(std::make_unique<Impl>()) {
  live_client_contexts.fetch_add(1);
  built_client_contexts.fetch_add(1);
}
ClientContext::~ClientContext() { live_client_contexts.fetch_sub(1); }

size_t ClientContext::Live() { return live_client_contexts.load(); }

size_t ClientContext::Built() { return built_client_contexts.load(); }

Result<std::shared_ptr<const ClientContext>> ClientContext::Shared(ClientConfig config) {
  static std::mutex mu;
  // Weak pointers let a context die with its last user. The map itself is never destroyed, so it
  // stays usable while the process exits.
  static auto* built = new std::unordered_map<std::string, std::weak_ptr<const ClientContext>>();
  // Taken before config is moved into New below.
  std::string key = SharingKey(config);
  {
    std::lock_guard lock(mu);
    auto it = built->find(key);
    if (it != built->end()) {
      // lock() gives null when the last user has gone; the code then falls through and builds a
      // new context.
      if (auto ctx = it->second.lock()) return ctx;
    }
  }
  // Built without the lock, so loading roots does not hold up other callers; the map must
  // therefore be checked again afterwards.
  BRINMOR_TRY_ASSIGN(std::shared_ptr<const ClientContext> ctx, New(std::move(config)));
  std::lock_guard lock(mu);
  // Two callers may have built one each meanwhile: the first one kept is the one shared.
  auto& slot = (*built)[key];
  if (auto kept = slot.lock()) return kept;
  slot = ctx;
  // Must follow the assignment: before it, a new slot is still expired and would be erased,
  // leaving the reference dangling. Dead entries are cleared only here, when a context is added.
  std::erase_if(*built, [](const auto& entry) { return entry.second.expired(); });
  return ctx;
}
const ClientConfig& ClientContext::Config() const { return impl_->Config; }

Result<std::shared_ptr<const ClientContext>> ClientContext::New(ClientConfig config) {
  std::shared_ptr<ClientContext> out(new ClientContext());
  Impl& impl = *out->impl_;
  impl.Ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = impl.Ctx.get();
  if (ctx == nullptr) return OpenSSLError("tls: failed to make client context");
  BRINMOR_TRY(SetVersions(ctx, config.MinVersion, config.MaxVersion));
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (config.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    // This checks the chain only; the name to verify is set on each connection, which may use its
    // own.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (config.RootCas) {
      BRINMOR_TRY_ASSIGN(internal::StorePtr store, StoreOf(*config.RootCas));
      // Replaces the context's store, so the system's roots are not consulted when a pool is
      // given, even an empty one.
      SSL_CTX_set_cert_store(ctx, store.release());
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return OpenSSLError("tls: failed to load system roots");
    }
  }
  if (config.Certificate) {
    const KeyPair& pair = *config.Certificate;
    if (pair.Chain.empty() || !pair.Key.IsValid()) return Errorf("tls: client certificate without chain or key");
    STACK_OF(X509)* chain = sk_X509_new_null();
    // Split into leaf and rest as in UseKeyPair, but set on the context, so connections made from
    // it inherit the pair.
    for (size_t i = 1; i < pair.Chain.size(); ++i) sk_X509_push(chain, pair.Chain[i].Native());
    int ok = SSL_CTX_use_cert_and_key(ctx, pair.Leaf().Native(), pair.Key.Native(), chain, 1);
    sk_X509_free(chain);
    if (ok != 1) return OpenSSLError("tls: failed to use client certificate");
  }
  if (!config.NextProtos.empty()) {
    BRINMOR_TRY_ASSIGN(std::string wire, internal::AlpnWire(config.NextProtos));
    // Returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size())) != 0)
      return OpenSSLError("tls: failed to set ALPN protocols");
  }
  impl.Config = std::move(config);
  return std::shared_ptr<const ClientContext>(std::move(out));
}

std::string VersionName(Version v) {
  switch (v) {
    case Version::kTLS10:
      return "TLSv1";
    case Version::kTLS11:
      return "TLSv1.1";
    case Version::kTLS12:
      return "TLSv1.2";
    case Version::kTLS13:
      return "TLSv1.3";
  }
  // Reached by a value cast from a number outside the enumerators.
  return "unknown";
}

}  // namespace brinmor::platform::tls
