#include "config/module_app_origin.hpp"

#include <algorithm>

#include "crypto/sha256.hpp"
#include "url/url.hpp"

namespace kavro::config {
namespace {

constexpr std::string_view kPlaceholder = "{module}";
// What a resolver takes: a browser answers ERR_NAME_NOT_RESOLVED for a host
// with a longer label or a longer name, *.localhost included.
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxHostBytes = 253;
// The readable part of a label made to fit, and the digest after it.
constexpr std::size_t kFittedPrefixBytes = 40;
constexpr std::size_t kFittedDigestChars = 20;

// Module keys are [a-z0-9_-]; a dot or anything else would let one chain's
// host spell another's.
bool plain_label(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

bool resolvable(std::string_view host) {
  if (host.size() > kMaxHostBytes) return false;
  while (true) {
    const auto dot = host.find('.');
    if (host.substr(0, dot).size() > kMaxLabelBytes) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

std::optional<std::string> fill(std::string_view pattern, std::string_view label) {
  const auto at = pattern.find(kPlaceholder);
  if (at == std::string_view::npos || pattern.find(kPlaceholder, at + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out(pattern.substr(0, at));
  out.append(label).append(pattern.substr(at + kPlaceholder.size()));
  const auto parsed = url::parse(out);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  // The address must be an origin and nothing else, spelled as the parser
  // spells it, so a comparison with a browser's Origin is exact.
  if (parsed->origin() != out || !parsed->host) return std::nullopt;
  if (parsed->host->text.find(label) == std::string::npos) return std::nullopt;
  if (!resolvable(parsed->host->text)) return std::nullopt;
  return out;
}

// One label for a chain whose host would not resolve (a key of 64 bytes, or
// a deep chain): the innermost key's start, for the person who reads the
// address, then "--" and a digest of the whole chain. Keys made from names
// never hold "--", so no chain's own host is ever such a label.
std::string fitted_label(const std::vector<std::string>& keys) {
  std::string_view start = keys.back();
  start = start.substr(0, std::min(start.size(), kFittedPrefixBytes));
  start = start.substr(0, start.find("--"));
  while (!start.empty() && (start.back() == '-' || start.back() == '_')) start.remove_suffix(1);
  std::string chain;
  for (const auto& key : keys) chain.append(key).push_back('/');
  std::string label(start.empty() ? std::string_view("module") : start);
  label.append("--").append(crypto::sha256_hex("kavro module app host\n" + chain).substr(0, kFittedDigestChars));
  return label;
}

}  // namespace

bool valid_module_app_origin_pattern(std::string_view pattern) { return fill(pattern, "module").has_value(); }

std::optional<std::string> module_app_origin(std::string_view pattern, const std::vector<std::string>& keys) {
  if (keys.empty()) return std::nullopt;
  std::string label;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!plain_label(*it)) return std::nullopt;
    if (!label.empty()) label.push_back('.');
    label.append(*it);
  }
  if (auto origin = fill(pattern, label)) return origin;
  return fill(pattern, fitted_label(keys));
}

bool is_some_module_app_origin(std::string_view pattern, std::string_view origin) {
  const auto at = pattern.find(kPlaceholder);
  if (at == std::string_view::npos) return false;
  const auto before = pattern.substr(0, at);
  const auto after = pattern.substr(at + kPlaceholder.size());
  if (origin.size() <= before.size() + after.size() || !origin.starts_with(before) || !origin.ends_with(after)) {
    return false;
  }
  auto label = origin.substr(before.size(), origin.size() - before.size() - after.size());
  std::vector<std::string> keys;
  while (true) {
    const auto dot = label.find('.');
    keys.insert(keys.begin(), std::string(label.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    label.remove_prefix(dot + 1);
  }
  return is_module_app_origin(pattern, keys, origin);
}

bool is_module_app_origin(std::string_view pattern, const std::vector<std::string>& keys, std::string_view origin) {
  const auto expected = module_app_origin(pattern, keys);
  return expected && *expected == origin;
}

}  // namespace kavro::config
