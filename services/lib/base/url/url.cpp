/*
 * Parses absolute URLs into their parts and writes the parts back as text. parse() cleans the
 * input, reads the scheme, cuts fragment and query off the end, and then takes one of five ways by
 * scheme and leading slashes; authority, host and path each have their own helper. The parts are
 * stored encoded and normalised, with a default port left out, so href(), origin() and
 * request_target() mostly just join them. Input without a scheme yields nothing, as there is no
 * base URL to resolve it against.
 */
#include "url/url.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "text/utf8.hpp"
#include "url/detail/idna.hpp"
#include "url/detail/ip_address.hpp"
#include "url/detail/percent.hpp"

namespace kavro::url {
namespace {

using detail::EncodeSet;

// Compares lower-case names, so the scheme must be lowered first, as parse() does.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string preprocess(std::string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out.push_back(in[i]);
  }
  return out;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count too, so "/a/%2E%2e/b" becomes "/b".
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && ascii_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// Splits and normalises a hierarchical path ("." and ".." segments).
std::string parse_path(std::string_view in, bool special, bool file) {
  // The segments kept so far; ".." removes the last of them, so "/a/b/../c" gives "/a/c", and has
  // nothing to remove at the top.
  std::vector<std::string> segments;
  std::size_t pos = 0;
  // A leading separator is implied for special URLs.
  if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) pos = 1;
  while (true) {
    std::size_t end = pos;
    while (end < in.size() && in[end] != '/' && !(special && in[end] == '\\')) ++end;
    const std::string_view seg = in.substr(pos, end - pos);
    const bool last = end >= in.size();
    if (double_dot(seg)) {
      // A drive letter is the root of a file path: "/C:/.." stays "/C:/".
      if (!segments.empty() && !(file && segments.size() == 1 && windows_drive_letter(segments[0], true))) {
        segments.pop_back();
      }
      // A final dot segment names a folder, so an empty segment leaves a slash at the end:
      // "/a/b/.." gives "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string s = detail::percent_encode(seg, EncodeSet::kPath);
      // Works on the encoded text, since the path set escapes neither ":" nor "|"; "C|" becomes
      // "C:".
      if (file && segments.empty() && windows_drive_letter(s, false)) s[1] = ':';
      segments.push_back(std::move(s));
    }
    if (last) break;
    pos = end + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    out += s;
  }
  if (out.empty()) out.push_back('/');
  return out;
}

// The host and port part of an authority ("host", "host:port", "[v6]:port").
bool parse_host_port(std::string_view hp, Url& url) {
  std::string_view host = hp;
  std::optional<std::string_view> port;
  // Colons within brackets belong to an IPv6 address; the first one outside starts the port.
  bool in_brackets = false;
  for (std::size_t i = 0; i < hp.size(); ++i) {
    if (hp[i] == '[') in_brackets = true;
    if (hp[i] == ']') in_brackets = false;
    if (hp[i] == ':' && !in_brackets) {
      host = hp.substr(0, i);
      port = hp.substr(i + 1);
      break;
    }
  }
  const bool special = url.special();
  if (host.empty()) {
    if (special) return false;
    if (port) return false;  // a port with no host
    url.host = Host{};
    return true;
  }
  auto h = parse_host(host, !special);
  if (!h) return false;
  url.host = std::move(*h);
  // A colon with no digits after it is accepted and sets no port.
  if (port && !port->empty()) {
    std::uint32_t value = 0;
    for (char c : *port) {
      if (!ascii_digit(c)) return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked at each digit, so that a long run of digits cannot overflow value.
      if (value > 65535) return false;
    }
    const auto def = default_port(url.scheme);
    // The scheme's own port is not stored, so http with ":80" and http with no port give the same
    // result.
    if (!def || *def != value) url.port = static_cast<std::uint16_t>(value);
  }
  return true;
}

bool parse_authority(std::string_view auth, Url& url) {
  // The last "@" ends the credentials; earlier ones belong to them and are stored as "%40".
  const auto at = auth.rfind('@');
  std::string_view hp = auth;
  if (at != std::string_view::npos) {
    const std::string_view info = auth.substr(0, at);
    hp = auth.substr(at + 1);
    const auto colon = info.find(':');
    url.username = detail::percent_encode(info.substr(0, colon), EncodeSet::kUserinfo);
    if (colon != std::string_view::npos) {
      url.password = detail::percent_encode(info.substr(colon + 1), EncodeSet::kUserinfo);
    }
    if (hp.empty()) return false;  // credentials without a host
  }
  return parse_host_port(hp, url);
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::effective_port() const {
  if (port) return port;
  return default_port(scheme);
}

std::optional<Host> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    // This also refuses a lone "[", so the length minus 2 below cannot wrap.
    if (input.back() != ']') return std::nullopt;
    Host h;
    if (!detail::parse_ipv6(input.substr(1, input.size() - 2), h.ipv6)) return std::nullopt;
    h.kind = HostKind::kIpv6;
    // Appends rather than "[" + …: g++ 12 warns falsely on that form at -O3.
    h.text.push_back('[');
    h.text += detail::serialize_ipv6(h.ipv6);
    h.text.push_back(']');
    return h;
  }
  // Hosts of non-special schemes are not decoded, lower-cased or read as IPv4.
  if (opaque) {
    for (char c : input) {
      if (detail::forbidden_host_code_point(c)) return std::nullopt;
    }
    Host h;
    h.kind = HostKind::kOpaque;
    h.text = detail::percent_encode(input, EncodeSet::kC0Control);
    return h;
  }
  // Decoding comes before the checks, so they see what an escape stands for: "a%2Fb" turns into
  // "a/b" and is refused.
  const std::string decoded = detail::percent_decode(input);
  if (!text::is_valid_utf8(decoded)) return std::nullopt;
  auto ascii = detail::domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (detail::forbidden_domain_code_point(c)) return std::nullopt;
  }
  if (detail::ends_in_number(*ascii)) {
    Host h;
    auto v4 = detail::parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    h.kind = HostKind::kIpv4;
    h.ipv4 = *v4;
    h.text = detail::serialize_ipv4(*v4);
    return h;
  }
  Host h;
  h.kind = HostKind::kDomain;
  h.text = std::move(*ascii);
  return h;
}

std::optional<Url> parse(std::string_view raw) {
  // Owns the bytes; the views taken below point into it.
  const std::string input = preprocess(raw);
  std::string_view in = input;
  // Scheme.
  if (in.empty() || !ascii_alpha(in[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < in.size() && (ascii_alpha(in[i]) || ascii_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) {
    ++i;
  }
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  Url url;
  for (char c : in.substr(0, i)) url.scheme.push_back(lower(c));
  std::string_view rest = in.substr(i + 1);
  const bool special = url.special();
  const bool file = url.scheme == "file";

  // Fragment and query come off the end first.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The "#" is looked for first, because a "?" after it belongs to the fragment and not to a
    // query.
    url.fragment = detail::percent_encode(rest.substr(hash + 1), EncodeSet::kFragment);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (file) {
    std::string_view path = rest;
    if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
      std::size_t end = 2;
      while (end < rest.size() && !is_sep(rest[end])) ++end;
      const std::string_view host = rest.substr(2, end - 2);
      path = rest.substr(end);
      if (windows_drive_letter(host, false)) {
        path = rest.substr(2);
        url.host = Host{};
      } else if (host.empty()) {
        url.host = Host{};
      } else {
        auto h = parse_host(host, false);
        if (!h) return std::nullopt;
        // parse_host() has lowered the name already, so any casing matches.
        if (h->text == "localhost") h = Host{};
        url.host = std::move(*h);
      }
    } else {
      // A file URL gets an empty host even when none is written, so href() puts "//" before the
      // path.
      url.host = Host{};
    }
    url.path = parse_path(path, true, true);
  } else if (special) {
    // Special URLs ignore any number of slashes before the authority.
    std::size_t s = 0;
    while (s < rest.size() && is_sep(rest[s])) ++s;
    // Whether "//h/x", "/h/x" or "h/x" follows the scheme's colon, h is the host.
    std::size_t end = s;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    if (!parse_authority(rest.substr(s, end - s), url)) return std::nullopt;
    url.path = parse_path(rest.substr(end), true, false);
  } else if (rest.starts_with("//")) {
    std::size_t end = 2;
    while (end < rest.size() && rest[end] != '/') ++end;
    if (!parse_authority(rest.substr(2, end - 2), url)) return std::nullopt;
    const auto path = rest.substr(end);
    // An empty path stays empty here, while parse_path() would make it "/".
    url.path = path.empty() ? std::string() : parse_path(path, false, false);
  } else if (rest.starts_with("/")) {
    url.path = parse_path(rest, false, false);
  } else {
    // No slash after the scheme, as in "mailto:a": the rest is one string, with neither segments
    // nor dot handling.
    url.opaque_path = true;
    url.path = detail::percent_encode(rest, EncodeSet::kC0Control);
  }
  if (query) url.query = detail::percent_encode(*query, special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
  return url;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->text;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.starts_with("//")) {
    // Without it a path "//a" would stand right after the scheme and be read back as the host a.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  // Other schemes, file among them, get "null". Credentials are left out, and after parse() a port
  // is set only when it is not the default.
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme;
    out += "://";
    if (host) out += host->text;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
    return out;
  }
  return "null";
}

std::string Url::request_target() const {
  // After parse() only a URL outside the special schemes can have an empty path. The fragment is
  // not part of the target.
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

}  // namespace kavro::url
