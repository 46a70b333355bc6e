/*
 * Cleans failure texts and JSON answers before they are shown, by plain string passes that build
 * new strings and leave their input alone. sanitize_error_text chains three of them: secret
 * redaction, the cut after an HTTP status line, then the removal of query strings. The refresh
 * texts go through that chain, while the JSON functions walk a parsed value and use the same
 * redaction on its strings. No state is kept between calls.
 */
#include "bot_mcp/error_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "text/utf8.hpp"

namespace kavro::bot_mcp {
namespace {

// Keeps "HTTP 401 Unauthorized" and drops the response body that follows it.
std::string cut_after_status_line(std::string text) {
  const auto at = text.find("HTTP ");
  if (at == std::string::npos) return text;
  const auto rest = at + 5;
  // Without a digit this is prose, not a status line: "HTTP client failed: reset" stays whole,
  // while "HTTP 500 Error: body" becomes "HTTP 500 Error".
  if (rest >= text.size() || text[rest] < '0' || text[rest] > '9') return text;
  // The search starts behind "HTTP ", so the colon of a prefix such as "oauth refresh failed: " is
  // not taken for the end of the status line.
  const auto colon = text.find(':', rest);
  if (colon == std::string::npos) return text;
  text.resize(colon);
  return text;
}

// The blank that ends a dropped run is kept: "GET /a?x=1&y=2 failed" becomes "GET /a failed".
// Bytes that yield no code point count as non-blank, so they are copied outside a run and dropped
// inside one.
std::string drop_query_strings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool dropping = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = text::next_code_point(text, pos);
    const bool blank = cp && text::is_unicode_whitespace(*cp);
    if (dropping && !blank) continue;
    dropping = false;
    if (cp && *cp == U'?') {
      dropping = true;
      continue;
    }
    out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace

std::string_view refused_request_text() { return "The request was refused."; }

std::string sanitize_error_text(std::string_view text, std::string_view credential) {
  // Redaction must come first, while the credential is still whole. With the credential "ab?cd",
  // dropping query strings first would leave "ab", which no longer matches.
  std::string out = redact_secret_text(text, credential);
  out = cut_after_status_line(std::move(out));
  return drop_query_strings(out);
}

std::string error_chain_text(std::string_view message, std::span<const std::string> causes) {
  std::string out(message);
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::string needs_sign_in_text(std::string_view connection_name) {
  return fmt::format("mcp connection {} needs a new sign-in", connection_name);
}

std::string refresh_error_text(std::string_view connection_name, OAuthFailure failure, std::string_view message) {
  if (failure != OAuthFailure::kOther) return needs_sign_in_text(connection_name);
  return sanitize_error_text(fmt::format("oauth refresh failed: {}", message));
}

std::string redact_secret_text(std::string_view text, std::string_view secret) {
  // An empty needle is found at every position and would never move `from` forward, so the loop
  // below would not end.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (auto at = text.find(secret); at != std::string_view::npos; at = text.find(secret, from)) {
    out.append(text.substr(from, at - from));
    out.append(kRedactionMark);
    // Resuming behind the match keeps the mark itself from being searched: "aaa" with the secret
    // "aa" gives the mark and then "a".
    from = at + secret.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string redact_secret_texts(std::string_view text, std::span<const std::string> secrets) {
  std::string out(text);
  for (const auto& secret : secrets) {
    if (!secret.empty()) out = redact_secret_text(out, secret);
  }
  return out;
}

json::Value redact_json_secrets(const json::Value& value, std::span<const std::string> secrets) {
  switch (value.kind()) {
    case json::Kind::kString:
      return json::Value::string(redact_secret_texts(value.as_string(), secrets));
    case json::Kind::kArray: {
      std::vector<json::Value> items;
      items.reserve(value.items().size());
      for (const auto& item : value.items()) items.push_back(redact_json_secrets(item, secrets));
      return json::Value::array(std::move(items));
    }
    case json::Kind::kObject: {
      // Keys are the document's structure, not its values: a short secret
      // that happens to spell part of a key leaves the key as it is.
      std::vector<json::Member> members;
      members.reserve(value.members().size());
      for (const auto& m : value.members())
        members.push_back(json::Member{m.name, redact_json_secrets(m.value, secrets), {}});
      return json::Value::object(std::move(members));
    }
    default:
      return value;
  }
}

std::string redact_json_text(std::string_view text, std::span<const std::string> secrets) {
  // Parsing first lets secrets match the decoded strings; one holding a quote or backslash is
  // escaped in the raw text and would be missed there.
  auto value = json::read(text);
  if (!value) return redact_secret_texts(text, secrets);
  return json::write_compact(redact_json_secrets(*value, secrets));
}

}  // namespace kavro::bot_mcp
