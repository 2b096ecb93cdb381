/*
 * Turns tunnel settings into the JSON body, the HTTP request and the TLS settings of an upgrade. A
 * caller encodes a body, hands it to a Request through the With methods, then awaits HTTPRequest
 * and TLSConfig, which do not depend on each other. Both are const and leave the stored values in
 * place, so either can be called again for another attempt.
 */
#include "tunnel/client/request.h"

#include <nlohmann/json.hpp>

#include "auth/cleartext.h"
#include "common/httpserver/request_id.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/http/body.h"
#include "platform/log/logger.h"

namespace brinmor::tunnel::client {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

namespace {

// A list that is present but empty becomes [], which stays distinct from null.
Json ListOrNull(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return Json(*list);
}

// dump() throws on a string that is not valid UTF-8.
std::string Dump(const Json& doc) { return doc.dump() + "\n"; }

}  // namespace

// ordered_json writes keys in the order they are assigned, so moving a line changes the bytes
// sent. With both net lists empty and AllowByDefault false, network_acl is
// {"allow_by_default":false}.
std::string EncodeBody(const ReverseTunnelRequestBody& body) {
  Json acl = Json::object();
  if (!body.NetworkACL.AllowedNets.empty()) acl["allow"] = body.NetworkACL.AllowedNets;
  if (!body.NetworkACL.DeniedNets.empty()) acl["deny"] = body.NetworkACL.DeniedNets;
  acl["allow_by_default"] = body.NetworkACL.AllowByDefault;
  Json doc = Json::object();
  doc["type"] = body.Type;
  doc["endpoints"] = body.Endpoints;
  doc["custom_domains"] = ListOrNull(body.CustomDomains);
  doc["subdomain"] = body.Subdomain;
  doc["network_acl"] = std::move(acl);
  doc["tags"] = ListOrNull(body.Tags);
  if (!body.PublicIPAddresses.empty()) doc["public_ip_addresses"] = body.PublicIPAddresses;
  return Dump(doc);
}

std::string EncodeBody(const ForwardTunnelRequestBody& body) {
  Json doc = Json::object();
  doc["type"] = body.Type;
  doc["tags"] = ListOrNull(body.Tags);
  return Dump(doc);
}

Result<Request> Request::New(http::URL endpoint_url) { return NewWithID(common::httpserver::NewUUID(), std::move(endpoint_url)); }

Request Request::NewWithID(std::string id, http::URL endpoint_url) { return Request(std::move(id), std::move(endpoint_url)); }

// Returns this same object for chaining; a second call replaces the earlier body.
Request& Request::WithBody(std::string encoded_body) {
  body_ = std::move(encoded_body);
  return *this;
}

Request& Request::WithTLSClientConfig(common::tlsconfig::ClientConfig config) {
  tls_client_config_ = std::move(config);
  return *this;
}

Request& Request::WithTokenSource(auth::TokenSourcePtr source) {
  token_source_ = std::move(source);
  return *this;
}

http::Header Request::Headers() const {
  http::Header h;
  h.Set("X-Quarn-Request-Id", id_);
  h.Set("Connection", "Upgrade");
  return h;
}

// Known types get one spelling whatever their case, so "BEARER" gives "Bearer"; an unknown type
// passes through unchanged. The result holds the token in plain text and must stay out of logs.
std::string AuthorizationValue(const auth::Token& token) {
  std::string type = token.TokenType;
  if (type.empty() || EqualFold(type, "bearer"))
    type = "Bearer";
  else if (EqualFold(type, "mac"))
    type = "MAC";
  else if (EqualFold(type, "basic"))
    type = "Basic";
  return type + " " + token.AccessToken.UnmaskedString();
}

asio::awaitable<Result<http::Request>> Request::HTTPRequest(Context ctx) const {
  Context req_ctx = WithValue(ctx, kConnectionIDKey, id_);
  http::Request r(req_ctx);
  r.Method = "POST";
  r.URL = endpoint_url_;
  r.Host = endpoint_url_.Host;
  // The "/" serves only the check below; r keeps the endpoint URL as given.
  std::string target = endpoint_url_.RequestURI();
  if (target.empty()) target = "/";
  if (auto check = http::URL::ParseRequestURI(target); !check)
    co_return Errorf("error creating request: %w", check.error());
  for (const auto& [k, v] : Headers()) r.Header.Add(k, v);
  // An empty string set by WithBody still counts as a body; only a Request without that call skips
  // this.
  if (body_) {
    r.SetBody(*body_);
    r.ContentLength = -1;  // in the chunked coding: the length is not announced
  }
  if (token_source_) {
    auto token = co_await token_source_->Token(ctx);
    // A failed token ends the call, so no request goes out without its Authorization field.
    if (!token) co_return token.error();
    auth::WarnIfTokenSentInTheClear(endpoint_url_, platform::log::FromContext(ctx));
    r.Header.Set("Authorization", AuthorizationValue(*token));
  }
  co_return r;
}

asio::awaitable<Result<platform::tls::ClientConfig>> Request::TLSConfig(Context ctx) const {
  std::string host = endpoint_url_.Hostname();
  if (tls_client_config_.IsZero()) {
    platform::tls::ClientConfig c;
    c.MinVersion = platform::tls::Version::kTLS12;
    c.ServerName = host;
    co_return c;
  }
  BRINMOR_CO_TRY_ASSIGN(auto built, co_await common::tlsconfig::NewClientTLSConfig(ctx, tls_client_config_));
  platform::tls::ClientConfig c = built ? std::move(*built) : platform::tls::ClientConfig{};
  // A configured server name wins over the endpoint's host.
  if (c.ServerName.empty()) c.ServerName = host;
  co_return c;
}

}  // namespace brinmor::tunnel::client
