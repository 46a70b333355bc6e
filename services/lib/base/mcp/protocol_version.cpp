/*
 * Matches version text exactly against the supported table and examines the `_meta` object of
 * request params. Negotiation produces a supported version for any input, while meta_version hands
 * back whatever text it finds, so its caller still has to check support. check_request_meta
 * gathers every faulty field before building one error.
 */
#include "mcp/protocol_version.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavro::mcp {

using nlohmann::json;

bool is_supported_version(std::string_view version) {
  return std::find(kSupportedVersions.begin(), kSupportedVersions.end(), version) != kSupportedVersions.end();
}

// "2025-06-18" comes back unchanged; an unknown or empty version yields "2025-11-25".
std::string negotiate_version(std::string_view requested) {
  if (is_supported_version(requested)) return std::string(requested);
  return std::string(kFallbackVersion);
}

std::optional<std::string> meta_version(const json& params) {
  if (!params.is_object()) return std::nullopt;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  auto v = meta->find(kMetaProtocolVersion);
  if (v == meta->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Null params, or a `_meta` that is not an object, leave `meta` null, so both fields are reported
// in one message, joined by ", ".
std::optional<RpcError> check_request_meta(const json& params) {
  const json* meta = nullptr;
  if (params.is_object()) {
    auto it = params.find("_meta");
    if (it != params.end() && it->is_object()) meta = &*it;
  }
  std::vector<std::string_view> missing;
  auto version_ok = [&] {
    if (!meta) return false;
    auto v = meta->find(kMetaProtocolVersion);
    // The type test must come first, since get_ref throws on a non-string.
    return v != meta->end() && v->is_string() && !v->get_ref<const std::string&>().empty();
  }();
  if (!version_ok) missing.push_back(kMetaProtocolVersion);
  auto caps_ok = [&] {
    if (!meta) return false;
    auto c = meta->find(kMetaClientCapabilities);
    return c != meta->end() && c->is_object();
  }();
  if (!caps_ok) missing.push_back(kMetaClientCapabilities);
  if (missing.empty()) return std::nullopt;
  std::string text = "request _meta is missing or has malformed required fields: ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) text += ", ";
    text += missing[i];
  }
  return RpcError{kInvalidParams, std::move(text)};
}

}  // namespace kavro::mcp
