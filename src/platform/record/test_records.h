#pragma once

// Small records shared by this package's tests.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/duration.h"
#include "platform/base/format.h"
#include "platform/record/record.h"

namespace brinmor::platform::record::testing {

// A text type holding a secret: String() masks, UnmaskedString() gives the clear text.
class Token {
 public:
  Token() = default;
  static Result<Token> Parse(std::string_view text) {
    if (text.empty()) return Error("empty token");
    Token t;
    t.value_ = text;
    return t;
  }
  std::string String() const { return value_.empty() ? "" : "***"; }
  std::string UnmaskedString() const { return value_; }
  bool operator==(const Token&) const = default;

 private:
  std::string value_;
};

// A text type without a clear form, failing as an address parser does.
class Addr {
 public:
  static Result<Addr> Parse(std::string_view text) {
    if (text.find('.') == std::string_view::npos) return Error("failed parsing ip");
    Addr a;
    a.text_ = text;
    return a;
  }
  std::string String() const { return text_; }
  bool operator==(const Addr&) const = default;

 private:
  std::string text_;
};

enum class Color { kRed = 1, kGreen = 2 };
inline std::span<const EnumName> RecordEnumNames(Color) {
  static constexpr EnumName kNames[] = {{1, "red"}, {2, "green"}};
  return kNames;
}

struct LogSection {
  std::string Level;  // an enum-constrained text: "debug", "info" or "warn"
  std::string File;  // a plain text with no doc
  int MaxSize = 0;  // "max-size": a key with a dash
  bool Compress = false;  // a bool of a nested record
  static const Record<LogSection>& Fields() {
    static const auto fields = Record<LogSection>()
                                   .Field(BRINMOR_FIELD(Level), "level")
                                   .Doc("least level that is logged")
                                   .Enum({"debug", "info", "warn"})
                                   .Field(BRINMOR_FIELD(File), "file")
                                   .Field(BRINMOR_FIELD(MaxSize), "max-size")
                                   .Field(BRINMOR_FIELD(Compress), "compress");
    return fields;
  }
};

struct Common {
  LogSection Logging;  // "log": key differs from the member name
  static const Record<Common>& Fields() {
    static const auto fields = Record<Common>().Field(BRINMOR_FIELD(Logging), "log");
    return fields;
  }
};

struct Service {
  std::string Name;  // a list element's text
  Duration Timeout;  // a Duration inside a list element
  std::optional<bool> Enabled = {};  // absent, true and false kept apart
  static const Record<Service>& Fields() {
    static const auto fields = Record<Service>()
                                   .Field(BRINMOR_FIELD(Name), "name")
                                   .Field(BRINMOR_FIELD(Timeout), "timeout")
                                   .Field(BRINMOR_FIELD(Enabled), "enabled");
    return fields;
  }
};

struct AppConfig {
  Common CommonConfig;  // squashed: its keys sit at the top level
  std::string ListenAddress = "127.0.0.1:4444";  // required, documented, with a default
  Duration ShutdownTimeout = 5 * Second;  // a Duration with a default
  uint8_t Retries = 3;  // a narrow unsigned number, for range errors
  int64_t Offset = 0;  // a signed 64-bit number
  double Rate = 0;  // a floating-point number
  Token ClientSecret;  // a secret text type: masked but for its clear form
  std::string Password;  // a secret plain string, left out of JSON when empty
  Addr BindIP;  // a text type whose parse fails without a "."
  Color Shade = Color::kRed;  // a named enum
  std::vector<std::string> EndpointURLS;  // a list; its member name has an upper-case run
  std::optional<std::vector<std::string>> Tags;  // an optional list under its own JSON name ("tag_list")
  std::map<std::string, std::string> Labels;  // a string map
  std::vector<Service> Services;  // a list of records
  std::optional<Service> Defaults;  // an optional record
  nlohmann::ordered_json Config;  // free-form JSON, with no flag
  std::string Internal;  // key "-": the decoder never sets it
  bool JSON = false;  // a bool whose member name is all capitals
  static const Record<AppConfig>& Fields() {
    static const auto fields =
        Record<AppConfig>()
            .Describe("the application's configuration")
            .Field(BRINMOR_FIELD(CommonConfig), "common")
            .Squash()
            .Field(BRINMOR_FIELD(ListenAddress), "listen-address")
            .Doc("address to listen on")
            .Required()
            .Field(BRINMOR_FIELD(ShutdownTimeout), "shutdown-timeout")
            .Field(BRINMOR_FIELD(Retries), "retries")
            .Field(BRINMOR_FIELD(Offset), "offset")
            .Field(BRINMOR_FIELD(Rate), "rate")
            .Field(BRINMOR_FIELD(ClientSecret), "client-secret")
            .Secret()
            .Field(BRINMOR_FIELD(Password), "password")
            .Secret()
            .OmitEmpty()
            .Field(BRINMOR_FIELD(BindIP), "bind-ip")
            .Field(BRINMOR_FIELD(Shade), "shade")
            .Field(BRINMOR_FIELD(EndpointURLS), "endpoint-urls")
            .Field(BRINMOR_FIELD(Tags), "tags")
            .Json("tag_list")
            .Field(BRINMOR_FIELD(Labels), "labels")
            .Field(BRINMOR_FIELD(Services), "services")
            .Field(BRINMOR_FIELD(Defaults), "defaults")
            .Field(BRINMOR_FIELD(Config), "config")
            .NoFlag()
            .Field(BRINMOR_FIELD(Internal), "-")
            .Field(BRINMOR_FIELD(JSON), "json");
    return fields;
  }
};

}  // namespace brinmor::platform::record::testing
