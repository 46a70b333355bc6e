#include "audit/redaction.hpp"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::audit {
namespace {

constexpr std::array<std::string_view, 11> kSecretWords = {"password",      "passwd",          "token",  "secret",
                                                           "authorization", "api_key",         "apikey", "refresh",
                                                           "client_secret", "surrealdb_token", "bearer"};

// Non-ASCII bytes are never identifier, token or web-token characters, so
// the scanner can look at bytes: every marker it seeks is ASCII.
bool alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident(char c) { return alnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_symbol(char c) { return c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_'; }
bool is_token(char c) { return alnum(static_cast<unsigned char>(c)) || is_symbol(c); }
bool is_web(char c) { return alnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool whitespace_at(std::string_view s, std::size_t p, std::size_t* next = nullptr) {
  std::size_t q = p;
  const auto cp = text::next_code_point(s, q);
  if (!cp || !text::is_unicode_whitespace(*cp)) return false;
  if (next) *next = q;
  return true;
}

std::size_t skip_ws(std::string_view s, std::size_t p) {
  while (p < s.size() && whitespace_at(s, p, &p)) {
  }
  return p;
}

template <class Pred>
std::size_t run_end(std::string_view s, std::size_t p, Pred pred) {
  while (p < s.size() && pred(s[p])) ++p;
  return p;
}

std::size_t count_dots(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '.')); }

// After the opening quote at `open`: the position after the closing quote.
std::optional<std::size_t> quoted_end(std::string_view s, std::size_t open) {
  const char quote = s[open];
  std::size_t i = open + 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == quote) {
      if (quote == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return std::nullopt;
}

bool is_quote(std::string_view s, std::size_t p) { return p < s.size() && (s[p] == '"' || s[p] == '\''); }

// Appends `s[from, open)`, then the quoted value blanked, and returns the end.
std::optional<std::size_t> blank_quoted(std::string_view s, std::size_t from, std::size_t open, std::string& out) {
  if (!is_quote(s, open)) return std::nullopt;
  auto end = quoted_end(s, open);
  if (!end) return std::nullopt;
  out.append(s.substr(from, open - from));
  out += s[open];
  out += kRedacted;
  out += s[open];
  return end;
}

std::optional<std::size_t> web_token(std::string_view s, std::size_t p, std::string& out) {
  if (s.substr(p, 3) != "eyJ" || (p > 0 && is_token(s[p - 1]))) return std::nullopt;
  const auto end = run_end(s, p, is_web);
  const auto run = s.substr(p, end - p);
  if (count_dots(run) != 2 || run.size() < 20) return std::nullopt;
  out += kRedacted;
  return end;
}

bool bearer_secret(std::string_view token) {
  if (token.starts_with("eyJ")) {
    const auto web = token.substr(0, run_end(token, 0, is_web));
    if (count_dots(web) == 2 && web.size() > 19) return true;
  }
  const bool symbols = std::any_of(token.begin(), token.end(), is_symbol);
  return symbols ? token.size() >= 8 : token.size() > 19;
}

std::optional<std::size_t> bearer(std::string_view s, std::size_t p, std::string& out) {
  if ((p > 0 && is_ident(s[p - 1])) || !iequals(s.substr(p, 6), "bearer")) return std::nullopt;
  if (p + 6 >= s.size() || !whitespace_at(s, p + 6)) return std::nullopt;
  const auto start = skip_ws(s, p + 6);
  const auto end = run_end(s, start, is_token);
  if (end == start || !bearer_secret(s.substr(start, end - start))) return std::nullopt;
  out.append(s.substr(p, start - p));
  out += kRedacted;
  return end;
}

std::optional<std::size_t> hash_call(std::string_view s, std::size_t p, std::string& out) {
  constexpr std::string_view kCall = "crypto::argon2::generate";
  if (!iequals(s.substr(p, kCall.size()), kCall)) return std::nullopt;
  auto q = skip_ws(s, p + kCall.size());
  if (q >= s.size() || s[q] != '(') return std::nullopt;
  q = skip_ws(s, q + 1);
  return blank_quoted(s, p, q, out);
}

std::optional<std::size_t> assignment(std::string_view s, std::size_t p, std::string& out) {
  if (p > 0 && is_ident(s[p - 1])) return std::nullopt;
  const auto name_end = run_end(s, p, is_ident);
  if (name_end == p || !is_secret_key_name(s.substr(p, name_end - p))) return std::nullopt;
  auto q = skip_ws(s, name_end);
  if (q >= s.size()) return std::nullopt;
  if (s[q] == ':') {
    if (q + 1 < s.size() && s[q + 1] == ':') return std::nullopt;
  } else if (s[q] != '=') {
    return std::nullopt;
  }
  q = skip_ws(s, q + 1);
  return blank_quoted(s, p, q, out);
}

bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' ||
         static_cast<unsigned char>(c) <= ' ';
}

// The user information of a URL ("https://user:token@host/…"): a token
// typed into a repository address is a credential like any other. The
// scheme before "://" has been copied already; only the part up to the
// authority's last "@" goes.
std::optional<std::size_t> url_user_info(std::string_view s, std::size_t p, std::string& out) {
  if (s.substr(p, 3) != "://" || p == 0 || !alnum(static_cast<unsigned char>(s[p - 1]))) return std::nullopt;
  const auto start = p + 3;
  auto end = start;
  while (end < s.size() && !ends_authority(s[end])) ++end;
  const auto at = s.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  out += "://";
  out += kRedacted;
  return start + at;
}

}  // namespace

bool is_secret_key_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

nlohmann::json redact_audit_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, v] : value.items()) {
        // A tool's own presence marker says only that a secret was given, and
        // null that none was: blanked, it would read as a secret given.
        const bool marker = v.is_null() || (v.is_string() && (v.get_ref<const std::string&>() == kSecretPresent ||
                                                              v.get_ref<const std::string&>() == kSecretWithheld));
        out[key] = is_secret_key_name(key) && !marker ? nlohmann::json(kRedacted) : redact_audit_value(v);
      }
      return out;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& v : value) out.push_back(redact_audit_value(v));
      return out;
    }
    case nlohmann::json::value_t::string:
      return redact_audit_text(value.get_ref<const std::string&>());
    default:
      return value;
  }
}

std::string redact_audit_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  while (p < text.size()) {
    std::optional<std::size_t> next = web_token(text, p, out);
    if (!next) next = bearer(text, p, out);
    if (!next) next = hash_call(text, p, out);
    if (!next) next = assignment(text, p, out);
    if (!next) next = url_user_info(text, p, out);
    if (next) {
      p = *next;
      continue;
    }
    out += text[p];
    ++p;
  }
  return out;
}

}  // namespace kavro::audit
