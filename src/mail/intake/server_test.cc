#include "mail/intake/server.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "mail/dmarc/handler.h"
#include "mail/dmarc/store.h"
#include "mail/intake/message.h"
#include "mail/testing/archives.h"
#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/log/logger.h"
#include "platform/net/pipe.h"

namespace brinmor::mail::intake {
namespace BRINMOR_UNITY_ID {

namespace net = platform::net;

// One part as a handler saw it.
struct IntakeSeen {
  // The recorder's name, which tells recorders sharing one journal apart.
  std::string Handler;
  std::string ContentType;
  std::string FileName;
  std::string Content;
  // Taken from the envelope, so it shows whether the decoded subject reached the handler.
  std::string Subject;
  bool operator==(const IntakeSeen&) const = default;
};

// Lets gtest print readable parts when a comparison of journals fails.
std::ostream& operator<<(std::ostream& os, const IntakeSeen& s) {
  return os << "{" << s.Handler << " " << s.ContentType << " " << s.FileName << " " << s.Content << " subject="
            << s.Subject << "}";
}

// Shared by the recorders and the test body. The mutex is needed because messages are dispatched
// on a thread that may block, which need not be the one running the test.
struct IntakeJournal {
  std::mutex Mu;
  std::vector<IntakeSeen> Seen;
  // Returns a copy made under the lock, so the test can inspect it without holding Mu.
  std::vector<IntakeSeen> Get() {
    std::lock_guard lock(Mu);
    return Seen;
  }
};

// Records every part it is given; takes the listed types (every part when none are listed) and
// fails on the content `fail_on`.
class IntakeRecorder final : public handler::MessageHandler {
 public:
  IntakeRecorder(std::string name, std::vector<std::string> types, std::shared_ptr<IntakeJournal> journal,
                 std::string fail_on = "")
      : name_(std::move(name)), types_(std::move(types)), journal_(std::move(journal)), fail_on_(std::move(fail_on)) {}
  std::vector<std::string> ContentTypes() const override { return types_; }
  asio::awaitable<Status> Handle(Context, handler::Envelope envelope, std::string content_type, std::string file_name,
                                 handler::PartReader& reader) override {
    // Reads the part whole, up to 1 MiB; a read error becomes the handler's status and nothing is
    // recorded.
    auto data = co_await handler::ReadAtMost(reader, 1 << 20);
    if (!data) co_return data.error();
    {
      // The inner block releases the lock before the coroutine goes on to its result.
      std::lock_guard lock(journal_->Mu);
      journal_->Seen.push_back({name_, content_type, file_name, *data, envelope.Subject});
    }
    // The part is already in the journal at this point, so a refused part still counts as seen. An
    // empty fail_on_ never fails.
    if (!fail_on_.empty() && *data == fail_on_) co_return Error(name_ + " refused " + *data);
    co_return Ok();
  }
  bool Matches(std::string_view content_type, std::string_view file_name) const override {
    // An empty type list has to be tested first, as it means "take everything" here; otherwise the
    // shared matching rule decides, which also looks at the file name.
    return types_.empty() || handler::MatchesContentType(types_, content_type, file_name);
  }

 private:
  std::string name_;
  std::vector<std::string> types_;
  std::shared_ptr<IntakeJournal> journal_;
  std::string fail_on_;
};

// Splits on LF and drops the CR before it. A final line end adds no empty last line, which keeps
// counting from the back of the replies dependable.
std::vector<std::string> IntakeLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Sends the script without waiting for replies, closes its writing side, then reads until the
// connection ends. Write results are dropped, so a failed write shows up as missing replies.
asio::awaitable<std::string> IntakeClient(net::ConnPtr c, std::string script) {
  (void)co_await c->Write(net::AsBytes(script));
  (void)co_await c->CloseWrite();
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    // Any read error ends the loop, the normal end of the stream included; what arrived before it
    // is returned.
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// Serves one in-memory connection with the whole script pipelined; the replies, one a line.
asio::awaitable<std::vector<std::string>> IntakeServe(Server& server, std::string script) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto [client, served] = net::Pipe(ex, 1 << 20);
  // Both sides must run together, since each waits for the other's bytes. The && operator finishes
  // when both are done and drops the void result, leaving the client's text. The server reference
  // therefore has to stay valid until then.
  auto out = co_await (server.ServeConn(Background(), served) && IntakeClient(client, std::move(script)));
  co_return IntakeLines(out);
}

// A transaction of HELO, MAIL, the RCPTs and, when given, DATA with the message, then QUIT.
std::string IntakeScript(const std::vector<std::string>& rcpts, const std::string& message) {
  // HELO is answered with a single line, whereas EHLO would list extensions on further lines and
  // shift the reply positions the tests use.
  std::string s = "HELO client\r\nMAIL FROM:<sender@example.org>\r\n";
  for (const auto& r : rcpts) s += "RCPT TO:<" + r + ">\r\n";
  if (!message.empty()) {
    s += "DATA\r\n";
    // The message must end in CRLF, or the closing dot would not stand on a line of its own. Dots
    // are not doubled, so no line of the message may begin with one.
    s += message;
    s += ".\r\n";
  }
  return s + "QUIT\r\n";
}

// CRLF line ends for a fixture written with LF.
std::string Crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Adds a CR before each LF unconditionally, so the text must not contain CRLF already.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Servers whose log goes nowhere.
Options IntakeQuiet() { return {.Ctx = platform::log::WithLogger(Background(), platform::log::Logger())}; }

TEST(IntakeServer, LocalPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dmarc@example.test", "dmarc"}, {"dmarc", "dmarc"}, {"a@b@c", "a"}, {"@example.test", ""}};
  // "a@b@c" gives "a" because the first "@" decides, and "@example.test" gives an empty local
  // part.
  for (const auto& [address, want] : cases) EXPECT_EQ(LocalPart(address), want) << address;
}

// One set of routes, the recipients tried against it in a single transaction, and the reply
// expected for each.
struct IntakeRcptCase {
  const char* Name;
  std::vector<handler::Route> Routes;
  std::vector<std::string> Rcpts;
  std::vector<std::string> Replies;  // one per RCPT
};

// Covers how a recipient is accepted or refused at RCPT. No message is sent, so the recorders
// serve merely as route targets.
BRINMOR_CO_TEST(IntakeServer, RecipientsByLocalPart) {
  auto journal = std::make_shared<IntakeJournal>();
  auto dmarc = std::make_shared<IntakeRecorder>("dmarc", std::vector<std::string>{}, journal);
  auto other = std::make_shared<IntakeRecorder>("other", std::vector<std::string>{}, journal);
  // Built from the 550 code, the enhanced code 5.1.1 and the text that Session::Rcpt returns.
  const std::string refused = "550 5.1.1 no such recipient here";
  std::vector<IntakeRcptCase> cases = {
      {"unknown local part", {{.Recipients = {"dmarc"}, .Handler = dmarc}}, {"nobody@example.test"}, {refused}},
      {"local part in any case, any domain",
       {{.Recipients = {"dmarc"}, .Handler = dmarc}},
       {"DMARC@example.test", "dmarc@elsewhere.example"},
       {"ok", "ok"}},
      {"catch-all takes the rest",
       {{.Recipients = {"dmarc"}, .Handler = dmarc}, {.Handler = other}},
       {"postmaster@example.test", "dmarc@example.test"},
       {"ok", "ok"}},
      {"a whole address never matches", {{.Recipients = {"dmarc@example.test"}, .Handler = dmarc}}, {"dmarc@example.test"}, {refused}},
      {"no routes take every recipient", {}, {"anyone@example.test"}, {"ok"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Server server("example.test", IntakeQuiet());
    for (auto& r : c.Routes) server.RegisterRoute(r);
    std::string script = IntakeScript(c.Rcpts, "");
    auto replies = co_await IntakeServe(server, std::move(script));
    // HELO, MAIL, then the RCPT replies.
    BRINMOR_CO_ASSERT(replies.size() >= 2 + c.Rcpts.size());
    for (size_t i = 0; i < c.Rcpts.size(); ++i) {
      const std::string want = c.Replies[i] == "ok" ? "250 2.0.0 I'll make sure <" + c.Rcpts[i] + "> gets this" : c.Replies[i];
      // Index 2 + i skips the HELO and MAIL replies.
      EXPECT_EQ(replies[2 + i], want) << c.Rcpts[i];
    }
  }
}

// Checks selection and order without SMTP. Routes x and y name their recipients, while the third
// has none and so catches the rest.
TEST(IntakeServer, HandlersForEnvelopeOncePerRouteInRecipientOrder) {
  auto journal = std::make_shared<IntakeJournal>();
  auto a = std::make_shared<IntakeRecorder>("a", std::vector<std::string>{}, journal);
  auto b = std::make_shared<IntakeRecorder>("b", std::vector<std::string>{}, journal);
  auto c = std::make_shared<IntakeRecorder>("c", std::vector<std::string>{}, journal);
  Server server("example.test", IntakeQuiet());
  server.RegisterRoute({.Recipients = {"x"}, .Handler = a});
  server.RegisterRoute({.Recipients = {"y"}, .Handler = b});
  server.RegisterRoute({.Handler = c});
  struct Case {
    const char* Name;
    std::vector<std::string> To;
    std::vector<handler::MessageHandlerPtr> Want;
  };
  const std::vector<Case> cases = {
      {"same route twice", {"x@d", "X@e"}, {a}},
      {"recipient order", {"y@d", "x@d"}, {b, a}},
      {"catch-all after named", {"x@d", "other@d"}, {a, c}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    // Handlers are compared by pointer and in order. For {"x@d", "other@d"} the first recipient
    // selects a, the second matches no name and falls to c, giving {a, c}. For "x@d" and "X@e" the
    // same route is found twice and a appears once.
    EXPECT_EQ(server.HandlersForEnvelope({.To = k.To}), k.Want);
  }
}

// One message, the reply to the end of its data, and the parts the journal must then hold, in
// order.
struct IntakeDataCase {
  const char* Name;
  std::string Message;  // LF line ends
  std::string Reply;
  std::vector<IntakeSeen> Seen;
};

// Covers decoding and structure. The refused messages expect an empty journal as well as a 554
// reply, which shows that the failure came before any part was offered.
BRINMOR_CO_TEST(IntakeServer, MessagesTakenApart) {
  const std::string queued = "250 2.0.0 OK: queued";
  std::vector<IntakeDataCase> cases = {
      {"no content type is one text/plain part",
       "Subject: plain\n\nhello\n",
       queued,
       {{"any", "text/plain", "", "hello\r\n", "plain"}}},
      {"a multipart without boundary",
       "Content-Type: multipart/mixed\n\n--x\n\nbody\n--x--\n",
       "554 5.0.0 Error: transaction failed: multipart message missing boundary",
       {}},
      {"a content type that does not parse",
       "Content-Type: garbage\n\nbody\n",
       R"(554 5.0.0 Error: transaction failed: parsing content-type "garbage": no media type)",
       {}},
      {"nested multipart is one part; the gzip attachment by its extension",
       "Subject: nested\n"
       "Content-Type: multipart/mixed; boundary=\"outer\"\n\n"
       "preamble\n"
       "--outer\n"
       "Content-Type: multipart/alternative; boundary=inner\n\n"
       "--inner\nContent-Type: text/plain\n\ntext\n--inner\nContent-Type: text/html\n\n<p>html</p>\n--inner--\n"
       "\n--outer\n"
       "Content-Type: application/octet-stream\n"
       "Content-Disposition: attachment; filename=\"dir/report.xml.gz\"\n\n"
       "gzipped\n"
       "--outer--\n",
       queued,
       {{"gzip", "application/octet-stream", "dir/report.xml.gz", "gzipped", "nested"}}},
      {"base64 in capitals with trailing blanks",
       "Content-Type: text/xml\nContent-Transfer-Encoding: BASE64  \n\nPGZlZWRiYWNrLz4=\n",
       queued,
       {{"any", "text/xml", "", "<feedback/>", ""}}},
      {"quoted-printable",
       "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9 =\nlong\n",
       queued,
       {{"any", "text/plain", "", "caf\xc3\xa9 long\r\n", ""}}},
      {"RFC 2047 subject in UTF-8",
       "Subject: =?UTF-8?B?UmVwb3J0IGbDvHI=?= =?utf-8?q?_example=2Etest?=\n\nx\n",
       queued,
       {{"any", "text/plain", "", "x\r\n", "Report f\xc3\xbcr example.test"}}},
      {"RFC 2047 subject in ISO-8859-1",
       "Subject: =?ISO-8859-1?Q?caf=E9?=\n\nx\n",
       queued,
       {{"any", "text/plain", "", "x\r\n", "caf\xc3\xa9"}}},
      {"RFC 2047 subject in another charset stays raw",
       "Subject: =?KOI8-R?B?8NLJ18XU?=\n\nx\n",
       queued,
       {{"any", "text/plain", "", "x\r\n", "=?KOI8-R?B?8NLJ18XU?="}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto journal = std::make_shared<IntakeJournal>();
    Server server("example.test", IntakeQuiet());
    // The gzip handler comes first: the catch-all recorder gets only what it leaves.
    auto gzip = std::make_shared<IntakeRecorder>("gzip", std::vector<std::string>{"application/gzip"}, journal);
    auto any_part = std::make_shared<IntakeRecorder>("any", std::vector<std::string>{}, journal);
    server.RegisterRoute({.Recipients = {"gz"}, .Handler = gzip});
    server.RegisterRoute({.Recipients = {"any"}, .Handler = any_part});
    // Case names beginning with "nested" go to the gzip recorder and the others to the catch-all
    // one, so renaming a case can change its recipient.
    const bool nested = std::string_view(c.Name).starts_with("nested");
    std::vector<std::string> rcpts = nested ? std::vector<std::string>{"gz@example.test"}
                                            : std::vector<std::string>{"any@example.test"};
    // The fixtures are written with LF and converted here, which is why the expected single-part
    // contents end in CRLF.
    std::string script = IntakeScript(rcpts, Crlf(c.Message));
    auto replies = co_await IntakeServe(server, std::move(script));
    // Six lines are expected: HELO, MAIL, RCPT, DATA, the end of data and QUIT.
    BRINMOR_CO_ASSERT(replies.size() >= 5u);
    EXPECT_EQ(replies[replies.size() - 2], c.Reply);
    // In the nested case one entry is expected from two top-level parts: the multipart/alternative
    // does not match the gzip recorder, while the attachment matches by its .gz name although its
    // type is application/octet-stream.
    EXPECT_EQ(journal->Get(), c.Seen);
  }
}

// A recorder that takes everything shows that an inner multipart arrives as a single part with its
// own boundaries still in place, not split into its leaves.
BRINMOR_CO_TEST(IntakeServer, NestedMultipartOfferedWhole) {
  auto journal = std::make_shared<IntakeJournal>();
  Server server("example.test", IntakeQuiet());
  server.RegisterRoute({.Handler = std::make_shared<IntakeRecorder>("any", std::vector<std::string>{}, journal)});
  const std::string message = Crlf(
      "Content-Type: multipart/mixed; boundary=outer\n\n"
      "--outer\n"
      "Content-Type: multipart/alternative; boundary=inner\n\n"
      "--inner\nContent-Type: text/plain\n\ntext\n--inner--\n"
      "--outer\n"
      "\n"
      "no headers\n"
      "--outer--\n");
  std::string script = IntakeScript({"x@example.test"}, message);
  auto replies = co_await IntakeServe(server, std::move(script));
  BRINMOR_CO_ASSERT(replies.size() >= 2u);
  EXPECT_EQ(replies[replies.size() - 2], std::string("250 2.0.0 OK: queued"));
  auto seen = journal->Get();
  BRINMOR_CO_ASSERT(seen.size() == 2u);
  EXPECT_EQ(seen[0].ContentType, std::string("multipart/alternative"));
  // The inner body as it must arrive, in CRLF form and with its closing boundary.
  const std::string inner = "--inner\r\nContent-Type: text/plain\r\n\r\ntext\r\n--inner--";
  // Searching for the text instead of comparing it leaves room for bytes around the inner body.
  const bool whole = seen[0].Content.find(inner) != std::string::npos;
  EXPECT_TRUE(whole) << seen[0].Content;
  // A part inside a multipart without a type counts as application/octet-stream here, whereas a
  // whole message without one counts as text/plain in MessagesTakenApart.
  EXPECT_EQ(seen[1].ContentType, std::string("application/octet-stream"));
  // No CRLF at the end: the line break before a boundary belongs to the boundary.
  EXPECT_EQ(seen[1].Content, std::string("no headers"));
}

// The recorder refuses the second of three parts. The client must see that handler's error, and
// the third part must not be offered.
BRINMOR_CO_TEST(IntakeServer, HandlerFailureStopsTheMessage) {
  auto journal = std::make_shared<IntakeJournal>();
  Server server("example.test", IntakeQuiet());
  server.RegisterRoute(
      {.Handler = std::make_shared<IntakeRecorder>("rec", std::vector<std::string>{}, journal, "second")});
  const std::string message = Crlf(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\n\nfirst\n--b\n\nsecond\n--b\n\nthird\n--b--\n");
  std::string script = IntakeScript({"x@example.test"}, message);
  auto replies = co_await IntakeServe(server, std::move(script));
  BRINMOR_CO_ASSERT(replies.size() >= 2u);
  EXPECT_EQ(replies[replies.size() - 2], std::string("554 5.0.0 Error: transaction failed: rec refused second"));
  auto seen = journal->Get();
  // Two entries, not one, because the recorder notes a part before it refuses it.
  BRINMOR_CO_ASSERT(seen.size() == 2u);
  EXPECT_EQ(seen[0].Content, std::string("first"));
  EXPECT_EQ(seen[1].Content, std::string("second"));
}

// A size limit, a message already in CRLF form, the expected reply, and how many parts the
// recorder may see.
struct IntakeLimitCase {
  const char* Name;
  int64_t MaxMessageBytes;
  std::string Message;
  std::string Reply;
  size_t Seen;
};

// Both limits are enforced before the parts are offered, so each refused message leaves the
// journal empty.
BRINMOR_CO_TEST(IntakeServer, SizeAndNestingLimits) {
  // In CRLF form this is 39 bytes: 22 for the header, 4 for two line ends, 11 for the body and 2
  // for its line end. A limit of 39 accepts it and 38 refuses it.
  const std::string small = Crlf("Content-Type: text/xml\n\n<feedback/>\n");
  std::string deep;
  // The <= makes 65 bodies, i from 0 to 64, one more than allowed. Each boundary line opens a part
  // whose header declares the next multipart.
  for (int i = 0; i <= kMaxNestedBodies; ++i) deep += Sprintf("Content-Type: multipart/mixed; boundary=b%d\n\n--b%d\n", i, i);
  deep += "\nleaf\n";
  std::string folded_deep;
  // The same 65 bodies with the type on a continuation line, so a scan that looked at single lines
  // would count none of them.
  for (int i = 0; i <= kMaxNestedBodies; ++i) folded_deep += Sprintf("Content-Type:\n multipart/mixed; boundary=b%d\n\n--b%d\n", i, i);
  std::string at_limit;
  // The < stops at 64 bodies, the largest accepted number.
  for (int i = 0; i < kMaxNestedBodies; ++i) at_limit += Sprintf("Content-Type: multipart/mixed; boundary=b%d\n\n--b%d\n", i, i);
  at_limit += "\nleaf\n";
  const std::string too_large = "552 5.3.4 Maximum message size exceeded";
  const std::string nested_refusal =
      Sprintf("554 5.0.0 Error: transaction failed: parsing message: more than %d nested bodies", kMaxNestedBodies);
  // The PDF case matches no recorder type, yet its reply is the size error, because Dispatch reads
  // the message to its end before it looks for handlers. The nesting cases set the limit to 0 and
  // rely on no size limit being applied, so nesting alone decides them.
  std::vector<IntakeLimitCase> cases = {
      {"exactly the limit", static_cast<int64_t>(small.size()), small, "250 2.0.0 OK: queued", 1},
      {"one byte over, a handler reads it", static_cast<int64_t>(small.size()) - 1, small, too_large, 0},
      {"over the limit, no handler reads it", 16,
       Crlf("Content-Type: application/pdf\n\n" + std::string(200, 'x') + "\n"), too_large, 0},
      {"too deeply nested", 0, Crlf(deep), nested_refusal, 0},
      {"too deeply nested through folded headers", 0, Crlf(folded_deep), nested_refusal, 0},
      {"nested up to the bound", 0, Crlf(at_limit), "250 2.0.0 OK: queued", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto journal = std::make_shared<IntakeJournal>();
    Server server("example.test", {.Limits = {.MaxMessageBytes = c.MaxMessageBytes, .MaxRecipients = 50}, .Ctx = IntakeQuiet().Ctx});
    // multipart/mixed is listed so that the message nested up to the bound has a taker: its single
    // top-level part is itself a multipart.
    server.RegisterRoute({.Handler = std::make_shared<IntakeRecorder>(
                              "rec", std::vector<std::string>{"text/xml", "multipart/mixed"}, journal)});
    std::string script = IntakeScript({"x@example.test"}, c.Message);
    auto replies = co_await IntakeServe(server, std::move(script));
    BRINMOR_CO_ASSERT(replies.size() >= 2u);
    EXPECT_EQ(replies[replies.size() - 2], c.Reply);
    EXPECT_EQ(journal->Get().size(), c.Seen);
  }
}

// The data ends without the closing dot, so Dispatch must see a read error instead of the normal
// end and give up before offering "part of" to the recorder.
BRINMOR_CO_TEST(IntakeServer, TruncatedMessageNeverQueued) {
  auto journal = std::make_shared<IntakeJournal>();
  Server server("example.test", IntakeQuiet());
  server.RegisterRoute({.Handler = std::make_shared<IntakeRecorder>("rec", std::vector<std::string>{}, journal)});
  // The client goes away in the middle of the data.
  std::string script = "HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<x@example.test>\r\nDATA\r\nSubject: cut\r\n\r\npart of";
  auto replies = co_await IntakeServe(server, script);
  // Checks each reply, since a connection that breaks off leaves no fixed position for the answer
  // to the data.
  for (const auto& r : replies) EXPECT_NE(r, "250 2.0.0 OK: queued");
  EXPECT_TRUE(journal->Get().empty());
}

// Reads a file whole, in binary mode so its bytes stay as they are. A file that cannot be opened
// gives an empty string, not an error, and would show up later as a failed case.
std::string IntakeFixture(const std::string& name) {
  std::ifstream in(std::string(BRINMOR_SOURCE_DIR) + "/src/mail/dmarc/testdata/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// base64 in lines of 76.
std::string IntakeBase64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (size_t i = 0; i < data.size(); i += 3) {
    // Packs three bytes into 24 bits, the first one highest. The casts to uint8_t keep bytes above
    // 127 from being sign-extended over the others.
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<uint8_t>(data[i + 2]);
    // Four groups of six bits, highest first: "Man" is 0x4D616E, giving 19, 22, 5 and 46, or
    // "TWFu".
    line += kAlphabet[(v >> 18) & 63];
    line += kAlphabet[(v >> 12) & 63];
    // Padding replaces groups that have no input byte: a lone "M" becomes "TQ==", and two bytes
    // leave one "=".
    line += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    line += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
    // The line grows by 4, so it reaches exactly 76 after 19 groups, or 57 input bytes.
    if (line.size() >= 76) {
      out += line + "\r\n";
      line.clear();
    }
  }
  // Writes a last, shorter line; input whose length is a multiple of 57 leaves none.
  if (!line.empty()) out += line + "\r\n";
  return out;
}

// Builds a report mail with a short text part and a base64 attachment. IntakeBase64 ends its
// output with CRLF, so the closing boundary starts on a new line. The result is in CRLF form and
// must not go through Crlf.
std::string IntakeReportMail(const std::string& type, const std::string& name, const std::string& data) {
  return "Subject: Report domain: example.test\r\n"
         "Content-Type: multipart/mixed; boundary=\"r\"\r\n\r\n"
         "--r\r\nContent-Type: text/plain\r\n\r\nA report.\r\n"
         "--r\r\nContent-Type: " + type + "\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n" + IntakeBase64(data) + "--r--\r\n";
}

// Runs the real DMARC handler behind a route and reads its store afterwards. The mail's text part
// must neither be stored nor cause a failure.
BRINMOR_CO_TEST(IntakeServer, DmarcRouteStoresReportsOnly) {
  struct Case {
    const char* Name;
    std::string Rcpt;
    std::string Message;
    std::string Reply;  // to the end of data, or to RCPT when no data is sent
    size_t Stored;
  };
  const std::string xml = IntakeFixture("minimal.xml");
  std::vector<Case> cases = {
      {"a gzip report", "dmarc@example.test", IntakeReportMail("application/gzip", "r.xml.gz", mail::testing::Gzip(xml)),
       "250 2.0.0 OK: queued", 1},
      {"a non-XML attachment", "dmarc@example.test", IntakeReportMail("text/xml", "r.xml", "this is not xml"),
       "554 5.0.0 Error: transaction failed: parsing dmarc xml: ", 0},
      {"an unknown local part", "nobody@example.test", "", "550 5.1.1 no such recipient here", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The test keeps its own share of the store so that it can list the contents after serving; a
    // new one per case keeps the counts independent.
    auto store = std::make_shared<dmarc::Memory>(0, platform::log::Logger());
    Server server("example.test", IntakeQuiet());
    server.RegisterRoute({.Recipients = {"dmarc"}, .Handler = std::make_shared<dmarc::Handler>(store, 1 << 20)});
    std::string script = IntakeScript({c.Rcpt}, c.Message);
    auto replies = co_await IntakeServe(server, std::move(script));
    // Four lines are the shortest run: HELO, MAIL, the refused RCPT and QUIT, with no DATA.
    BRINMOR_CO_ASSERT(replies.size() >= 4u);
    // Without a message the RCPT reply at index 2 is the one to check, otherwise the reply to the
    // data before QUIT's.
    const std::string& got = c.Message.empty() ? replies[2] : replies[replies.size() - 2];
    // An expected reply ending in a space is a prefix: the XML parser's own wording follows it and
    // is not pinned down.
    if (c.Reply.back() == ' ') {
      EXPECT_TRUE(got.starts_with(c.Reply)) << got;
    } else {
      EXPECT_EQ(got, c.Reply);
    }
    auto listed = co_await store->List(Background());
    BRINMOR_CO_ASSERT(listed.has_value());
    EXPECT_EQ(listed->size(), c.Stored);
  }
}

// The count works on lines, not on parsed structure. In "multipart and message" the second header
// follows a blank line and still counts, giving 2, while a header name that does not begin its
// line gives 0.
TEST(IntakeServer, CountNestedBodies) {
  struct Case {
    const char* Name;
    std::string Text;
    int Want;
  };
  const std::vector<Case> cases = {
      {"none", "Subject: x\n\nbody\n", 0},
      {"multipart and message", "Content-Type: multipart/mixed; b=1\n\nContent-Type: message/rfc822\n", 2},
      {"any letter case", "CONTENT-TYPE:MULTIPART/Mixed\n", 1},
      {"folded value", "Content-Type:\r\n\tmultipart/mixed;\r\n boundary=x\r\n", 1},
      {"leaf types", "Content-Type: text/plain\nContent-Type: application/zip\n", 0},
      {"in a body line", "x Content-Type: multipart/mixed\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CountNestedBodies(c.Text), c.Want);
  }
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::mail::intake
