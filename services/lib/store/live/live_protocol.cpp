/*
 * Turns an endpoint into a websocket URL, frames JSON-RPC requests and interprets the answers,
 * with no I/O and no state kept between calls. The id that live_registration_id extracts from the
 * "query" answer is the string json_contains_string later looks for in pushed frames. A failed
 * registration is sorted by is_missing_table_error, which goes by the wording of the error, so the
 * message texts built here matter to the retry logic too.
 */
#include "live/live_protocol.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "crypto/random_bytes.hpp"
#include "json/writer.hpp"

namespace kavro::live {

using error::LibError;

std::expected<std::string, LibError> live_ws_endpoint(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  if (endpoint.starts_with("ws://")) return std::string(endpoint) + "/rpc";
  if (endpoint.starts_with("http://")) return "ws://" + std::string(endpoint.substr(7)) + "/rpc";
  if (endpoint.starts_with("wss://") || endpoint.starts_with("https://")) {
    return std::unexpected(
        LibError::config("the lightweight SurrealDB live waker only supports local ws:// or http:// endpoints"));
  }
  return std::unexpected(LibError::config(fmt::format("unsupported SurrealDB endpoint `{}`", endpoint)));
}

std::string live_request_id() {
  const std::string bytes = crypto::random_bytes(8);
  std::uint64_t n = 0;
  // memcpy avoids reading the string's bytes through a misaligned integer pointer. The host's byte
  // order decides the number, which is harmless because the id is just compared as text.
  std::memcpy(&n, bytes.data(), sizeof n);
  return fmt::format("kavro-{}", n);
}

std::string live_request_text(std::string_view id, std::string_view method, const json::Value& params) {
  auto request = json::Value::object({
      json::Member{"id", json::Value::string(std::string(id)), {}},
      json::Member{"method", json::Value::string(std::string(method)), {}},
      json::Member{"params", params, {}},
  });
  return json::write_sorted(request);
}

namespace {

// Needs a non-null pointer; the callers pass what find() has already returned as present.
std::string member_text(const json::Value* v) { return v->is_string() ? v->as_string() : "<non-string>"; }

bool ascii_iequals_ok(std::string_view s) {
  return s.size() == 2 && (s[0] == 'o' || s[0] == 'O') && (s[1] == 'k' || s[1] == 'K');
}

}  // namespace

// Recurses through wrappers until it meets a string. `[{"status":"OK","result":"abc"}]` goes
// array, object, "result", then yields "abc". In an array the first id or the first error wins and
// later elements are not looked at.
std::expected<std::optional<std::string>, LibError> live_registration_id(const json::Value& result) {
  using Out = std::expected<std::optional<std::string>, LibError>;
  if (result.is_string()) return Out(result.as_string());
  if (result.is_array()) {
    for (const auto& e : result.items()) {
      auto r = live_registration_id(e);
      if (!r || r->has_value()) return r;
    }
    return Out(std::nullopt);
  }
  if (!result.is_object()) return Out(std::nullopt);
  if (const auto* status = result.find("status")) {
    const std::string text = member_text(status);
    // A status that is not a string reads as "<non-string>" and is refused here; a missing status
    // is accepted.
    if (!ascii_iequals_ok(text)) {
      return std::unexpected(LibError::db(fmt::format("SurrealDB returned non-OK LIVE registration status `{}`: {}",
                                                      text, json::write_sorted(result))));
    }
  }
  if (const auto* type = result.find("type")) {
    if (!type->is_string() || type->as_string() != "live") {
      return std::unexpected(LibError::db(fmt::format("SurrealDB returned non-LIVE registration type `{}`: {}",
                                                      member_text(type), json::write_sorted(result))));
    }
    const auto* id = result.find("id");
    // "result" stands in only when "id" is absent. An "id" that is present but not a string is an
    // error, with no second try.
    if (id == nullptr) id = result.find("result");
    if (id != nullptr && id->is_string()) return Out(id->as_string());
    return std::unexpected(
        LibError::db(fmt::format("SurrealDB LIVE registration is missing an id: {}", json::write_sorted(result))));
  }
  if (const auto* inner = result.find("result")) return live_registration_id(*inner);
  return Out(std::nullopt);
}

// Strings must be equal as a whole; a longer string that contains the needle does not match.
bool json_contains_string(const json::Value& value, std::string_view needle) {
  switch (value.kind()) {
    case json::Kind::kString:
      return value.as_string() == needle;
    case json::Kind::kArray:
      for (const auto& e : value.items()) {
        if (json_contains_string(e, needle)) return true;
      }
      return false;
    case json::Kind::kObject:
      for (const auto& m : value.members()) {
        if (json_contains_string(m.value, needle)) return true;
      }
      return false;
    default:
      return false;
  }
}

bool is_missing_table_error(const LibError& e) {
  if (!e.is(LibError::Kind::kDb)) return false;
  // Lower-cases a copy, ASCII letters only, so "Table 'x' does not exist" matches whatever its
  // capitals.
  std::string lower = e.message();
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("table") != std::string::npos &&
         (lower.find("does not exist") != std::string::npos || lower.find("not found") != std::string::npos);
}

}  // namespace kavro::live
