#include "platform/tls/conn.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <cstring>
#include <optional>

#include "platform/base/check.h"

#include "platform/base/format.h"
#include "platform/net/ip.h"
#include "platform/tls/config_internal.h"

namespace brinmor::platform::tls {

namespace {

using internal::OpenSSLError;

// Plaintext per record; small buffers of one gathered write are joined up to this.
constexpr size_t kRecord = 16 * 1024;
// Ciphertext read per receive: several records decrypt per call.
constexpr size_t kCipherRead = 128 * 1024;
// Ciphertext gathered before it is sent when one write is large.
constexpr size_t kBatch = 256 * 1024;

// Buffers of the thread's loop, shared by its connections. `cipher` and `plain` are used only
// between two suspensions; the spares hold released buffers for the next connection that
// needs one, so idle connections hold none and busy ones do not allocate.
struct ThreadBuffers {
  std::unique_ptr<uint8_t[]> Cipher{new uint8_t[kCipherRead]};
  std::unique_ptr<uint8_t[]> Plain{new uint8_t[kRecord]};
  std::vector<uint8_t> SpareOut;
  std::vector<uint8_t> SpareIn;
};

ThreadBuffers& Buffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

void TakeSpare(std::vector<uint8_t>& to, std::vector<uint8_t>& spare, size_t reserve) {
  if (to.capacity() > 0) return;
  to.swap(spare);
  to.clear();
  if (to.capacity() < reserve) to.reserve(reserve);
}

void GiveBack(std::vector<uint8_t>& from, std::vector<uint8_t>& spare) {
  if (spare.capacity() < from.capacity()) spare.swap(from);
  std::vector<uint8_t>().swap(from);
}

// An OpenSSL call on a connection must start with the thread's error queue empty (SSL_get_error
// reads it), but emptying it costs about 100 ns, once or twice per record; a look costs a fifth.
void ClearStaleErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

bool Cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// Errors that leave the stream intact: the same operation may be tried again.
bool Transient(const Error& err) {
  return err.Is(net::ErrIOTimeout) || err.Is(brinmor::ErrCanceled);
}

// "a, b" of a client's ALPN offer in wire form.
std::vector<std::string> ParseAlpn(const unsigned char* p, size_t len) {
  std::vector<std::string> out;
  if (len < 2) return out;
  size_t list = static_cast<size_t>(p[0]) << 8 | p[1];
  p += 2;
  len = std::min(len - 2, list);
  while (len > 0) {
    size_t n = p[0];
    if (n + 1 > len) break;
    out.emplace_back(reinterpret_cast<const char*>(p + 1), n);
    p += n + 1;
    len -= n + 1;
  }
  return out;
}

std::string ParseServerName(const unsigned char* p, size_t len) {
  if (len < 2) return "";
  size_t list = static_cast<size_t>(p[0]) << 8 | p[1];
  p += 2;
  len = std::min(len - 2, list);
  while (len >= 3) {
    unsigned type = p[0];
    size_t n = static_cast<size_t>(p[1]) << 8 | p[2];
    if (n + 3 > len) break;
    if (type == TLSEXT_NAMETYPE_host_name) return std::string(reinterpret_cast<const char*>(p + 3), n);
    p += n + 3;
    len -= n + 3;
  }
  return "";
}

BIO_METHOD* BioMethod();

// Where the bytes handed to OpenSSL stand in the stream of records (each a 5-byte header that
// ends with the body's length, then the body). With SSL_OP_IGNORE_UNEXPECTED_EOF, OpenSSL takes
// the end of the stream underneath for an orderly end wherever it comes, even inside a record:
// only between two records is it one.
class RecordFraming {
 public:
  void Pass(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (body_left_ > 0) {
        size_t k = std::min(n, body_left_);
        body_left_ -= k;
        p += k;
        n -= k;
        continue;
      }
      head_[head_got_++] = *p++;
      --n;
      if (head_got_ == sizeof head_) {
        body_left_ = size_t{head_[3]} << 8 | head_[4];
        head_got_ = 0;
      }
    }
  }
  bool BetweenRecords() const { return head_got_ == 0 && body_left_ == 0; }

 private:
  uint8_t head_[5] = {};
  size_t head_got_ = 0;
  size_t body_left_ = 0;
};

// An idle connection gives its record buffers back (SSL_MODE_RELEASE_BUFFERS), but OpenSSL does
// so after every record: a malloc and a free per 16 KiB. Within one read or one batch of writes
// they are kept, and given back once at its end (before the coroutine can suspend).
class KeptRecordBuffers {
 public:
  explicit KeptRecordBuffers(SSL* ssl) : ssl_(ssl) {
    if (ssl_ != nullptr && (SSL_get_mode(ssl_) & SSL_MODE_RELEASE_BUFFERS) != 0) SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    else ssl_ = nullptr;
  }
  ~KeptRecordBuffers() {
    if (ssl_ == nullptr) return;
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    SSL_free_buffers(ssl_);  // refused, and kept, while part of a record waits for the rest
  }
  KeptRecordBuffers(const KeptRecordBuffers&) = delete;
  KeptRecordBuffers& operator=(const KeptRecordBuffers&) = delete;

 private:
  SSL* ssl_;
};

class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(net::ConnPtr under, std::shared_ptr<const ServerContext> server, std::shared_ptr<const ClientContext> client,
           std::string server_name)
      : Conn(std::move(under)),
        server_(std::move(server)),
        client_(std::move(client)),
        server_name_(std::move(server_name)),
        wake_(Wrapped()->Executor()) {
    wake_.expires_at(TimePoint::max());
  }

  // Makes the SSL object; an error here fails the handshake.
  void Init() {
    SSL_CTX* ctx = server_ ? server_->Internal().Ctx.get() : client_->Internal().Ctx.get();
    ssl_.reset(SSL_new(ctx));
    if (!ssl_) {
      init_err_ = OpenSSLError("tls: failed to make connection");
      return;
    }
    SSL_set_ex_data(ssl_.get(), internal::ConnIndex(), this);
    // An idle connection gives its record buffers back; renegotiation (TLS 1.2) would let
    // a read stall a write, and is refused.
    SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_set_options(ssl_.get(), SSL_OP_NO_RENEGOTIATION);
    BIO* bio = BIO_new(BioMethod());
    if (bio == nullptr) {
      init_err_ = OpenSSLError("tls: failed to make connection");
      return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_.get(), bio, bio);
    if (server_) {
      SSL_set_accept_state(ssl_.get());
      return;
    }
    SSL_set_connect_state(ssl_.get());
    const ClientConfig& cfg = client_->Config();
    if (server_name_.empty()) server_name_ = cfg.ServerName;
    if (server_name_.empty() && !cfg.InsecureSkipVerify) {
      init_err_ = Errorf("tls: either a server name or insecure skip verify must be set");
      return;
    }
    bool is_ip = net::IP::Parse(server_name_).has_value();
    if (!server_name_.empty() && !is_ip) SSL_set_tlsext_host_name(ssl_.get(), server_name_.c_str());
    if (!cfg.InsecureSkipVerify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name_.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, server_name_.c_str(), server_name_.size());
      if (ok != 1) init_err_ = OpenSSLError("tls: failed to set the name to verify");
    }
  }

  asio::awaitable<Status> Handshake(Context ctx) override {
    auto cs = co_await asio::this_coro::cancellation_state;
    while (hs_ == Hs::kRunning) {
      if (Cancelled(cs)) co_return brinmor::ErrCanceled;
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (hs_ == Hs::kDone) co_return Ok();
    if (hs_ == Hs::kFailed) co_return hs_err_;
    if (closed_) co_return net::ErrClosed;
    if (init_err_) {
      hs_ = Hs::kFailed;
      hs_err_ = init_err_;
      co_return hs_err_;
    }
    hs_ = Hs::kRunning;
    std::weak_ptr<net::Conn> weak = Wrapped();
    Context::Registration on_done = ctx.OnDone([weak] {
      if (auto c = weak.lock()) c->Close();
    });
    Status st = co_await RunHandshake();
    if (!st && ctx.Err()) st = ctx.Err();
    if (!st && closed_) st = net::ErrClosed;
    hs_ = st ? Hs::kDone : Hs::kFailed;
    if (!st) hs_err_ = st.error();
    wake_.cancel();
    co_return st;
  }

  // Decrypts as many records as fit in buf, then waits for more input only when none was
  // there. No suspension lies between the wait's end and the decryption, so buf may be the
  // thread's lent buffer (ReadWhenReady is Read).
  asio::awaitable<Result<size_t>> Read(net::MutableBytes buf) override {
    if (closed_) co_return net::ErrClosed;
    if (hs_ != Hs::kDone) BRINMOR_CO_TRY(co_await Handshake(Background()));
    if (read_err_) co_return read_err_;
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      size_t got = 0;
      int e = SSL_ERROR_NONE;
      {
        KeptRecordBuffers kept(ssl_.get());
        while (got < buf.size()) {
          ClearStaleErrors();
          size_t n = 0;
          int r = SSL_read_ex(ssl_.get(), buf.data() + got, buf.size() - got, &n);
          if (r == 1) {
            got += n;
            continue;
          }
          e = SSL_get_error(ssl_.get(), r);
          break;
        }
      }
      SaveInput();
      if (e == SSL_ERROR_ZERO_RETURN) {
        // A peer's close_notify, or the end of the stream underneath between two records; an end
        // inside a record cut it short.
        read_err_ = net_eof_ && !framing_.BetweenRecords() ? Error(net::ErrUnexpectedEOF) : Error(net::ErrEOF);
      } else if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) {
        read_err_ = Failure("read");
      }
      if (got > 0) co_return got;  // an error found after the bytes comes with the next read
      if (read_err_) co_return read_err_;
      // Whatever reading produced (a key update, an alert) goes out before waiting.
      if (!out_.empty() && !flushing_) {
        Status st = co_await Flush();
        if (!st && !write_err_) write_err_ = st.error();
      }
      Status st = co_await ReadNetwork();
      if (!st) {
        if (closed_) co_return net::ErrClosed;
        if (!Transient(st.error())) read_err_ = st.error();
        co_return st.error();
      }
    }
  }

  asio::awaitable<Result<size_t>> ReadWhenReady(net::MutableBytes buf) override { co_return co_await Read(buf); }

  asio::awaitable<Status> Write(net::Bytes data) override {
    co_return co_await WriteBuffers(std::span<const net::Bytes>(&data, 1));
  }

  // Encrypts every buffer into one batch, joining small ones into records of up to 16 KiB,
  // and sends the batch with one write (a large write goes in batches of kBatch).
  asio::awaitable<Status> WriteBuffers(std::span<const net::Bytes> buffers) override {
    if (closed_ || write_closed_) co_return net::ErrClosed;
    if (hs_ != Hs::kDone) BRINMOR_CO_TRY(co_await Handshake(Background()));
    if (write_err_) co_return write_err_;
    uint8_t* plain = Buffers().Plain.get();
    size_t staged = 0;
    std::optional<KeptRecordBuffers> kept(ssl_.get());
    for (net::Bytes b : buffers) {
      while (!b.empty()) {
        if (staged == 0 && b.size() >= kRecord) {
          size_t take = std::min(b.size() / kRecord * kRecord, kBatch);
          if (!Encrypt(b.first(take))) co_return write_err_;
          b = b.subspan(take);
        } else {
          size_t take = std::min(kRecord - staged, b.size());
          std::memcpy(plain + staged, b.data(), take);
          staged += take;
          b = b.subspan(take);
          if (staged == kRecord) {
            if (!Encrypt(net::Bytes(plain, staged))) co_return write_err_;
            staged = 0;
          }
        }
        if (out_.size() >= kBatch) {
          // The staged bytes are the thread's: encrypted before this coroutine suspends.
          if (staged > 0 && !Encrypt(net::Bytes(plain, staged))) co_return write_err_;
          staged = 0;
          kept.reset();
          if (Status st = co_await FlushWrite(); !st) co_return st;
          kept.emplace(ssl_.get());
        }
      }
    }
    if (staged > 0 && !Encrypt(net::Bytes(plain, staged))) co_return write_err_;
    kept.reset();
    co_return co_await FlushWrite();
  }

  asio::awaitable<Status> CloseWrite() override {
    if (closed_) co_return net::ErrClosed;
    if (write_closed_) co_return Ok();
    if (hs_ != Hs::kDone) BRINMOR_CO_TRY(co_await Handshake(Background()));
    write_closed_ = true;
    if (write_err_) co_return write_err_;
    ClearStaleErrors();
    if (SSL_shutdown(ssl_.get()) < 0) {
      write_err_ = Failure("close-write");
      co_return write_err_;
    }
    Status st = co_await Flush();
    if (!st) co_return st;
    co_return co_await Wrapped()->CloseWrite();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    Wrapped()->Close();
  }

  Result<net::ConnPtr> MoveTo(const asio::any_io_executor& target) override {
    if (closed_) return net::ErrClosed;
    BRINMOR_CHECK(hs_ != Hs::kRunning && !flushing_, "tls: a connection moves with no operation pending");
    BRINMOR_TRY_ASSIGN(net::ConnPtr under, Wrapped()->MoveTo(target));
    auto moved = std::make_shared<ConnImpl>(std::move(under), server_, client_, server_name_);
    moved->ssl_ = std::move(ssl_);
    if (moved->ssl_) {
      SSL_set_ex_data(moved->ssl_.get(), internal::ConnIndex(), moved.get());
      BIO_set_data(SSL_get_rbio(moved->ssl_.get()), moved.get());
    }
    moved->init_err_ = init_err_;
    moved->hs_ = hs_;
    moved->hs_err_ = hs_err_;
    moved->net_eof_ = net_eof_;
    moved->framing_ = framing_;
    moved->framed_ = framed_;
    moved->write_closed_ = write_closed_;
    moved->read_err_ = read_err_;
    moved->write_err_ = write_err_;
    moved->saved_in_ = std::move(saved_in_);
    moved->in_ = in_;
    moved->out_ = std::move(out_);
    moved->hello_ = hello_;
    moved->cert_selected_ = cert_selected_;
    moved->async_done_ = async_done_;
    moved->async_pick_ = async_pick_;
    moved->cert_err_ = cert_err_;
    closed_ = true;
    return net::ConnPtr(moved);
  }

  // The BIO of this connection: OpenSSL reads records from the received input in place and
  // writes its records into the batch that the next flush sends.
  size_t BioRead(char* data, size_t len) {
    size_t n = std::min(len, in_.size());
    std::memcpy(data, in_.data(), n);
    if (framed_) framing_.Pass(in_.data(), n);
    in_ = in_.subspan(n);
    return n;
  }
  bool BioEmpty() const { return in_.empty(); }
  bool BioEof() const { return net_eof_; }
  void BioWrite(const char* data, size_t len) {
    if (out_.capacity() == 0) TakeSpare(out_, Buffers().SpareOut, kBatch + 4096);
    // From bytes of the vector's own type: an insert from char copies one byte at a time
    // (it converts each), this one is a memmove.
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    out_.insert(out_.end(), bytes, bytes + len);
  }

  ConnectionState State() const override {
    ConnectionState s;
    s.HandshakeComplete = hs_ == Hs::kDone;
    if (!ssl_ || !s.HandshakeComplete) return s;
    SSL* ssl = ssl_.get();
    s.Version = SSL_get_version(ssl);
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) s.CipherSuite = SSL_CIPHER_standard_name(c);
    if (server_) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      s.ServerName = name != nullptr ? name : hello_.ServerName;
    } else {
      s.ServerName = server_name_;
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    if (proto != nullptr) s.NegotiatedProtocol.assign(reinterpret_cast<const char*>(proto), len);
    X509* leaf = SSL_get0_peer_certificate(ssl);
    if (leaf != nullptr) s.PeerCertificates.push_back(Certificate::FromNative(leaf));
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* c = sk_X509_value(chain, i);
        if (i == 0 && leaf != nullptr && X509_cmp(c, leaf) == 0) continue;
        s.PeerCertificates.push_back(Certificate::FromNative(c));
      }
    }
    s.Verified = leaf != nullptr && VerifiesPeer() && SSL_get_verify_result(ssl) == X509_V_OK;
    return s;
  }

  // Called by OpenSSL during the handshake, on this connection's executor.
  int OnClientHello(SSL* ssl) {
    const unsigned char* p = nullptr;
    size_t len = 0;
    hello_ = ClientHello();
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1)
      hello_.ServerName = ParseServerName(p, len);
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) == 1)
      hello_.Protocols = ParseAlpn(p, len);
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  int OnCertificate(SSL* ssl) {
    if (!server_ || cert_selected_) return 1;
    const ServerConfig& cfg = server_->Config();
    KeyPairPtr pick;
    if (cfg.GetCertificateAsync) {
      if (!async_done_) return -1;  // the handshake loop runs the pick and comes back
      if (cert_err_) return 0;
      pick = async_pick_;
    } else if (cfg.GetCertificate) {
      auto r = cfg.GetCertificate(hello_);
      if (!r) {
        cert_err_ = r.error();
        return 0;
      }
      pick = *r;
    }
    if (!pick) pick = server_->Internal().Pick(hello_.ServerName);
    if (!pick) {
      cert_err_ = hello_.ServerName.empty()
                      ? Errorf("tls: no certificate available")
                      : Errorf("tls: no certificate available for %s", hello_.ServerName);
      return 0;
    }
    if (Status st = internal::UseKeyPair(ssl, *pick); !st) {
      cert_err_ = st.error();
      return 0;
    }
    cert_selected_ = true;
    return 1;
  }

 private:
  enum class Hs { kNone, kRunning, kDone, kFailed };

  bool VerifiesPeer() const {
    if (client_) return !client_->Config().InsecureSkipVerify;
    ClientAuth a = server_->Config().ClientAuth;
    return a == ClientAuth::kVerifyIfGiven || a == ClientAuth::kRequireAndVerify;
  }

  asio::awaitable<Status> RunHandshake() {
    for (;;) {
      ClearStaleErrors();
      int r = SSL_do_handshake(ssl_.get());
      SaveInput();
      if (r == 1) {
        // OpenSSL reads whole records, one at a time: the handshake's last one ended here. (A
        // first record in the old hello format, which a server may take, has another header.)
        framed_ = true;
        co_return co_await Flush();
      }
      int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_WANT_READ) {
        BRINMOR_CO_TRY(co_await Flush());
        BRINMOR_CO_TRY(co_await ReadNetwork());
        continue;
      }
      if (e == SSL_ERROR_WANT_X509_LOOKUP && server_ && server_->Config().GetCertificateAsync && !async_done_) {
        auto pick = co_await server_->Config().GetCertificateAsync(hello_);
        if (pick) {
          async_pick_ = *pick;
        } else {
          cert_err_ = pick.error();
        }
        async_done_ = true;
        continue;
      }
      Error err = cert_err_ ? cert_err_ : Failure("handshake");
      (void)co_await Flush();  // the alert tells the peer why
      co_return err;
    }
  }

  // Receives the next bytes of the stream underneath into the thread's buffer, where the BIO
  // reads them. The caller hands them to OpenSSL before it suspends (then SaveInput).
  asio::awaitable<Status> ReadNetwork() {
    if (net_eof_) co_return net::ErrEOF;
    uint8_t* cipher = Buffers().Cipher.get();
    auto n = co_await Wrapped()->ReadWhenReady(net::MutableBytes(cipher, kCipherRead));
    if (!n) {
      if (n.error().Is(net::ErrEOF)) {
        net_eof_ = true;
        co_return Ok();
      }
      co_return n.error();
    }
    in_ = net::Bytes(cipher, *n);
    co_return Ok();
  }

  // Input that OpenSSL has not taken yet moves out of the thread's buffer into the
  // connection's own before the coroutine suspends; an empty one is given back.
  void SaveInput() {
    if (in_.empty()) {
      if (saved_in_.capacity() > 0) GiveBack(saved_in_, Buffers().SpareIn);
      return;
    }
    if (!saved_in_.empty() && in_.data() >= saved_in_.data() && in_.data() < saved_in_.data() + saved_in_.size()) {
      return;  // already the connection's own
    }
    std::vector<uint8_t> keep;
    TakeSpare(keep, Buffers().SpareIn, in_.size());
    keep.assign(in_.begin(), in_.end());
    saved_in_.swap(keep);
    if (keep.capacity() > 0) GiveBack(keep, Buffers().SpareIn);
    in_ = net::Bytes(saved_in_.data(), saved_in_.size());
  }

  // Encrypts data into the batch; false (write_err_ set) when OpenSSL fails.
  bool Encrypt(net::Bytes data) {
    ClearStaleErrors();
    size_t written = 0;
    if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &written) != 1 || written != data.size()) {
      write_err_ = Failure("write");
      return false;
    }
    return true;
  }

  // Flush for a write: a failure spends the writing side (a record may be cut short).
  asio::awaitable<Status> FlushWrite() {
    Status st = co_await Flush();
    if (!st) {
      write_err_ = closed_ ? Error(net::ErrClosed) : st.error();
      co_return write_err_;
    }
    co_return Ok();
  }

  // Sends the batch. One flush at a time; a second waits for the first and then sends
  // whatever is left, so records written meanwhile go out together.
  asio::awaitable<Status> Flush() {
    auto cs = co_await asio::this_coro::cancellation_state;
    while (flushing_) {
      if (Cancelled(cs)) co_return brinmor::ErrCanceled;
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    flushing_ = true;
    Status st;
    while (!out_.empty()) {
      std::vector<uint8_t> sending;
      sending.swap(out_);
      st = co_await Wrapped()->Write(net::Bytes(sending.data(), sending.size()));
      GiveBack(sending, Buffers().SpareOut);
      if (!st) break;
    }
    flushing_ = false;
    wake_.cancel();
    co_return st;
  }

  // The error of a failed OpenSSL call, with the reason for a failed verification.
  Error Failure(std::string_view op) {
    if (closed_) return net::ErrClosed;
    std::string reasons = internal::OpenSSLReasons("");
    long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK && reasons.find("certificate verify failed") != std::string::npos)
      reasons += Sprintf(": %s", X509_verify_cert_error_string(verify));
    if (reasons.empty()) {
      if (net_eof_) return Errorf("tls: %s: %w", op, net::ErrEOF);
      reasons = "unknown error";
    }
    return Errorf("tls: %s", reasons);
  }

  std::shared_ptr<const ServerContext> server_;
  std::shared_ptr<const ClientContext> client_;
  std::string server_name_;
  internal::SslPtr ssl_;
  Error init_err_;
  net::Bytes in_;                 // received input not yet taken by OpenSSL
  std::vector<uint8_t> saved_in_;  // where in_ lives across a suspension
  std::vector<uint8_t> out_;       // records not yet sent

  Hs hs_ = Hs::kNone;
  Error hs_err_;
  asio::steady_timer wake_;  // wakes coroutines that wait for the handshake or a flush
  bool flushing_ = false;
  bool net_eof_ = false;
  RecordFraming framing_;  // of the bytes handed to OpenSSL since the handshake
  bool framed_ = false;
  bool write_closed_ = false;
  std::atomic<bool> closed_{false};
  Error read_err_;
  Error write_err_;

  ClientHello hello_;
  bool cert_selected_ = false;
  bool async_done_ = false;
  KeyPairPtr async_pick_;
  Error cert_err_;
};

ConnImpl* ConnOf(SSL* ssl) { return static_cast<ConnImpl*>(SSL_get_ex_data(ssl, internal::ConnIndex())); }

int BioWriteEx(BIO* bio, const char* data, size_t len, size_t* written) {
  static_cast<ConnImpl*>(BIO_get_data(bio))->BioWrite(data, len);
  *written = len;
  return 1;
}

int BioReadEx(BIO* bio, char* data, size_t len, size_t* read) {
  auto* c = static_cast<ConnImpl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *read = 0;
  if (c->BioEmpty()) {
    if (!c->BioEof()) BIO_set_retry_read(bio);  // more to come; at the end, 0 is the end
    return 0;
  }
  *read = c->BioRead(data, len);
  return 1;
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  auto* c = static_cast<ConnImpl*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return c != nullptr && c->BioEmpty() && c->BioEof() ? 1 : 0;
    default: return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* BioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection");
    BIO_meth_set_write_ex(m, BioWriteEx);
    BIO_meth_set_read_ex(m, BioReadEx);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

}  // namespace

namespace internal {

int OnClientHello(SSL* ssl, int*, void*) {
  ConnImpl* c = ConnOf(ssl);
  return c != nullptr ? c->OnClientHello(ssl) : SSL_CLIENT_HELLO_SUCCESS;
}

int OnCertificate(SSL* ssl, void*) {
  ConnImpl* c = ConnOf(ssl);
  return c != nullptr ? c->OnCertificate(ssl) : 0;
}

}  // namespace internal

std::shared_ptr<Conn> Conn::Server(net::ConnPtr conn, std::shared_ptr<const ServerContext> config) {
  auto c = std::make_shared<ConnImpl>(std::move(conn), std::move(config), nullptr, "");
  c->Init();
  return c;
}

std::shared_ptr<Conn> Conn::Client(net::ConnPtr conn, std::shared_ptr<const ClientContext> config,
                                   std::string server_name) {
  auto c = std::make_shared<ConnImpl>(std::move(conn), nullptr, std::move(config), std::move(server_name));
  c->Init();
  return c;
}

}  // namespace brinmor::platform::tls
