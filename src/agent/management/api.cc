/*
 * Turns tunnel search results, the agent's token and the account summary into JSON responses. Each
 * route is a free coroutine bound to one shared, constant set of options, so a handler keeps
 * working after the resource that made it is gone. The routes for one tunnel share a coroutine
 * that looks the tunnel up and hands it to a render function, while the list routes write tunnel
 * after tunnel into one string. Configuration views pass through MaskedSettings, which walks the
 * settings beside the server type's record description and hides what that description marks
 * secret or does not know.
 */
#include "agent/management/api.h"

#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/httpserver/response.h"
#include "platform/base/check.h"
#include "platform/base/format.h"
#include "platform/http/serve_mux.h"
#include "platform/jose/base64url.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/record/json.h"
#include "platform/record/zero.h"
#include "tunnel/model/time.h"

namespace brinmor::agent::management {

namespace phttp = platform::http;
namespace record = platform::record;
namespace log = platform::log;
using json = nlohmann::ordered_json;

// Held through a pointer to const: each handler owns a share of it, and requests running at the
// same time only read it.
struct MetadataResource::Shared {
  MetadataResourceOptions Options;
};

namespace {

using Shared = MetadataResource::Shared;

// ---- masking ----

// The element a field holds once optionals and pointers are looked through.
const record::TypeInfo& Unwrapped(const record::TypeInfo& type) {
  // A pointer, since a reference could not be moved on to the next element type. An optional of a
  // pointer to a record takes two steps and ends at the record.
  const record::TypeInfo* t = &type;
  while (t->Kind == record::Kind::kOptional || t->Kind == record::Kind::kPointer) t = &t->Elem();
  return *t;
}

// Looks through optionals and pointers first, so an optional masked text counts as secret even
// where the field itself carries no secret mark.
bool IsSecretField(const record::FieldInfo& field) {
  // A masked text type knows its clear text apart from its printed form.
  return field.Secret || Unwrapped(*field.Type).ClearText != nullptr;
}

// Equal apart from letter case: "HostName" matches "hostname" but not "host_name". The casts to
// unsigned char are needed because tolower is undefined for negative char values.
bool KeyMatches(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The field of the record (squashed records looked into) that a settings key names, or null.
const record::FieldInfo* FindField(const record::RecordInfo& info, std::string_view key) {
  for (const record::FieldInfo& f : info.Fields) {
    // The members of a squashed record appear among the outer record's keys, so the search goes
    // into it. Its own name is never compared, because the loop moves on whether or not something
    // was found inside.
    if (f.SquashedKeys()) {
      const record::TypeInfo& inner = Unwrapped(*f.Type);
      if (inner.Kind == record::Kind::kRecord)
        if (const record::FieldInfo* found = FindField(inner.Record(), key)) return found;
      continue;
    }
    // A key may be spelled in any of the three forms. The first match in declaration order wins.
    if (KeyMatches(f.Key, key) || KeyMatches(f.Json, key) || KeyMatches(f.Name, key)) return &f;
  }
  return nullptr;
}

void MaskAll(json& value) { value = std::string(kMaskedSetting); }

// Declared ahead because MaskObject and MaskByType call each other to follow records nested at any
// depth.
void MaskByType(json& value, const record::TypeInfo& type);

// Masks the members of an object that the record declares secret, and those it does not know.
void MaskObject(json& object, const record::RecordInfo& info) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const record::FieldInfo* field = FindField(info, it.key());
    // The null test has to come first, as IsSecretField reads the field. A misspelt key such as
    // "pasword" finds no field and is hidden, since nothing tells what it holds.
    if (field == nullptr || IsSecretField(*field)) {
      MaskAll(it.value());
      continue;
    }
    // The field is not secret itself, but its type may hold records with secret members.
    MaskByType(it.value(), *field->Type);
  }
}

// Looks into values whose type holds records; plain values stay as they are.
void MaskByType(json& value, const record::TypeInfo& type) {
  const record::TypeInfo& t = Unwrapped(type);
  switch (t.Kind) {
    // A value that is not an object where a record is declared cannot be matched to fields, so it
    // is hidden whole. Null stays null and shows that nothing was set.
    case record::Kind::kRecord:
      if (value.is_object()) MaskObject(value, t.Record());
      else if (!value.is_null()) MaskAll(value);
      break;
    case record::Kind::kList:
      if (value.is_array())
        for (json& e : value) MaskByType(e, t.Elem());
      break;
    // Map keys are data rather than field names: they stay visible, and each value is judged by
    // the element type alone.
    case record::Kind::kMap:
      if (value.is_object())
        for (auto it = value.begin(); it != value.end(); ++it) MaskByType(it.value(), t.Elem());
      break;
    case record::Kind::kAny:
      // A free-form value may hold anything.
      if (!value.is_null()) MaskAll(value);
      break;
    default: break;
  }
}

// Finds the description that tells secret settings from plain ones. Each lookup that fails returns
// null, which MaskedSettings takes as the order to hide every value, so one more early return here
// can only hide more.
const record::RecordInfo* SettingsRecord(const types::TunnelConfig& config, const types::Registry* server_types) {
  if (server_types == nullptr) return nullptr;
  if (dynamic_cast<const types::ReverseConfig*>(&config) == nullptr) return nullptr;
  types::ServerTypePtr type = server_types->Get(config.Base().Type());
  if (!type) return nullptr;
  const record::TypeInfo* info = type->ConfigRecordType();
  if (info == nullptr) return nullptr;
  const record::TypeInfo& t = Unwrapped(*info);
  if (t.Kind != record::Kind::kRecord) return nullptr;
  return &t.Record();
}

// ---- rendering ----

asio::awaitable<void> RenderText(phttp::ResponseWriter& w, const phttp::Request& r, std::string text,
                                 const char* failure) {
  // HTTP sends the status and headers ahead of the body, so they are complete before Write.
  w.Header().Add("Content-Type", "application/json");
  // Known in full: sent in one piece rather than chunked.
  w.Header().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(200);
  // The text is a by-value parameter and so lives in the coroutine's frame, which keeps the bytes
  // valid while the write is suspended.
  Status written = co_await w.Write(platform::net::AsBytes(text));
  // The status has already been given as 200, so a failed write can only be logged.
  if (!written.has_value()) log::FromContext(r.Context()).Error().Err(written.error()).Msg(failure);
}

// The newline is added before RenderText measures the text, so Content-Length counts it.
asio::awaitable<void> Render(phttp::ResponseWriter& w, const phttp::Request& r, const json& value,
                             const char* failure) {
  std::string text;
  common::httpserver::AppendJSONText(text, value);
  text += '\n';
  co_await RenderText(w, r, std::move(text), failure);
}

// Callers pass a fixed message and log the underlying error themselves, which keeps its details
// out of the response.
asio::awaitable<void> JSONError(phttp::ResponseWriter& w, const phttp::Request& r, int status, std::string message) {
  auto resp = common::httpserver::NewResponseFromRequest(w, r);
  co_await resp.WithStatus(status, common::httpserver::PublicMessage(std::move(message)));
}


// ---- render functions ----

using RenderFunc = json (*)(const tunnels::SearchResponse& result, const Shared& shared);

// This and the functions below share the RenderFunc signature so that ServeTunnelPart can take any
// of them; those that show no settings ignore the shared options.
json RenderAll(const tunnels::SearchResponse& result, const Shared& shared) {
  return ToSearchResponseDTO(result, shared.Options.ServerTypes.get());
}
json RenderMetadata(const tunnels::SearchResponse& result, const Shared&) { return record::ToJson(result.Metadata); }
json RenderStats(const tunnels::SearchResponse& result, const Shared&) { return record::ToJson(result.Stats); }
// Needs a result that has a Config, as do the tags and security views. Only the full view writes
// null for a missing one.
json RenderConfig(const tunnels::SearchResponse& result, const Shared& shared) {
  return ToTunnelConfigDTO(*result.Config, shared.Options.ServerTypes.get());
}
json RenderTags(const tunnels::SearchResponse& result, const Shared&) {
  return record::ToJson(result.Config->Base().TunnelTags);
}
// Leaves out sections that are zero, so a tunnel with none of them gives {}. The configuration
// view differs: there an unset section is written as an empty record. Each getter's result is kept
// in a local, so the zero test and the output see the same value.
json RenderSecurity(const tunnels::SearchResponse& result, const Shared&) {
  const types::BaseTunnelConfig& base = result.Config->Base();
  json out = json::object();
  if (auto acl = base.NetworkACL(); !record::IsZero(acl)) out["network_acl"] = record::ToJson(acl);
  if (auto client = base.TLSClientConfig(); !record::IsZero(client)) out["tls_client"] = record::ToJson(client);
  if (auto server = base.TLSServerConfig(); !record::IsZero(server)) out["tls_server"] = record::ToJson(server);
  return out;
}

// ---- handlers ----

asio::awaitable<void> ServeTunnelPart(std::shared_ptr<const Shared> shared, RenderFunc render,
                                      phttp::ResponseWriter& w, phttp::Request& r) {
  // The name must match the {tunnelID} wildcard in the patterns of Handler().
  std::string id = r.PathValue("tunnelID");
  // Done before the search so that what is logged later through the request's context names the
  // tunnel.
  AddLogField(r, "tunnel_id", id);
  // Named, not a temporary: g++ 12 destroys a temporary argument of a coroutine twice.
  tunnel::model::SearchOpts by_id = tunnel::model::ByID(id);
  Result<tunnels::SearchResponse> found = co_await shared->Options.SearchService->SearchOne(std::move(by_id));
  // Whatever the reason the search failed, the client sees 404.
  if (!found.has_value()) {
    co_await phttp::NotFound(w, r);
    co_return;
  }
  // The render function runs to its end before Render writes the first header, and the result it
  // reads stays in this frame.
  co_await Render(w, r, render(*found, *shared), "error encoding data");
}

// Shared by the list and search routes. The options pointer is taken by value so that the
// coroutine owns a share across its suspensions; w and r are references and must outlive it.
asio::awaitable<void> ServeSearch(std::shared_ptr<const Shared> shared, tunnel::model::SearchOpts opts,
                                  phttp::ResponseWriter& w, phttp::Request& r) {
  std::vector<tunnels::SearchResponse> results = co_await shared->Options.SearchService->Search(std::move(opts));
  // One tunnel's view at a time, so that no tree of the whole list is ever built.
  std::string text = "[";
  // A tunnel's view is somewhat under a kilobyte: room for the whole list at once.
  text.reserve(results.size() * 1024 + 4);
  // The comma goes before every element but the first: no results give "[]", two give "[a,b]",
  // each followed by a newline. The space reserved above is only a hint, 3076 bytes for three
  // results, and a longer list still fits.
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) text += ',';
    common::httpserver::AppendJSONText(text, ToSearchResponseDTO(results[i], shared->Options.ServerTypes.get()));
  }
  text += "]\n";
  co_await RenderText(w, r, std::move(text), "error writing response");
}

asio::awaitable<void> ServeGetTunnels(std::shared_ptr<const Shared> shared, phttp::ResponseWriter& w,
                                      phttp::Request& r) {
  // Left at its defaults, so no criterion narrows the search.
  tunnel::model::SearchOpts everything;
  co_await ServeSearch(std::move(shared), std::move(everything), w, r);
}

asio::awaitable<void> ServePostSearch(std::shared_ptr<const Shared> shared, phttp::ResponseWriter& w,
                                      phttp::Request& r) {
  SearchRequestDTO dto;
  // A body that is too long, empty or not JSON searches with what was decoded: every tunnel.
  Result<std::string> body = co_await r.ReadBody(kMaxSearchBodyBytes);
  // A failed read and a failed decode end in the same Status, so one log line below serves both.
  // Neither stops the request: the search goes on and the client gets a list, not an error.
  Status decoded = body.has_value() ? record::FromJsonText(*body, dto) : Status(body.error());
  if (!decoded.has_value())
    log::FromContext(r.Context()).Error().Err(decoded.error()).Msg("error decoding search options");
  tunnel::model::SearchOpts opts = ToSearchOpts(dto);
  co_await ServeSearch(std::move(shared), std::move(opts), w, r);
}

// Answers 404 when there is no identity to show and 503 when there should be one but it cannot be
// fetched or read.
asio::awaitable<void> ServeIdentity(std::shared_ptr<const Shared> shared, phttp::ResponseWriter& w,
                                    phttp::Request& r) {
  if (!shared->Options.TokenSource) {
    co_await phttp::NotFound(w, r);
    co_return;
  }
  Result<brinmor::auth::Token> token = co_await shared->Options.TokenSource->Token(r.Context());
  if (!token.has_value()) {
    // A missing token file is an expected state, so it is not logged as an error, unlike the other
    // token failures below.
    if (token.error().Is(brinmor::auth::ErrTokenFileNotExist)) {
      co_await phttp::NotFound(w, r);
      co_return;
    }
    log::FromContext(r.Context()).Error().Err(token.error()).Msg("failed to retrieve identity token");
    co_await JSONError(w, r, 503, "failed to retrieve identity token");
    co_return;
  }
  IdentityInfo info = IdentityFromToken(*token);
  // IdentityFromToken reports no errors, so an empty subject is the sign that the access token was
  // opaque, too long or without a usable "sub" claim.
  if (info.Subject.empty()) {
    log::FromContext(r.Context()).Error().Msg("identity token contains no extractable subject (opaque or non-JWT token)");
    co_await JSONError(w, r, 503, "identity token contains no extractable subject");
    co_return;
  }
  co_await Render(w, r, info.ToJSON(), "error encoding identity");
}

asio::awaitable<void> ServeAccount(std::shared_ptr<const Shared> shared, phttp::ResponseWriter& w,
                                   phttp::Request& r) {
  // The reference points into the options, which this coroutine co-owns, so it holds across the
  // awaits. The variable hides the namespace of the same name, yet account::Summary below still
  // resolves, because lookup before "::" ignores variables.
  const auto& account = shared->Options.AccountService;
  if (!account || !account->Available()) {
    co_await phttp::NotFound(w, r);
    co_return;
  }
  Result<account::Summary> summary = co_await account->GetSummary(r.Context());
  // Only a call that yields no summary becomes 502. An error status inside a summary is passed on
  // as it is.
  if (!summary.has_value()) {
    log::FromContext(r.Context()).Error().Err(summary.error()).Msg("failed to reach brinmor server for account summary");
    co_await JSONError(w, r, 502, "failed to reach brinmor server");
    co_return;
  }
  w.Header().Set("Content-Type", "application/json");
  // The server's status code and body go out unchanged, with no newline added, so this route does
  // not use Render.
  w.WriteHeader(summary->StatusCode);
  Status written = co_await w.Write(platform::net::AsBytes(summary->Body));
  (void)written;  // the client went away
}

json StatusOK() {
  json status = json::object();
  status["Status"] = "OK";
  return status;
}

}  // namespace

// Built once on first use and kept for the life of the process, so the returned reference stays
// valid. A new search member needs an entry here, in the struct and in ToSearchOpts.
const record::Record<SearchRequestDTO>& SearchRequestDTO::Fields() {
  static const auto fields = record::Record<SearchRequestDTO>()
      .Field(BRINMOR_FIELD(ID), "id")
      .Field(BRINMOR_FIELD(IDs), "ids")
      .Field(BRINMOR_FIELD(Type), "type")
      .Field(BRINMOR_FIELD(Types), "types")
      .Field(BRINMOR_FIELD(Name), "name")
      .Field(BRINMOR_FIELD(Names), "names")
      .Field(BRINMOR_FIELD(Tags), "tags")
      .Field(BRINMOR_FIELD(ServiceType), "service_type")
      .Field(BRINMOR_FIELD(ServiceTypes), "service_types")
      .Field(BRINMOR_FIELD(VisibilityType), "visibility_type")
      .Field(BRINMOR_FIELD(VisibilityTypes), "visibility_types")
      .Field(BRINMOR_FIELD(DirectionType), "direction_type")
      .Field(BRINMOR_FIELD(DirectionTypes), "direction_types")
      .Field(BRINMOR_FIELD(Endpoint), "endpoint")
      .Field(BRINMOR_FIELD(Endpoints), "endpoints")
      .Field(BRINMOR_FIELD(TrafficProtocol), "traffic_protocol");
  return fields;
}

// Copies field by field. A member left out here would be decoded and then ignored, and the search
// would return more tunnels than asked for.
tunnel::model::SearchOpts ToSearchOpts(const SearchRequestDTO& dto) {
  tunnel::model::SearchOpts o;
  o.ID = dto.ID;
  o.IDs = dto.IDs;
  o.Type = dto.Type;
  o.Types = dto.Types;
  o.Name = dto.Name;
  o.Names = dto.Names;
  o.Tags = dto.Tags;
  o.ServiceType = dto.ServiceType;
  o.ServiceTypes = dto.ServiceTypes;
  o.VisibilityType = dto.VisibilityType;
  o.VisibilityTypes = dto.VisibilityTypes;
  o.DirectionType = dto.DirectionType;
  o.DirectionTypes = dto.DirectionTypes;
  o.Endpoint = dto.Endpoint;
  o.Endpoints = dto.Endpoints;
  o.TrafficProtocol = dto.TrafficProtocol;
  return o;
}

// The ordered JSON type keeps insertion order, so the order of these statements is the order of
// the output.
json IdentityInfo::ToJSON() const {
  json out = json::object();
  out["subject"] = Subject;
  if (!Email.empty()) out["email"] = Email;
  if (!Name.empty()) out["name"] = Name;
  if (!PreferredUsername.empty()) out["preferred_username"] = PreferredUsername;
  if (!Issuer.empty()) out["issuer"] = Issuer;
  if (TokenExpiry) out["token_expiry"] = tunnel::model::Time(*TokenExpiry).String();
  out["has_refresh_token"] = HasRefreshToken;
  return out;
}

// The refresh flag and the token's own expiry are taken before the access token is looked at, so
// they are filled in even when one of the early returns below leaves the claims empty.
IdentityInfo IdentityFromToken(const brinmor::auth::Token& token) {
  IdentityInfo info;
  info.HasRefreshToken = !token.RefreshToken.UnmaskedString().empty();
  if (token.HasExpiry()) info.TokenExpiry = token.Expiry;

  const std::string& access = token.AccessToken.UnmaskedString();
  if (access.size() > kMaxIdentityTokenBytes) return info;
  // For "aa.bb.cc" the dots are at 2 and 5, so the payload is the two characters from index 3,
  // "bb". Fewer than two dots means the token is not in three parts.
  const size_t first = access.find('.');
  if (first == std::string::npos) return info;
  const size_t second = access.find('.', first + 1);
  if (second == std::string::npos) return info;
  // A third dot belongs to the signature part; only the split into three parts matters.
  std::optional<std::string> payload =
      platform::jose::Base64URLDecode(std::string_view(access).substr(first + 1, second - first - 1));
  if (!payload) return info;
  Result<json> claims = record::ParseJson(*payload);
  if (!claims.has_value() || !claims->is_object()) return info;

  // A claim that is missing or not a string reads as empty: "sub": 42 leaves Subject empty, and
  // ServeIdentity then answers 503.
  auto text = [&](const char* key) -> std::string {
    auto it = claims->find(key);
    return it != claims->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  info.Subject = text("sub");
  info.Email = text("email");
  info.Name = text("name");
  info.PreferredUsername = text("preferred_username");
  info.Issuer = text("iss");
  if (!info.TokenExpiry) {
    auto it = claims->find("exp");
    // Zero stands for no usable claim. A number written as 1.7e9 parses as floating point, and its
    // range is tested before the cast because converting a double that does not fit is undefined.
    // An unsigned value above the int64 range turns negative and is dropped by the test for exp >
    // 0.
    int64_t exp = 0;
    if (it != claims->end() && it->is_number_integer()) exp = it->get<int64_t>();
    else if (it != claims->end() && it->is_number_float() && it->get<double>() >= 1 && it->get<double>() < 1e15)
      exp = static_cast<int64_t>(it->get<double>());
    // Bounded so the time point cannot overflow.
    if (exp > 0 && exp < int64_t{1} << 40) info.TokenExpiry = brinmor::auth::WallTime(std::chrono::seconds(exp));
  }
  return info;
}

// Masks a copy and leaves the tunnel's own settings untouched. A tunnel without settings gives an
// empty result.
types::ServerTypeSettings MaskedSettings(const types::TunnelConfig& config, const types::Registry* server_types) {
  types::ServerTypeSettings out;
  const auto& settings = config.Base().TunnelConfig;
  if (!settings) return out;
  out = *settings;
  const record::RecordInfo* info = SettingsRecord(config, server_types);
  // Applies the rule of MaskObject to the top level, where the settings are separate JSON values
  // rather than one object. With "password" declared secret and "port" a plain number, "x" becomes
  // "******" and 22 stays 22.
  for (auto& [key, value] : out) {
    if (info == nullptr) {
      MaskAll(value);
      continue;
    }
    const record::FieldInfo* field = FindField(*info, key);
    if (field == nullptr || IsSecretField(*field)) MaskAll(value);
    else MaskByType(value, *field->Type);
  }
  return out;
}

namespace {

// The JSON of a record type's empty value, made once.
template <class T>
const json& EmptyRecordJSON() {
  // One object for each T; the language makes the first initialisation of a local static
  // thread-safe.
  static const json empty = record::ToJson(T{});
  return empty;
}

// The configuration record's own JSON form with the settings masked and every unset sub-record
// written as its empty record. The TLS server settings are read under the metadata lock.
template <class C>
json ConfigView(const C& config, const types::TunnelConfig& view, const types::Registry* server_types) {
  // Both parameters are the same tunnel: the concrete type C decides which members are written,
  // and the interface is what MaskedSettings needs. The changes below are made to a copy, so the
  // live configuration keeps its settings and sections.
  C copy = config;
  copy.TunnelConfig = MaskedSettings(view, server_types);
  // The three sections are detached so that ToJson on the copy does not walk into them; they are
  // written separately below, the TLS server one through its accessor.
  copy.TunnelTLSServer = nullptr;
  copy.TunnelTLSClient = nullptr;
  copy.TunnelNetworkACL = nullptr;
  json out = record::ToJson(copy);
  // Where ToJson has already written the key, assigning to it replaces the value and keeps its
  // place in the ordered output.
  out["tls_server"] = config.TunnelTLSServer ? record::ToJson(config.TLSServerConfig())
                                             : EmptyRecordJSON<common::tlsconfig::ServerConfig>();
  out["tls_client"] = config.TunnelTLSClient ? record::ToJson(*config.TunnelTLSClient)
                                             : EmptyRecordJSON<common::tlsconfig::ClientConfig>();
  out["network_acl"] = config.TunnelNetworkACL ? record::ToJson(*config.TunnelNetworkACL)
                                               : EmptyRecordJSON<common::acl::NetworkACLConfig>();
  return out;
}

}  // namespace

// The concrete class is sought first because ConfigView writes the members of the type it is
// given: passing the base alone would drop the keys that belong to reverse or forward tunnels.
json ToTunnelConfigDTO(const types::TunnelConfig& config, const types::Registry* server_types) {
  if (const auto* reverse = dynamic_cast<const types::ReverseConfig*>(&config)) return ConfigView(*reverse, config, server_types);
  if (const auto* forward = dynamic_cast<const types::ForwardConfig*>(&config)) return ConfigView(*forward, config, server_types);
  // Another kind: the common settings alone.
  return ConfigView(config.Base(), config, server_types);
}

json ToSearchResponseDTO(const tunnels::SearchResponse& result, const types::Registry* server_types) {
  json out = json::object();
  // Ordered objects store their members in a vector, so room for all six, the optional reason
  // included, avoids moving them as it grows.
  out.get_ref<json::object_t&>().reserve(6);
  // The explicit json(nullptr) gives both branches one type; a result without a configuration
  // shows null.
  out["tunnel_config"] = result.Config ? ToTunnelConfigDTO(*result.Config, server_types) : json(nullptr);
  out["metadata"] = record::ToJson(result.Metadata);
  out["stats"] = record::ToJson(result.Stats);
  out["has_extension"] = result.HasExtension;
  out["state"] = result.State;
  if (!result.Reason.empty()) out["reason"] = result.Reason;
  return out;
}

// Holds the views of all results in memory at once, unlike ServeSearch, which turns each into text
// before making the next.
json ToSearchResponseDTOList(const std::vector<tunnels::SearchResponse>& results,
                             const types::Registry* server_types) {
  // Started as an array on purpose: a default JSON value is null, and an empty list would print as
  // that instead of [].
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(results.size());
  for (const tunnels::SearchResponse& result : results) out.push_back(ToSearchResponseDTO(result, server_types));
  return out;
}

MetadataResource::MetadataResource(MetadataResourceOptions options) {
  // Checked before the options are moved from, and once for all: the search handlers use the
  // service without a null test.
  BRINMOR_CHECK(options.SearchService != nullptr, "the metadata resource needs a search service");
  shared_ = std::make_shared<const Shared>(Shared{std::move(options)});
}

// The bound function stores its own share of the options and the render function; the response
// writer and request are added at each call. The five handlers after it differ only in the render
// function.
phttp::HandlerPtr MetadataResource::Tunnel() const {
  return phttp::MakeHandler(std::bind_front(&ServeTunnelPart, shared_, &RenderAll));
}
phttp::HandlerPtr MetadataResource::TunnelMetadata() const {
  return phttp::MakeHandler(std::bind_front(&ServeTunnelPart, shared_, &RenderMetadata));
}
phttp::HandlerPtr MetadataResource::TunnelStats() const {
  return phttp::MakeHandler(std::bind_front(&ServeTunnelPart, shared_, &RenderStats));
}
phttp::HandlerPtr MetadataResource::TunnelConfig() const {
  return phttp::MakeHandler(std::bind_front(&ServeTunnelPart, shared_, &RenderConfig));
}
phttp::HandlerPtr MetadataResource::TunnelSecurity() const {
  return phttp::MakeHandler(std::bind_front(&ServeTunnelPart, shared_, &RenderSecurity));
}
phttp::HandlerPtr MetadataResource::TunnelTags() const {
  return phttp::MakeHandler(std::bind_front(&ServeTunnelPart, shared_, &RenderTags));
}
phttp::HandlerPtr MetadataResource::GetTunnelsSearch() const {
  return phttp::MakeHandler(std::bind_front(&ServeGetTunnels, shared_));
}
phttp::HandlerPtr MetadataResource::PostTunnelsSearch() const {
  return phttp::MakeHandler(std::bind_front(&ServePostSearch, shared_));
}
// The route exists even without a token source; the 404 is decided per request.
phttp::HandlerPtr MetadataResource::Identity() const {
  return phttp::MakeHandler(std::bind_front(&ServeIdentity, shared_));
}
// Available() is asked at every request, so the answer can change without building a new router.
phttp::HandlerPtr MetadataResource::Account() const {
  return phttp::MakeHandler(std::bind_front(&ServeAccount, shared_));
}

phttp::HandlerPtr MetadataResource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  // A GET route also answers HEAD.
  const std::pair<const char*, phttp::HandlerPtr> routes[] = {
      {"POST /search", PostTunnelsSearch()},
      {"GET /tunnels", GetTunnelsSearch()},
      {"GET /tunnel/{tunnelID}", Tunnel()},
      {"GET /tunnel/{tunnelID}/metadata", TunnelMetadata()},
      {"GET /tunnel/{tunnelID}/stats", TunnelStats()},
      {"GET /tunnel/{tunnelID}/config", TunnelConfig()},
      {"GET /tunnel/{tunnelID}/security", TunnelSecurity()},
      {"GET /tunnel/{tunnelID}/tags", TunnelTags()},
      {"GET /identity", Identity()},
      {"GET /account", Account()},
  };
  for (const auto& [pattern, handler] : routes) {
    // Written as brinmor::Status because plain Status inside a member function names the method of
    // this class.
    brinmor::Status added = mux->Handle(pattern, handler);
    // The patterns are fixed above, so a refused one is a programming mistake, such as two that
    // conflict, and not something a caller could handle.
    BRINMOR_CHECK(added.has_value(), "the metadata resource's own routes");
  }
  return mux;
}

// Asks none of the collaborators, so it answers OK even while searches or the account server fail.
asio::awaitable<Result<json>> MetadataResource::Status(Context) { co_return StatusOK(); }

std::shared_ptr<MetadataResource> NewMetadataResource(MetadataResourceOptions options) {
  return std::make_shared<MetadataResource>(std::move(options));
}

// Derives a logger with one more field from the one in the request's context. The request itself
// stays const, as the change is made through its context.
void AddLogField(const phttp::Request& r, const char* key, const std::string& value) {
  log::UpdateContextLogger(r.Context(), [&](const log::Logger& l) { return l.With().Str(key, value).Logger(); });
}

}  // namespace brinmor::agent::management
