#include "config/public_origin.hpp"

#include <cstdlib>

#include "config/unicode_env.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

namespace kavro::config {
namespace {

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Longest authority a DNS name and port can make.
constexpr std::size_t kMaxAuthorityBytes = 253;

}  // namespace

std::optional<std::string> public_origin() {
  auto v = unicode_env("KAVRO_PUBLIC_ORIGIN");
  if (!v) return std::nullopt;
  return normalize_origin(*v);
}

std::optional<std::string> normalize_origin(std::string_view input) {
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x1F || c == 0x7F || c == '\\') return std::nullopt;
  }
  const auto text = trim_trailing_slashes(text::trim_unicode(input));
  if (text.empty()) return std::nullopt;
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return std::nullopt;
  }
  if (rest.empty() || rest.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  const auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  if (parsed->scheme != "http" && parsed->scheme != "https") return std::nullopt;
  if (!parsed->username.empty() || !parsed->password.empty()) return std::nullopt;
  if (!parsed->host || parsed->host->kind == url::HostKind::kEmpty) return std::nullopt;
  // The text holds no path by now; "/" is what the parser reports for an http(s) URL without one.
  if (parsed->path != "/" || parsed->query || parsed->fragment) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> public_web_url(std::string_view path) {
  std::optional<std::string_view> base;
  // A blank web URL falls back to the origin variable, but "/" is not blank: it is chosen, trims
  // to nothing and yields no link.
  if (auto web = unicode_env("KAVRO_PUBLIC_WEB_URL"); web && !text::trim_unicode(*web).empty()) {
    base = web;
  } else {
    base = unicode_env("KAVRO_PUBLIC_ORIGIN");
  }
  if (!base) return std::nullopt;
  const auto text = trim_trailing_slashes(text::trim_unicode(*base));
  if (text.empty()) return std::nullopt;
  std::string_view authority;
  if (text.starts_with("http://")) {
    authority = text.substr(7);
  } else if (text.starts_with("https://")) {
    authority = text.substr(8);
  } else {
    return std::nullopt;
  }
  if (authority.empty() || authority.size() > kMaxAuthorityBytes) return std::nullopt;
  std::size_t pos = 0;
  while (pos < authority.size()) {
    auto cp = text::next_code_point(authority, pos);
    if (!cp) return std::nullopt;
    const char32_t c = *cp;
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return std::nullopt;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || text::is_unicode_whitespace(c)) return std::nullopt;
  }
  std::string out(text);
  out += path;
  return out;
}

}  // namespace kavro::config
