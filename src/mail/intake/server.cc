/*
 * Carries an SMTP message from connection to part handlers. Backend opens a Session per
 * connection; the Session gathers sender and recipients, then passes the data through an
 * access-log stage into Server::Dispatch, which spools it, checks its nesting and hands the file
 * to DispatchSpooled. Log fields travel in the Context: the client address is added at connection,
 * the envelope at DATA. Sessions hold the Server by reference and read its routes without a lock,
 * so the Server must outlive them and its routes must be complete before serving starts.
 */
#include "mail/intake/server.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "mail/intake/message.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/log/logger.h"
#include "platform/smtp/errors.h"
#include "platform/smtp/server.h"

namespace brinmor::mail::intake {

namespace log = platform::log;
namespace smtp = platform::smtp;

namespace {

// Counts the bytes the inner stages read.
class CountingReader final : public smtp::Reader {
 public:
  explicit CountingReader(smtp::Reader& r) : r_(r) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = r_.Read(buf);
    // The local n hides the member, hence this->n. A failed read, end of data included, adds
    // nothing.
    if (n) this->n += static_cast<int64_t>(*n);
    return n;
  }
  int64_t n = 0;

 private:
  smtp::Reader& r_;
};

// Logs after the inner stage returns, when the byte count is final, and passes that stage's status
// on unchanged.
class AccessLog final : public Handler {
 public:
  explicit AccessLog(HandlerPtr inner) : inner_(std::move(inner)) {}
  Status HandleMessage(Context ctx, handler::Envelope envelope, smtp::Reader& reader) override {
    CountingReader counting(reader);
    const auto start = std::chrono::steady_clock::now();
    // The envelope is moved away here; the sender and recipients in the log entry come from the
    // logger in ctx, which Session::Data prepared.
    Status st = inner_->HandleMessage(ctx, std::move(envelope), counting);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::Logger logger = log::FromContext(ctx);
    if (st) {
      logger.Info().Int("bytes", counting.n).Int("duration_ms", ms.count()).Msg("received email");
    } else {
      logger.Error().Err(st.error()).Int("bytes", counting.n).Int("duration_ms", ms.count()).Msg("received email");
    }
    return st;
  }

 private:
  HandlerPtr inner_;
};

// An unlinked file for one message; closed on every way out.
Result<int> SpoolFile() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // O_TMPFILE makes a file that never has a name. Not every file system supports it, so a failure
  // falls through to a named file.
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // mkostemp writes the chosen name over the X's, so it needs a writable string, and unlink can
  // then use the same string.
  std::string name = (dir / "brinmor-mail-XXXXXX").string();
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Errorf("failed to spool message: %s", std::strerror(errno));
  unlink(name.c_str());
  return fd;
}

// One write may take less than asked: if 40000 of 65536 bytes go out, the next round offers the
// remaining 25536. An interrupted call is repeated.
Status WriteAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("failed to spool message: %s", std::strerror(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

// Refuses a message whose header lines declare more nested bodies than a parser is given.
Status CheckNesting(int fd, size_t size) {
  // mmap rejects a length of zero, so an empty message passes here without a scan.
  if (size == 0) return Ok();
  // The mapping shows the scan the whole file as one string without a heap copy, and does not
  // depend on the file offset.
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return Errorf("failed to spool message: %s", std::strerror(errno));
  Defer unmap([&] { munmap(map, size); });
  const int bodies = CountNestedBodies(std::string_view(static_cast<const char*>(map), size));
  // With a limit of 64, a count of 64 passes and 65 is refused.
  if (bodies > kMaxNestedBodies) {
    return Errorf("parsing message: %w", Error(Sprintf("more than %d nested bodies", kMaxNestedBodies)));
  }
  return Ok();
}

// Mail and Rcpt fill envelope_, Data reads it, and Reset clears it between transactions.
class Session final : public smtp::Session {
 public:
  Session(const Server& server, Context ctx) : server_(server), ctx_(std::move(ctx)) {}

  Status Data(smtp::Reader& r) override {
    log::Logger logger =
        log::FromContext(ctx_).With().Str("smtp_from", envelope_.From).Strs("smtp_to", envelope_.To).Logger();
    Context ctx = log::WithLogger(ctx_, logger);
    const Server* server = &server_;
    HandlerPtr dispatch = std::make_shared<HandlerFunc>(
        [server](Context c, handler::Envelope e, smtp::Reader& reader) { return server->Dispatch(std::move(c), std::move(e), reader); });
    // The log stage is outermost, so its time and status cover spooling as well as the handlers.
    HandlerPtr stage = AccessLogMiddleware(std::move(dispatch));
    return stage->HandleMessage(ctx, envelope_, r);
  }
  Status Logout() override { return Ok(); }
  Status Mail(const std::string& from, const smtp::MailOptions&) override {
    envelope_.From = from;
    return Ok();
  }
  Status Rcpt(const std::string& to, const smtp::RcptOptions&) override {
    // A refused recipient never enters the envelope, so Dispatch sees just the accepted ones.
    if (!server_.Accepts(to)) {
      log::FromContext(ctx_).Warn().Str("smtp_rcpt_to", to).Msg("rejecting rcpt to: no matching route");
      return std::unexpected(smtp::MakeSMTPError(550, {5, 1, 1}, "no such recipient here"));
    }
    envelope_.To.push_back(to);
    return Ok();
  }
  void Reset() override { envelope_ = {}; }

 private:
  const Server& server_;
  Context ctx_;
  handler::Envelope envelope_;
};

class Backend final : public smtp::Backend {
 public:
  explicit Backend(const Server& server) : server_(server) {}
  Result<std::shared_ptr<smtp::Session>> NewSession(const smtp::Conn& conn) override {
    // This copy gains the client address; the server's own context stays free of it for other
    // connections.
    Context ctx = server_.Ctx();
    if (auto nc = conn.NetConn()) {
      const std::string addr = nc->RemoteAddr().Address;
      if (!addr.empty()) ctx = log::WithLogger(ctx, log::FromContext(ctx).With().Str("smtp_client", addr).Logger());
    }
    return std::shared_ptr<smtp::Session>(std::make_shared<Session>(server_, std::move(ctx)));
  }

 private:
  const Server& server_;
};

smtp::Options EngineOptions(const Server& server) {
  log::Logger logger = log::FromContext(server.Ctx()).With().Str("module", "smtp").Logger();
  smtp::Options o;
  o.Domain = server.Domain();
  o.MaxLineLength = 2000;
  // A negative limit is passed on as zero.
  o.MaxMessageBytes = server.Limits().MaxMessageBytes > 0 ? server.Limits().MaxMessageBytes : 0;
  o.MaxRecipients = server.Limits().MaxRecipients;
  o.ReverseProxyMode = true;
  o.AllowInsecureAuth = true;
  // The engine's read and write time-outs stay: an idle or stalled client is let go.
  o.Debug = [logger](std::string_view chunk) { logger.Debug().Msg(chunk); };
  // The callbacks hold the logger by value because they outlive this function.
  o.ErrorLog = [logger](std::string_view line) { logger.Error().Msg(line); };
  o.ConnErrorHandler = [logger](const platform::net::Addr& addr, const Error& err) {
    if (addr.Address.empty()) {
      logger.Error().Err(err).Msg("smtp connection error");
    } else {
      logger.Error().Err(err).Str("smtp_client", addr.Address).Msg("smtp connection error");
    }
  };
  return o;
}

}  // namespace

HandlerPtr AccessLogMiddleware(HandlerPtr inner) { return std::make_shared<AccessLog>(std::move(inner)); }

// Without an "@", find gives npos and substr keeps the whole text. The result points into the
// caller's string.
std::string_view LocalPart(std::string_view address) { return address.substr(0, address.find('@')); }

Server::Server(std::string domain, Options options)
    : domain_(std::move(domain)), limits_(options.Limits), ctx_(std::move(options.Ctx)) {}

void Server::RegisterRoute(handler::Route route) { routes_.push_back(std::move(route)); }

// The pointers lead into routes_, so a later RegisterRoute may invalidate them.
std::vector<const handler::Route*> Server::RoutesFor(std::string_view local_part) const {
  std::vector<const handler::Route*> named, catch_all;
  for (const auto& r : routes_) {
    if (r.IsCatchAll()) {
      catch_all.push_back(&r);
      continue;
    }
    for (const auto& rcpt : r.Recipients) {
      if (EqualFold(rcpt, local_part)) {
        named.push_back(&r);
        // A route that lists the same name twice is still selected once.
        break;
      }
    }
  }
  return named.empty() ? catch_all : named;
}

bool Server::Accepts(std::string_view address) const {
  // Without routes RoutesFor is empty too, so that case needs its own test to mean "take
  // everyone".
  return routes_.empty() || !RoutesFor(LocalPart(address)).empty();
}

std::vector<handler::MessageHandlerPtr> Server::HandlersForEnvelope(const handler::Envelope& envelope) const {
  std::vector<handler::MessageHandlerPtr> out;
  for (const auto& to : envelope.To) {
    for (const handler::Route* r : RoutesFor(LocalPart(to))) {
      // Handlers are compared by pointer, so two routes sharing one handler object yield it once.
      if (std::find(out.begin(), out.end(), r->Handler) == out.end()) out.push_back(r->Handler);
    }
  }
  return out;
}

Status Server::Dispatch(Context ctx, handler::Envelope envelope, smtp::Reader& reader) const {
  // The whole message is taken first: a message cut short or over the size limit is refused
  // whatever its parts are.
  BRINMOR_TRY_ASSIGN(int fd, SpoolFile());
  Defer close_fd([fd] { close(fd); });
  std::vector<uint8_t> buf(64 * 1024);
  size_t size = 0;
  for (;;) {
    auto n = reader.Read(buf);
    if (!n) {
      // The reader reports its normal end as an error, too; any other error returns before a
      // handler sees a part.
      if (n.error().Is(platform::net::ErrEOF)) break;
      return std::unexpected(Errorf("reading message: %w", n.error()));
    }
    BRINMOR_TRY(WriteAll(fd, std::span<const uint8_t>(buf.data(), *n)));
    size += *n;
  }
  BRINMOR_TRY(CheckNesting(fd, size));
  // The writes left the offset at the end, while DispatchSpooled needs the file from its start.
  if (lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(Errorf("failed to spool message: %s", std::strerror(errno)));
  // This must come before the call below, which moves the envelope away.
  const auto handlers = HandlersForEnvelope(envelope);
  return DispatchSpooled(std::move(ctx), std::move(envelope), fd, handlers);
}

asio::awaitable<Status> Server::Serve(Context ctx, platform::net::ListenerPtr listener) {
  // The engine lives in this coroutine's frame, so it stays alive until serving ends.
  smtp::Server engine(std::make_shared<Backend>(*this), EngineOptions(*this));
  co_return co_await engine.Serve(std::move(ctx), std::move(listener));
}

asio::awaitable<void> Server::ServeConn(Context ctx, platform::net::ConnPtr conn) {
  smtp::Server engine(std::make_shared<Backend>(*this), EngineOptions(*this));
  co_await engine.ServeConn(std::move(ctx), std::move(conn));
}

}  // namespace brinmor::mail::intake
