/*
 * Plays the client's side of the STARTTLS dialogues over a pipe and compares everything observable
 * about each exchange: the error, the bytes left for routing and the full text of the server's
 * answers. Each table row goes through RunCases to Converse, which runs one dialogue on a fresh
 * pipe and condenses the result into an Outcome. The SMTP and IMAP tests differ in their tables
 * and in the negotiate function they pass. The quoting of a client's first word, which shows up in
 * the SMTP error texts, is also tested on its own.
 */
#include "tunnel/routing/starttls.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "platform/base/testing/run.h"
#include "platform/net/pipe.h"
#include "platform/net/testing_internal.h"

namespace brinmor::tunnel::routing {
namespace BRINMOR_UNITY_ID {

namespace pnet = platform::net;
using platform::net::testing::ReadAll;

// ReadAhead is filled only on success and Error only on failure, so a row expecting an error also
// expects no read-ahead.
struct Outcome {
  std::string Error;       // empty: the dialogue succeeded
  bool NoStarttls = false;  // the error wraps ErrNoStartTLS
  std::string ReadAhead;  // what the dialogue left for routing
  std::string Answers;     // everything the client was sent
};

// The client sends its whole script at once (then ends its writing side when asked) while the
// dialogue runs on the other end of a pipe.
asio::awaitable<Outcome> Converse(NegotiateFunc negotiate, std::string script, bool close_write) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, server] = pnet::Pipe(ex);
  // This write finishes before the dialogue starts reading, so the pipe has to take the whole
  // script without a reader. The largest is 4107 bytes: a 4097-byte EHLO line with its line feed,
  // then 10 bytes of STARTTLS.
  Status sent = co_await client->Write(pnet::AsBytes(script));
  EXPECT_TRUE(sent.has_value());
  // With the writing side ended, a dialogue that wants another line gets EOF instead of waiting
  // for one.
  if (close_write) (void)co_await client->CloseWrite();
  Result<std::vector<uint8_t>> result = co_await negotiate(server);
  // Closed before the answers are collected, so that ReadAll meets an end of stream.
  server->Close();
  Result<std::string> answers = co_await ReadAll(client);
  Outcome out;
  // A failed read becomes an empty string, which matches no row, since each one expects at least
  // the greeting.
  out.Answers = answers ? *answers : "";
  if (result) {
    out.ReadAhead.assign(result->begin(), result->end());
  } else {
    out.Error = result.error().Message();
    // Checked apart from the text because the distinction matters: a client that leaves (EOF) or
    // sends a malformed line is not counted as one that did not start TLS.
    out.NoStarttls = result.error().Is(ErrNoStartTLS);
  }
  co_return out;
}

// CloseWrite stands last with a default, so that only the row that keeps the client's side open
// has to spell it out.
struct Case {
  const char* Name;
  std::string Script;
  std::string Error;
  bool NoStarttls;
  std::string ReadAhead;
  std::string Answers;
  bool CloseWrite = true;
};

void RunCases(const NegotiateFunc& negotiate, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // All rows share the expectations below, so the name is what tells which row failed.
    SCOPED_TRACE(c.Name);
    Outcome got = brinmor::testing::RunCoroutine(Converse(negotiate, c.Script, c.CloseWrite), 5 * Second);
    EXPECT_EQ(got.Error, c.Error);
    EXPECT_EQ(got.NoStarttls, c.NoStarttls);
    EXPECT_EQ(got.ReadAhead, c.ReadAhead);
    EXPECT_EQ(got.Answers, c.Answers);
  }
}

// The expected answers show how far each dialogue got: the greeting alone means the first line was
// refused, the offer means EHLO was accepted, and "220 Go ahead" comes only with success.
TEST(StartTLSTest, SMTPDialogue) {
  const std::string greeting = "220 mx.example.test Service ready\r\n";
  const std::string offer = "250-mx.example.test G'day!\r\n250 STARTTLS\r\n";
  // "EHLO " and the name and the carriage return: the longest line read.
  const std::string longest = "EHLO " + std::string(kMaxDialogueLine - 6, 'n') + "\r\n";
  // 5 + 4091 + 1 = 4097 counted bytes, one over the limit; the line feed is not counted.
  const std::string too_long = "EHLO " + std::string(kMaxDialogueLine - 5, 'n') + "\r\n";
  // In "\x01hello" the escape ends at the h, which is no hex digit. A following word that began
  // with a to f would be swallowed into the escape.
  const std::vector<Case> cases = {
      {"EHLO then STARTTLS; what follows is kept", "EHLO client.test\r\nSTARTTLS\r\n\x16\x03\x01hello", "", false,
       "\x16\x03\x01hello", greeting + offer + "220 Go ahead\r\n"},
      {"bare line feeds", "EHLO client.test\nSTARTTLS\n", "", false, "", greeting + offer + "220 Go ahead\r\n"},
      {"STARTTLS in lower case", "EHLO client.test\r\nstarttls\r\n",
       "client did not start TLS: expecting STARTTLS, got \"starttls\"", true, "", greeting + offer},
      {"another command instead of STARTTLS", "EHLO client.test\r\nMAIL FROM:<a@example.test>\r\n",
       "client did not start TLS: expecting STARTTLS, got \"MAIL\"", true, "", greeting + offer},
      {"HELO", "HELO client.test\r\n", "client did not start TLS: expecting EHLO, got \"HELO\"", true, "", greeting},
      {"ehlo in lower case", "ehlo client.test\r\n", "client did not start TLS: expecting EHLO, got \"ehlo\"", true, "",
       greeting},
      {"EHLO without a name", "EHLO\r\n", "client did not start TLS: expecting EHLO, got \"EHLO\"", true, "",
       greeting},
      {"EHLO glued to its name", "EHLOclient\r\n", "client did not start TLS: expecting EHLO, got \"EHLOclient\"",
       true, "", greeting},
      {"the longest line", longest + "STARTTLS\r\n", "", false, "", greeting + offer + "220 Go ahead\r\n"},
      {"one byte longer", too_long, "client did not start TLS: line longer than 4096 bytes", true, "", greeting},
      // Refused as soon as the limit is passed, with the client still sending.
      {"a long line without end", std::string(kMaxDialogueLine + 1, 'x'),
       "client did not start TLS: line longer than 4096 bytes", true, "", greeting, false},
      {"the client leaves after EHLO", "EHLO client.test\r\n", "EOF", false, "", greeting + offer},
  };
  // The name must be the one written into greeting and offer above.
  RunCases(NegotiateSMTPStartTLS("mx.example.test"), cases);
}

// Unlike in SMTP, commands match in any case here, and other commands are answered under the
// client's tag without ending the dialogue, apart from LOGOUT.
TEST(StartTLSTest, IMAPDialogue) {
  const std::string greeting = "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] IMAP4rev1 Service Ready\r\n";
  std::string noops, noop_answers;
  // Tags n1 to n8 use up the whole allowance of 8 commands.
  for (int i = 1; i <= 8; ++i) {
    noops += "n" + std::to_string(i) + " NOOP\r\n";
    noop_answers += "n" + std::to_string(i) + " OK NOOP completed\r\n";
  }
  // Cuts where the eighth line starts, leaving n1 to n7, so that a STARTTLS added after them is
  // the eighth command and still accepted.
  std::string seven = noops.substr(0, noops.rfind("n8"));
  std::string seven_answers = noop_answers.substr(0, noop_answers.rfind("n8"));
  // In the row of eight NOOPs the STARTTLS is a ninth command and gets no answer. The overlong row
  // counts 2 + 4094 + 1 = 4097 bytes, again one over the limit.
  const std::vector<Case> cases = {
      {"CAPABILITY, NOOP, STARTTLS; what follows is kept", "a1 CAPABILITY\r\na2 NOOP\r\na3 STARTTLS\r\n\x16\x03\x01",
       "", false, "\x16\x03\x01",
       greeting + "* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\na1 OK CAPABILITY completed\r\n" +
           "a2 OK NOOP completed\r\na3 OK Begin TLS negotiation now\r\n"},
      {"commands in any case", "x starttls\r\n", "", false, "", greeting + "x OK Begin TLS negotiation now\r\n"},
      {"anything else is not available yet", "a1 LOGIN user secret\r\na2 STARTTLS\r\n", "", false, "",
       greeting + "a1 BAD LOGIN is not available before STARTTLS\r\na2 OK Begin TLS negotiation now\r\n"},
      {"STARTTLS as the eighth command", seven + "s STARTTLS\r\n", "", false, "",
       greeting + seven_answers + "s OK Begin TLS negotiation now\r\n"},
      {"eight commands without STARTTLS", noops + "s STARTTLS\r\n",
       "client did not start TLS: no STARTTLS after 8 commands", true, "", greeting + noop_answers},
      {"LOGOUT", "a1 LOGOUT\r\n", "client did not start TLS: client logged out", true, "",
       greeting + "* BYE Logging out\r\na1 OK LOGOUT completed\r\n"},
      {"a line without a tag", "STARTTLS\r\n", "malformed command line \"STARTTLS\"", false, "", greeting},
      {"one byte longer than a line may be", "a " + std::string(kMaxDialogueLine - 2, 'x') + "\r\n",
       "client did not start TLS: line longer than 4096 bytes", true, "", greeting},
      {"the client leaves", "a1 NOOP\r\n", "EOF", false, "", greeting + "a1 OK NOOP completed\r\n"},
  };
  RunCases(NegotiateIMAPStartTLS(), cases);
}

// The last input holds a control byte and a quote: they come back as the text \x01 and \", so a
// client's raw bytes do not reach an error message.
TEST(StartTLSTest, CommandVerbIsTheQuotedFirstWord) {
  EXPECT_EQ(CommandVerb("MAIL FROM:<a@example.test>"), "\"MAIL\"");
  EXPECT_EQ(CommandVerb("NOSPACE"), "\"NOSPACE\"");
  EXPECT_EQ(CommandVerb("\x01\"x y"), "\"\\x01\\\"x\"");
}

}  // namespace
}  // namespace brinmor::tunnel::routing
