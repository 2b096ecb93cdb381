/*
 * Turns a handler's options into one JSON answer and at most a few log lines. Each option holds
 * one immutable setting; RespondWithStatus and Problem apply them in order to a fresh
 * ResponseConfig, log what is meant for the log, and build the body from the rest. Both end in
 * Write, which sends the status before it encodes the body. Payloads are turned into JSON values
 * when the option is made, but into text only in Encode, which sorts the members and refuses
 * numbers JSON cannot hold.
 */
#include "common/httpserver/response.h"

#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/record/json.h"

namespace brinmor::common::httpserver {

namespace internal {

struct ResponseConfig {
  std::optional<nlohmann::ordered_json> Payload;  // the encoded answer, if any
  bool Mergeable = false;  // the payload is an open object the message can be merged into
  Error LogErr;  // logged with the request, never shown
  std::string LogMessage;  // logged with the request, never shown
  std::string PublicMessage;  // shown to the client
};

}  // namespace internal

struct ResponseOption::Value {
  enum class ValueKind { kData, kError, kLogMessage, kPublicMessage };
  ValueKind Kind;  // which of the members below is set
  std::optional<nlohmann::ordered_json> Payload = {};
  bool Mergeable = false;
  Error Err = {};
  std::string Text = {};
};

// Each kind overwrites its own slot, so the last option of a kind wins. Payload and Mergeable
// change together: a later Data option with an absent value also removes the payload of an earlier
// one.
void ResponseOption::Apply(internal::ResponseConfig& config) const {
  if (!v_) return;
  switch (v_->Kind) {
    case Value::ValueKind::kData:
      config.Payload = v_->Payload;
      config.Mergeable = v_->Mergeable;
      break;
    case Value::ValueKind::kError: config.LogErr = v_->Err; break;
    case Value::ValueKind::kLogMessage: config.LogMessage = v_->Text; break;
    case Value::ValueKind::kPublicMessage: config.PublicMessage = v_->Text; break;
  }
}

namespace {

using platform::record::Kind;

ResponseOption MakeOption(ResponseOption::Value v) {
  return ResponseOption(std::make_shared<const ResponseOption::Value>(std::move(v)));
}

// JSON has no form for NaN and the infinities; the standard encoder refuses them.
struct UnsupportedValue {
  double Value;
};

// The JSON value with every object's members in ascending key order.
nlohmann::json Sorted(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      // nlohmann::json keeps object members in a std::map, so insertion order does not matter:
      // {"b":1,"a":2} comes out as {"a":2,"b":1}.
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Sorted(it.value());
      return out;
    }
    case nlohmann::ordered_json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) out.push_back(Sorted(e));
      return out;
    }
    case nlohmann::ordered_json::value_t::string: return v.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean: return v.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return v.get<int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned: return v.get<uint64_t>();
    case nlohmann::ordered_json::value_t::number_float: {
      double d = v.get<double>();
      // The library's own dump would write null for such a number; the throw lets Encode report a
      // failure instead.
      if (!std::isfinite(d)) throw UnsupportedValue{d};
      return d;
    }
    case nlohmann::ordered_json::value_t::binary:
    case nlohmann::ordered_json::value_t::discarded:
    case nlohmann::ordered_json::value_t::null: return nullptr;
  }
  return nullptr;
}

// The compact text of value appended to out, "<", ">" and "&" escaped (they occur only inside
// strings, so the text can be rewritten whole), text that is not UTF-8 replaced.
template <typename JSON>
void AppendEscapedText(std::string& out, const JSON& value) {
  // out may already hold the caller's text; only what is appended from here on is scanned and
  // rewritten.
  const size_t start = out.size();
  nlohmann::detail::serializer<JSON> serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                nlohmann::json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
  size_t at = start;
  while (at < out.size() && out[at] != '<' && out[at] != '>' && out[at] != '&') ++at;
  // Nothing to escape: the text stays where the serializer put it and the second copy is avoided.
  if (at == out.size()) return;
  std::string escaped = out.substr(start, at - start);
  for (size_t i = at; i < out.size(); ++i) {
    switch (out[i]) {
      case '<': escaped += "\\u003c"; break;
      case '>': escaped += "\\u003e"; break;
      case '&': escaped += "\\u0026"; break;
      default: escaped += out[i];
    }
  }
  out.resize(start);
  out += escaped;
}

}  // namespace

void AppendJSONText(std::string& out, const nlohmann::ordered_json& value) { AppendEscapedText(out, value); }

Result<std::string> Encode(const nlohmann::ordered_json& value) {
  std::string out;
  try {
    AppendEscapedText(out, Sorted(value));
  } catch (const UnsupportedValue& u) {
    return Errorf("json: unsupported value: %v", u.Value);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  out += '\n';
  return out;
}

ResponseOption DataValue(const platform::record::TypeInfo& type, const void* payload) {
  ResponseOption::Value v{.Kind = ResponseOption::Value::ValueKind::kData};
  nlohmann::ordered_json encoded = platform::record::ToJsonValue(type, payload);
  if (!encoded.is_null()) {
    // The static type decides as well as the encoded form. A std::map<std::string, std::string>
    // also encodes to an object, but its element kind is not kAny, so no message may be merged
    // into it. Elem() is asked only of maps.
    v.Mergeable = encoded.is_object() &&
                  (type.Kind == Kind::kAny || (type.Kind == Kind::kMap && type.Elem().Kind == Kind::kAny));
    v.Payload = std::move(encoded);
  }
  return MakeOption(std::move(v));
}

// std::string must not be built from a null pointer, so null is taken as an empty text.
ResponseOption Data(const char* text) { return Data(std::string(text ? text : "")); }

ResponseOption LogErr(Error err) {
  return MakeOption({.Kind = ResponseOption::Value::ValueKind::kError, .Err = std::move(err)});
}

ResponseOption LogMessage(std::string text) {
  return MakeOption({.Kind = ResponseOption::Value::ValueKind::kLogMessage, .Text = std::move(text)});
}

ResponseOption PublicMessage(std::string text) {
  return MakeOption({.Kind = ResponseOption::Value::ValueKind::kPublicMessage, .Text = std::move(text)});
}

Response NewResponseFromRequest(platform::http::ResponseWriter& writer, const platform::http::Request& request) {
  return Response(writer, platform::log::FromContext(request.Context()));
}

asio::awaitable<void> Response::Write(int status, std::string_view content_type,
                                      std::optional<nlohmann::ordered_json> body) {
  Writer.Header().Set("Content-Type", std::string(content_type));
  Writer.WriteHeader(status);
  if (!body) co_return;
  // The status is already written here, so a failure can no longer change it: the client gets the
  // chosen status with an empty body, and only the log tells why.
  auto text = Encode(*body);
  if (!text) {
    logger_.Error().Err(text.error()).Msg("error encoding response");
    co_return;
  }
  (void)co_await Writer.Write(platform::net::AsBytes(*text));
}

asio::awaitable<void> Response::Data(int status, std::optional<nlohmann::ordered_json> body) {
  co_await Write(status, kContentType, std::move(body));
}

asio::awaitable<void> Response::RespondWithStatus(int status, std::string default_message,
                                                  std::vector<ResponseOption> options) {
  internal::ResponseConfig config;
  // The default goes in before the options run, so PublicMessage replaces it, and PublicMessage
  // with an empty text leaves the answer without a message.
  config.PublicMessage = default_message;
  for (const auto& o : options) o.Apply(config);

  // LogMessage alone logs nothing; it only names the line that LogErr causes.
  if (config.LogErr) {
    logger_.Error().Err(config.LogErr).Msg(config.LogMessage.empty() ? default_message : config.LogMessage);
  }
  // Covers WithStatus(204, ...) as well as NoContent. Clearing both settings makes the code below
  // build no body.
  if (status == 204 && (config.Payload || !config.PublicMessage.empty())) {
    logger_.Warn().Msg("Data()/PublicMessage() is ignored on a 204 No Content response, which must not have a body");
    config.Payload.reset();
    config.PublicMessage.clear();
  }

  // The boundary is exact: 399 gives "message", 400 gives "error".
  const char* member = status >= 400 ? "error" : "message";
  std::optional<nlohmann::ordered_json> body;
  if (config.Payload) {
    if (config.Mergeable) {
      body = *config.Payload;  // a copy: the caller's value stays as it was
      // Replaces a member of the same name: {"message":"old","id":7} with the message "hello" is
      // sent as {"id":7,"message":"hello"}.
      if (!config.PublicMessage.empty()) (*body)[member] = config.PublicMessage;
    } else {
      body = std::move(config.Payload);
      // A status method's default counts as a message too, so Created with a list as its data
      // sends the list and logs this line.
      if (!config.PublicMessage.empty()) {
        logger_.Warn().Msg(
            "public message dropped: the payload is not a string-keyed map of arbitrary values and cannot be "
            "merged with a message");
      }
    }
  } else if (!config.PublicMessage.empty()) {
    body = nlohmann::ordered_json::object();
    (*body)[member] = config.PublicMessage;
  }
  co_await Write(status, kContentType, std::move(body));
}

asio::awaitable<void> Response::Problem(int status, ProblemDetails details, std::vector<ResponseOption> options) {
  internal::ResponseConfig config;
  for (const auto& o : options) o.Apply(config);
  if (config.Payload || !config.PublicMessage.empty()) {
    logger_.Warn().Msg("Data()/PublicMessage() do not apply to Problem() and were dropped");
  }
  if (config.LogErr) {
    logger_.Error().Err(config.LogErr).Msg(config.LogMessage.empty() ? details.Title : config.LogMessage);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // Extensions go in first so that the assignments below overwrite them. "type" and "status" are
  // set in every case; "title", "detail" and "instance" replace an extension only when they are
  // not empty.
  for (auto& [k, v] : details.Extensions) doc[k] = std::move(v);
  doc["type"] = details.Type.empty() ? std::string("about:blank") : details.Type;
  // Affects the document only. Problem(403, ...) with Status 429 sends "status":429 under an HTTP
  // status of 403.
  doc["status"] = details.Status == 0 ? status : details.Status;
  if (!details.Title.empty()) doc["title"] = details.Title;
  if (!details.Detail.empty()) doc["detail"] = details.Detail;
  if (!details.Instance.empty()) doc["instance"] = details.Instance;
  co_await Write(status, kProblemContentType, std::move(doc));
}

}  // namespace brinmor::common::httpserver
