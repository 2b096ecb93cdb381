/*
 * Checks the parts of the DNS server without opening a socket: the server-text parser, the message
 * type built on libldns, the plug-in registry and the answering of raw queries. The chain tests
 * follow the path a real server takes, from text through ParseServerText and BuildChain to a
 * handler chain, which AnswerQuery then runs on wire bytes. Replies are parsed back from their
 * wire form before they are compared, so encoding is tested along with content. Registries are
 * filled and given their directive order before a chain is built.
 */
#include <gtest/gtest.h>
// libldns defines true and false as macros unless this header says they exist.
#include <stdbool.h>
#include <ldns/ldns.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <optional>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "servers/dns/instance.h"
#include "servers/dns/message.h"
#include "servers/dns/plugin.h"
#include "servers/dns/server_text.h"

namespace brinmor::servers::dns {
namespace BRINMOR_UNITY_ID {

// The raw string keeps its backslashes, so the parser itself has to undo the \" escapes. It also
// has to keep the braces inside the quotes from opening a block.
TEST(DnsServerTextTest, ReadsBlocksDirectivesQuotesAndNestedBlocks) {
  const char* text = R"(# a comment
tls://.:853 dns://.:53 {
  bind lo   # trailing comment
  template IN TXT _t.example.test {
    answer "{{ .Name }} 60 IN TXT \"a b\""
  }
  nodata
}
)";
  auto blocks = ParseServerText(text);
  ASSERT_TRUE(blocks) << blocks.error().Message();
  // Fatal, like the other size checks here, because the lines after it index into the list.
  ASSERT_EQ(blocks->size(), 1u);
  const ServerBlock& b = (*blocks)[0];
  EXPECT_EQ(b.Keys, (std::vector<std::string>{"tls://.:853", "dns://.:53"}));
  ASSERT_EQ(b.Directives.size(), 3u);
  EXPECT_EQ(b.Directives[0].Name, "bind");
  EXPECT_EQ(b.Directives[0].Args, std::vector<std::string>{"lo"});
  EXPECT_EQ(b.Directives[1].Args, (std::vector<std::string>{"IN", "TXT", "_t.example.test"}));
  ASSERT_EQ(b.Directives[1].Block.size(), 1u);
  // The quoted text stays one argument in spite of its spaces, and the quotes inside it have lost
  // their backslashes.
  EXPECT_EQ(b.Directives[1].Block[0].Args, std::vector<std::string>{"{{ .Name }} 60 IN TXT \"a b\""});
  EXPECT_EQ(b.Directives[1].Line, 4);
  EXPECT_TRUE(b.Directives[2].Args.empty());
}

TEST(DnsServerTextTest, BadInputIsAnError) {
  struct Case {
    const char* Name;
    std::string Text;
    const char* Want;
  };
  const Case cases[] = {
      {"unclosed block", "dns://.:53 {\n log\n", "line 3: unexpected end of input: missing \"}\""},
      {"unterminated quote", "dns://.:53 {\n x \"abc\n}", "line 2: unterminated quoted string"},
      {"no address", "{ log }", "line 1: expected a server address, found \"{\""},
      {"no brace", "dns://.:53\n", "line 2: expected \"{\" after the server address"},
      {"stray brace", "dns://.:53 {\n {\n}\n}", "line 2: unexpected \"{\""},
      {"empty directive name", "dns://.:53 {\n \"\" x\n}", "line 2: a directive needs a name"},
      {"empty server address", "\"\" {\n}", "line 1: a server address cannot be empty"},
      {"too deep", "a {\n" + std::string(20, 'x') + "\n" + [] {
         std::string s;
         for (int i = 0; i < 10; ++i) s += "d {\n";
         return s;
       }(), "line 11: blocks nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = ParseServerText(c.Text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.Want);
  }
}

TEST(DnsServerTextTest, ServerAddresses) {
  struct Case {
    const char* Key;
    const char* Scheme;
    const char* Zone;
    int Port;
  };
  // A key without a scheme is dns, a zone without a final dot gets one, and a missing port is 53
  // for dns and 853 for tls. An explicit 0 is kept and not replaced by the default.
  const Case cases[] = {
      {"tls://.:853", "tls", ".", 853}, {"https://.:8443", "https", ".", 8443},
      {".:53", "dns", ".", 53},         {"example.test", "dns", "example.test.", 53},
      {"tls://.", "tls", ".", 853},     {"https://example.test.:0", "https", "example.test.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Key);
    auto got = ParseServerAddress(c.Key);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Scheme, c.Scheme);
    EXPECT_EQ(got->Zone, c.Zone);
    EXPECT_EQ(got->Port, c.Port);
  }
  // In order: an unknown scheme, a port above 65535, a port that is no number, and a colon with
  // nothing after it, which does not fall back to the default.
  for (const char* bad : {"quic://.:53", ".:99999", ".:x", ".:"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseServerAddress(bad));
  }
}

TEST(DnsMessageTest, LongTXTValuesAreSplitAt255Bytes) {
  auto query = Message::Query("Long.Example.test.", kTypeTXT, 7);
  ASSERT_TRUE(query);
  struct Case {
    size_t Size;
    std::vector<size_t> Pieces;
  };
  // A TXT string has a one-byte length, so it holds at most 255 bytes: 600 becomes 255 + 255 + 90.
  // An empty value still gives one string of length 0, because a TXT record needs at least one.
  const Case cases[] = {{0, {0}}, {255, {255}}, {256, {255, 1}}, {600, {255, 255, 90}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Size);
    // A new reply for each size, so that answer 0 below is the one just added.
    Message reply = query->Reply();
    ASSERT_TRUE(reply.AddTXTAnswer(5, {std::string(c.Size, 'v')}));
    auto wire = reply.Wire();
    ASSERT_TRUE(wire);
    auto back = Message::Parse(*wire);
    ASSERT_TRUE(back);
    std::vector<size_t> sizes;
    for (const std::string& s : back->AnswerTXTStrings(0)) sizes.push_back(s.size());
    EXPECT_EQ(sizes, c.Pieces);
    EXPECT_EQ(back->Id(), 7);
    EXPECT_TRUE(back->Response());
    EXPECT_EQ(back->QuestionName(), "Long.Example.test.");
  }
}

// The question's name is written as the library itself writes a name, escapes included.
TEST(DnsMessageTest, QuestionNamesReadAsTheLibraryWritesThem) {
  struct Case {
    const char* Name;
    std::vector<std::string> Labels;
  };
  // The label with bytes outside ASCII contains a zero byte, so its length of 4 is given
  // explicitly; built from the bare literal, the string would end after two bytes.
  const Case cases[] = {
      {"letter case kept", {"www", "Example", "TEST"}},
      {"the root", {}},
      {"a dot inside a label", {"a.b", "test"}},
      {"zone-file characters", {"semi;colon", "par(en)", "back\\slash", "quote\"d", "$dollar", "@at"}},
      {"space and bytes outside ASCII", {"sp ace", std::string("\x7f\xff\x00\x01", 4), "~!"}},
      {"a label of 63 bytes", {std::string(63, 'x'), "test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The 12-byte header: ID 1, flags with recursion desired set, one question and no other
    // records.
    std::vector<uint8_t> wire = {0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (const std::string& label : c.Labels) {
      // Labels are written by hand as a length byte and the raw bytes, so "a.b" goes in as one
      // label of 3 bytes. In a textual name that dot would need an escape.
      wire.push_back(static_cast<uint8_t>(label.size()));
      wire.insert(wire.end(), label.begin(), label.end());
    }
    // The zero byte that ends the name, then type 16 (TXT) and class 1 (IN). For the root, that
    // zero byte is the whole name.
    const uint8_t tail[] = {0x00, 0x00, 0x10, 0x00, 0x01};
    wire.insert(wire.end(), std::begin(tail), std::end(tail));
    auto query = Message::Parse(wire);
    ASSERT_TRUE(query.has_value());
    // ldns_rdf2str allocates the string and leaves it to the caller to free. The null check comes
    // first because a std::string cannot be made from a null pointer.
    char* expected = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(query->Native()), 0)));
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(query->QuestionName(), std::string(expected));
    std::free(expected);
  }
}

TEST(DnsMessageTest, TypeNumbersAreTheNumbersOfTheirNames) {
  struct Case {
    const char* Name;
    std::optional<uint16_t> Number;
  };
  // TYPE65280 is the generic notation for a type without a name of its own. Names are matched with
  // their case, so "txt" is unknown, as is the empty string.
  const Case cases[] = {{"TXT", kTypeTXT}, {"A", kTypeA}, {"CAA", kTypeCAA},     {"TYPE65280", 65280},
                        {"NOPE", std::nullopt}, {"txt", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(TypeNumber(c.Name), c.Number);
  }
}

// A handler that answers nothing: it returns what it is told to.
class DnsFixedHandler final : public Handler {
 public:
  explicit DnsFixedHandler(std::function<Result<int>()> fn) : fn_(std::move(fn)) {}
  std::string_view Name() const override { return "fixed"; }
  // The writer is never used, so the reply has to come from the returned code alone. If fn_
  // throws, the exception leaves at the caller's co_await, where RunChain catches it and makes it
  // an error.
  asio::awaitable<Result<int>> ServeDNS(Context, ResponseWriter&, const Message&) override { co_return fn_(); }

 private:
  std::function<Result<int>()> fn_;
};

// The ID is always 42, which the fault test looks for in each reply. The name must be a valid one,
// as neither result is checked before it is used.
std::vector<uint8_t> DnsQueryWire(const char* name, uint16_t type) {
  auto q = Message::Query(name, type, 42);
  return *q->Wire();
}

BRINMOR_CO_TEST(DnsAnswerTest, FaultsAndMalformedQueriesGetAnAnswer) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Wire;
    HandlerPtr Chain;
    int WantRcode;
  };
  std::vector<Case> cases;
  // The header is complete, with ID 42 and one question, but the name starts with a label of 9
  // bytes and just one byte follows. Parsing fails, and the reply is made from the raw bytes, so
  // the ID is still 42.
  cases.push_back({"garbage after the header", {0, 42, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 9}, nullptr, kRcodeFormErr});
  cases.push_back({"no chain", DnsQueryWire("a.test.", kTypeA), nullptr, kRcodeServFail});
  cases.push_back({"handler error", DnsQueryWire("a.test.", kTypeA),
                   std::make_shared<DnsFixedHandler>([]() -> Result<int> { return Errorf("broken"); }), kRcodeServFail});
  cases.push_back({"handler throws", DnsQueryWire("a.test.", kTypeA),
                   std::make_shared<DnsFixedHandler>([]() -> Result<int> { throw std::runtime_error("boom"); }),
                   kRcodeServFail});
  // A failure code such as REFUSED is sent as the handler returned it. NOERROR in the next case
  // claims an answer that was never written, so it becomes SERVFAIL.
  cases.push_back({"refused without an answer", DnsQueryWire("a.test.", kTypeA),
                   std::make_shared<DnsFixedHandler>([]() -> Result<int> { return kRcodeRefused; }), kRcodeRefused});
  cases.push_back({"NOERROR but nothing written", DnsQueryWire("a.test.", kTypeA),
                   std::make_shared<DnsFixedHandler>([]() -> Result<int> { return kRcodeNoError; }), kRcodeServFail});
  const std::string udp = "udp", remote = "127.0.0.1:1";
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> got = co_await AnswerQuery(Background(), c.Chain, c.Wire, udp, remote);
    auto reply = Message::Parse(got);
    BRINMOR_CO_ASSERT(reply.has_value());
    EXPECT_EQ(reply->Id(), 42);
    EXPECT_TRUE(reply->Response());
    EXPECT_EQ(reply->Rcode(), c.WantRcode);
  }
  // A response, or a message too short for an ID, gets nothing back.
  std::vector<uint8_t> response = *Message::Query("a.test.", kTypeA, 1)->Reply().Wire();
  std::vector<uint8_t> got_response = co_await AnswerQuery(Background(), nullptr, response, udp, remote);
  EXPECT_TRUE(got_response.empty());
  // One byte is not enough for the two-byte ID, so there is nothing to address a reply with.
  std::vector<uint8_t> short_wire{7};
  std::vector<uint8_t> got_short = co_await AnswerQuery(Background(), nullptr, short_wire, udp, remote);
  EXPECT_TRUE(got_short.empty());
}

BRINMOR_CO_TEST(DnsChainTest, TemplateAnswersInDirectiveOrderAndPassesTheRest) {
  PluginRegistry registry;
  RegisterStandardPlugins(registry);
  registry.SetDirectiveOrder(StandardDirectiveOrder());
  // Two rules: the first in the text wins for its zone; the other passes on to no one.
  auto blocks = ParseServerText(R"(dns://.:0 {
    template IN TXT t.example.test {
      answer "{{ .Name }} 60 IN TXT \"first\""
    }
    template IN TXT example.test {
      answer "{{ .Name }} 30 IN TXT \"second\""
    }
    template IN MX mail.example.test {
      answer "mail.example.test. 300 IN MX 10 mx1.example.test."
      answer "{{ .Name }} 300 IN MX 20 mx2.example.test."
    }
  })");
  BRINMOR_CO_ASSERT(blocks.has_value());
  BlockSettings settings;
  auto chain = registry.BuildChain((*blocks)[0], settings);
  BRINMOR_CO_ASSERT(chain.has_value());
  struct Case {
    const char* Name;
    uint16_t Type;
    int Rcode;
    std::vector<std::string> Answers;
  };
  // Sub.T.example.test lies in both TXT zones and gets the rule that stands first in the text.
  // Zones match on whole labels, so tt.example.test is not under t.example.test and gets the
  // second rule. The block has no nodata, so a query that no rule takes runs off the end of the
  // chain and becomes SERVFAIL.
  const std::vector<Case> cases = {
      {"Sub.T.example.test.", kTypeTXT, kRcodeNoError, {"Sub.T.example.test.\t60\tIN\tTXT\t\"first\""}},
      {"x.example.test.", kTypeTXT, kRcodeNoError, {"x.example.test.\t30\tIN\tTXT\t\"second\""}},
      {"x.example.test.", kTypeA, kRcodeServFail, {}},
      {"other.test.", kTypeTXT, kRcodeServFail, {}},
      {"tt.example.test.", kTypeTXT, kRcodeNoError, {"tt.example.test.\t30\tIN\tTXT\t\"second\""}},
      // A fixed answer keeps its own owner; asked twice, so a record given away to the first
      // reply would show in the second.
      {"a.mail.example.test.", kTypeMX, kRcodeNoError,
       {"mail.example.test.\t300\tIN\tMX\t10 mx1.example.test.", "a.mail.example.test.\t300\tIN\tMX\t20 mx2.example.test."}},
      {"mail.example.test.", kTypeMX, kRcodeNoError,
       {"mail.example.test.\t300\tIN\tMX\t10 mx1.example.test.", "mail.example.test.\t300\tIN\tMX\t20 mx2.example.test."}},
  };
  const std::string udp = "udp", remote = "127.0.0.1:1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> wire = DnsQueryWire(c.Name, c.Type);
    std::vector<uint8_t> got = co_await AnswerQuery(Background(), *chain, wire, udp, remote);
    auto reply = Message::Parse(got);
    BRINMOR_CO_ASSERT(reply.has_value());
    EXPECT_EQ(reply->Rcode(), c.Rcode);
    EXPECT_EQ(reply->AnswerTexts(), c.Answers);
    // The fallback reply for SERVFAIL is built from the query without the authoritative flag;
    // replies from the template carry it.
    EXPECT_EQ(reply->Authoritative(), c.Rcode == kRcodeNoError);
  }
}

TEST(DnsChainTest, SetupErrors) {
  PluginRegistry registry;
  RegisterStandardPlugins(registry);
  registry.SetDirectiveOrder(StandardDirectiveOrder());
  struct Case {
    const char* Name;
    const char* Text;
    const char* Want;
  };
  // These texts all parse; the faults come up when the chain is built, and the messages still give
  // the line in the text. The last case has no expected message, so just the failure itself is
  // checked.
  const Case cases[] = {
      {"unknown directive", "dns://.:0 {\n  nosuch\n}", "line 2: unknown directive \"nosuch\""},
      {"tls with one file", "dns://.:0 {\n tls a\n}",
       "plugin/tls: line 2: wrong argument count or unexpected line ending after \"tls\""},
      {"log with an argument", "dns://.:0 {\n log x\n}",
       "plugin/log: line 2: wrong argument count or unexpected line ending after \"log\""},
      {"bad answer", "dns://.:0 {\n template IN TXT a {\n answer \"not a record\"\n }\n}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto blocks = ParseServerText(c.Text);
    ASSERT_TRUE(blocks) << blocks.error().Message();
    BlockSettings settings;
    auto got = registry.BuildChain((*blocks)[0], settings);
    ASSERT_FALSE(got);
    if (c.Want != nullptr) {
      EXPECT_EQ(got.error().Message(), c.Want);
    }
  }
  // RegisterStandardPlugins has already taken the name log, and a second registration under it
  // must be refused.
  EXPECT_FALSE(registry.Register("log", [](Controller&) { return Ok(); }));
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::servers::dns
