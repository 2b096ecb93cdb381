// The framework's own plug-ins: bind, log, debug, errors and tls configure the block or watch
// its queries; template answers from record templates.

#include <algorithm>
#include <cctype>

#include "platform/base/format.h"
#include "servers/dns/challenge_store.h"
#include "servers/dns/plugin.h"

namespace brinmor::servers::dns {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 can have.
std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True when name is zone or lies below it; both fully qualified.
bool InZone(std::string_view name, std::string_view zone) {
  std::string n = LowerText(name), z = LowerText(zone);
  // The root holds every name. It needs its own case because the test below wants a dot before the
  // zone, and in "example.test." the character before the final dot is a t.
  if (z == ".") return true;
  if (n == z) return true;
  return n.size() > z.size() && n.compare(n.size() - z.size(), z.size(), z) == 0 && n[n.size() - z.size() - 1] == '.';
}

class LogHandler final : public Handler {
 public:
  LogHandler(HandlerPtr next, platform::log::Logger logger) : next_(std::move(next)), logger_(std::move(logger)) {}
  std::string_view Name() const override { return "log"; }
  asio::awaitable<Result<int>> ServeDNS(Context ctx, ResponseWriter& w, const Message& request) override {
    // The rest of the chain runs first, so the line can carry the outcome.
    Result<int> got = co_await NextOrFailure("log", next_, ctx, w, request);
    // A failed call has no response code, so it is logged as SERVFAIL; the error itself is
    // returned unchanged for the handlers further out.
    logger_.Info()
        .Str("remote", w.RemoteAddr())
        .Str("proto", std::string(w.Transport()))
        .Str("name", request.QuestionName())
        .Str("type", TypeName(request.QuestionType()))
        .Int("rcode", got ? *got : kRcodeServFail)
        .Msg("query");
    co_return got;
  }

 private:
  HandlerPtr next_;
  platform::log::Logger logger_;
};

class ErrorsHandler final : public Handler {
 public:
  ErrorsHandler(HandlerPtr next, platform::log::Logger logger) : next_(std::move(next)), logger_(std::move(logger)) {}
  std::string_view Name() const override { return "errors"; }
  asio::awaitable<Result<int>> ServeDNS(Context ctx, ResponseWriter& w, const Message& request) override {
    Result<int> got = co_await NextOrFailure("errors", next_, ctx, w, request);
    // Only an error counts here. A result that holds a response code is not logged, whatever the
    // code is. The error is passed on after logging, so this handler never turns a failure into an
    // answer.
    if (!got) {
      logger_.Error()
          .Err(got.error())
          .Str("name", request.QuestionName())
          .Str("type", TypeName(request.QuestionType()))
          .Msg("plugin error");
    }
    co_return got;
  }

 private:
  HandlerPtr next_;
  platform::log::Logger logger_;
};

// The placeholders of an answer line: {{ .Name }}, {{ .Type }} and {{ .Class }}.
std::string RenderAnswer(std::string_view text, const std::string& name, const std::string& type,
                         const std::string& klass) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string_view inner = text.substr(open + 2, close - open - 2);
    while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
    if (inner == ".Name") {
      out += name;
    } else if (inner == ".Type") {
      out += type;
    } else if (inner == ".Class") {
      out += klass;
    } else {
      // An unknown placeholder stays as written, braces included.
      out.append(text.substr(open, close + 2 - open));
    }
    i = close + 2;
  }
  // Takes the tail after the last placeholder, or from an opening without its closing braces
  // onwards. At the end of the text this appends nothing.
  out.append(text.substr(i));
  return out;
}

// One use of the template directive, in checked form. Answers and Fixed run in parallel and must
// keep the same length, because the handler indexes both with one counter.
struct TemplateRule {
  std::string Class;  // "IN" or "ANY"
  std::string Type;   // a mnemonic or "ANY"
  std::optional<uint16_t> TypeNumber;  // of a mnemonic that names a type: compared without text
  // Fully qualified names; the setup puts in the root when none is given, so the list is not
  // empty.
  std::vector<std::string> Zones;
  std::vector<std::string> Answers;
  // Per answer: the record itself when its text has no placeholder, else null.
  std::vector<std::shared_ptr<const Record>> Fixed;
};

class TemplateHandler final : public Handler {
 public:
  TemplateHandler(HandlerPtr next, TemplateRule rule) : next_(std::move(next)), rule_(std::move(rule)) {}
  std::string_view Name() const override { return "template"; }
  asio::awaitable<Result<int>> ServeDNS(Context ctx, ResponseWriter& w, const Message& request) override {
    // A query the rule does not cover goes on to the next handler untouched; a covered one ends
    // here.
    if (!Matches(request)) co_return co_await NextOrFailure("template", next_, ctx, w, request);
    Message reply = request.Reply();
    reply.SetAuthoritative(true);
    std::string name, type;  // for the answers with placeholders only
    for (size_t i = 0; i < rule_.Answers.size(); ++i) {
      // Name and type are worked out at the first answer that has placeholders and then reused; a
      // rule of fixed answers skips this work.
      if (!rule_.Fixed[i] && name.empty()) {
        name = request.QuestionName();
        type = TypeName(request.QuestionType());
      }
      // A fixed record is added without parsing its text again. The others are rendered and parsed
      // for each query, which can still fail for the name asked for.
      Status added = rule_.Fixed[i] ? reply.AddAnswer(*rule_.Fixed[i])
                                    : reply.AddAnswerText(RenderAnswer(rule_.Answers[i], name, type, "IN"));
      // Leaves before anything is written, so no half-filled reply goes out.
      if (!added) co_return Errorf("plugin/template: %w", added.error());
    }
    // A rule without answers also gets here and sends an empty NOERROR reply, which stops the
    // chain for its names.
    BRINMOR_CO_TRY(w.WriteMsg(reply));
    co_return kRcodeNoError;
  }

 private:
  bool Matches(const Message& request) const {
    // Must come first: the checks below read the question.
    if (!request.HasQuestion()) return false;
    if (rule_.Class != "ANY" && !(rule_.Class == "IN" && request.QuestionClass() == kClassIN)) return false;
    // The number is compared when the type has one; otherwise the mnemonic is compared with the
    // text form of the query's type.
    if (rule_.Type != "ANY" && (rule_.TypeNumber ? *rule_.TypeNumber != request.QuestionType()
                                                 : rule_.Type != TypeName(request.QuestionType())))
      return false;
    const std::string name = request.QuestionName();
    return std::any_of(rule_.Zones.begin(), rule_.Zones.end(), [&](const std::string& z) { return InZone(name, z); });
  }

  HandlerPtr next_;
  TemplateRule rule_;
};

// Each use of the directive becomes a rule and a handler of its own, so several templates form a
// chain in which the first match answers.
Status SetupTemplate(Controller& c) {
  while (c.Next()) {
    const auto& args = c.Args();
    if (args.size() < 2) return c.PluginError(c.ArgErr());
    TemplateRule rule;
    // "any" is taken in any case, but "IN" must be written in capitals: "in" is refused just
    // below. The type, by contrast, is turned into capitals.
    rule.Class = LowerText(args[0]) == "any" ? "ANY" : args[0];
    if (rule.Class != "IN" && rule.Class != "ANY") return c.PluginError(Errorf("unsupported class %q", args[0]));
    rule.Type = args[1];
    for (char& ch : rule.Type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (rule.Type != "ANY") rule.TypeNumber = TypeNumber(rule.Type);
    for (size_t i = 2; i < args.size(); ++i) rule.Zones.push_back(NormalizeFQDN(args[i]));
    if (rule.Zones.empty()) rule.Zones.push_back(".");
    for (const Directive& d : c.Block()) {
      if (d.Name != "answer" || d.Args.size() != 1)
        return c.PluginError(Errorf("line %d: expected one quoted answer, found %q", d.Line, d.Name));
      // Checked once with a stand-in name, so a bad line fails the start, not every query.
      Message probe;
      // The rule's type stands in for the query's type here, which is the literal "ANY" for a rule
      // that covers all types.
      Status ok = probe.AddAnswerText(RenderAnswer(d.Args[0], "probe.invalid.", rule.Type, "IN"));
      if (!ok) return c.PluginError(Errorf("line %d: %w", d.Line, ok.error()));
      rule.Answers.push_back(d.Args[0]);
      std::shared_ptr<const Record> fixed;
      // Any opening braces, even of an unknown placeholder, keep the answer out of the fixed ones,
      // so it goes through RenderAnswer on each query.
      if (d.Args[0].find("{{") == std::string::npos) {
        Result<Record> parsed = Record::Parse(d.Args[0]);
        if (!parsed) return c.PluginError(Errorf("line %d: %w", d.Line, parsed.error()));
        fixed = std::make_shared<const Record>(std::move(*parsed));
      }
      // Pushed also when null, to keep Fixed in step with Answers.
      rule.Fixed.push_back(std::move(fixed));
    }
    // The rule is captured by value because the local one ends with this round of the loop. Copies
    // share the parsed records through their pointers.
    c.AddPlugin([rule](HandlerPtr next) -> HandlerPtr { return std::make_shared<TemplateHandler>(next, rule); });
  }
  return Ok();
}

}  // namespace

void RegisterStandardPlugins(PluginRegistry& registry) {
  (void)registry.Register("bind", [](Controller& c) -> Status {
    while (c.Next()) {
      if (c.Args().empty()) return c.PluginError(c.ArgErr());
      // Addresses add up over the arguments and over repeated bind lines.
      for (const std::string& a : c.Args()) c.Settings().Bind.push_back(a);
    }
    return Ok();
  });
  (void)registry.Register("tls", [](Controller& c) -> Status {
    while (c.Next()) {
      if (c.Args().size() != 2) return c.PluginError(c.ArgErr());
      // A later tls line replaces an earlier one; certificate and key are set together.
      c.Settings().CertFile = c.Args()[0];
      c.Settings().KeyFile = c.Args()[1];
    }
    return Ok();
  });
  (void)registry.Register("debug", [](Controller& c) -> Status {
    while (c.Next()) {
      if (!c.Args().empty()) return c.PluginError(c.ArgErr());
      c.Settings().Debug = true;
    }
    return Ok();
  });
  (void)registry.Register("log", [](Controller& c) -> Status {
    while (c.Next()) {
      if (!c.Args().empty()) return c.PluginError(c.ArgErr());
      c.Settings().LogQueries = true;
      // The logger is copied out first, so the factory keeps no reference to the controller, which
      // it may outlive.
      platform::log::Logger logger = c.Settings().Logger;
      c.AddPlugin([logger](HandlerPtr next) -> HandlerPtr { return std::make_shared<LogHandler>(next, logger); });
    }
    return Ok();
  });
  (void)registry.Register("errors", [](Controller& c) -> Status {
    while (c.Next()) {
      if (!c.Args().empty()) return c.PluginError(c.ArgErr());
      c.Settings().LogErrors = true;
      platform::log::Logger logger = c.Settings().Logger;
      c.AddPlugin([logger](HandlerPtr next) -> HandlerPtr { return std::make_shared<ErrorsHandler>(next, logger); });
    }
    return Ok();
  });
  (void)registry.Register("template", SetupTemplate);
}

// Holds the same names as the registrations above, so adding or renaming a plug-in means changing
// both.
std::vector<std::string> StandardDirectiveOrder() { return {"bind", "log", "debug", "errors", "tls", "template"}; }

}  // namespace brinmor::servers::dns
