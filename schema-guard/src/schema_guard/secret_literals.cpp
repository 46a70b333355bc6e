/*
 * Looks for credential-shaped string literals in .surql sources and turns findings into one halt.
 * Each file is split by the shared lexer, its string literals are decoded, and each is classified
 * together with a short stretch of the text before it, from which the name of the assigned key is
 * read. Rules run from specific shapes to general ones, and the first match names the finding. A
 * finding carries file, line and rule but not the literal, so the value does not reach the
 * message. A source that cannot be split reliably halts the scan instead of being passed over.
 */
#include "schema_guard/secret_literals.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "schema_guard/detail/text.hpp"
#include "schema_guard/source_walk.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "text/unicode.hpp"

namespace kavro::schema_guard {
namespace stdfs = std::filesystem;

namespace {

// At most this much text in front of a literal is looked at, so the cost
// stays linear in the size of the sources.
constexpr std::size_t kPrefixBytes = 240;

// The content is the decoded value, so its length can differ from the source text. The offset is
// the byte position of the opening quote in the source; the text in front of it is cut from there.
struct SourceLiteral {
  std::string content;
  std::size_t offset = 0;
  std::size_t line = 1;
};

// Carries no file name; scan_secret_literals() adds it when it builds the halt.
struct LexFailure {
  std::string message;
  std::size_t line = 1;
};

// The string literals of a source as the database reads them: the project's
// one lexer finds them, so a '#' comment, a regex or a quoted identifier that
// holds a quote character cannot hide a literal from the scan or make one up.
std::expected<std::vector<SourceLiteral>, LexFailure> lex_literals(std::string_view text) {
  // This has to come first: whether a slash opens a regular expression or divides decides if a
  // following quote starts a string, so the spans depend on it.
  if (const auto unclear = first_unclear_slash(text)) {
    return std::unexpected(LexFailure{"unclear '/' (regular expression or division)", line_of(text, *unclear)});
  }
  std::vector<SourceLiteral> out;
  for (const auto& s : surql_spans(text)) {
    if (s.kind == SpanKind::kCode) continue;
    const char opener = text[s.start];
    if (s.kind == SpanKind::kComment) {
      const std::string_view comment = text.substr(s.start, s.end - s.start);
      if (comment.starts_with("/*") && (comment.size() < 4 || !comment.ends_with("*/"))) {
        return std::unexpected(LexFailure{"unterminated block comment", line_of(text, s.start)});
      }
      continue;
    }
    // An open span swallows what follows it, so literals after it could not be told apart; the
    // file is refused with the line where the span began.
    if (!s.closed) {
      const std::string_view what = s.kind == SpanKind::kRegex          ? "unterminated regular expression"
                                    : (opener == '"' || opener == '\'') ? "unterminated string literal"
                                                                        : "unterminated quoted identifier";
      return std::unexpected(LexFailure{std::string(what), line_of(text, s.start)});
    }
    // Regular expressions and quoted identifiers pass the closing check above but are not string
    // values, so they are not classified.
    if (s.kind != SpanKind::kQuoted || (opener != '"' && opener != '\'')) continue;
    // Drops the two quotes: a span from 10 to 15 has its body at 11 with length 3. The check for
    // closed spans above guarantees that the end quote is there.
    const std::string_view body = text.substr(s.start + 1, s.end - s.start - 2);
    SourceLiteral lit;
    lit.offset = s.start;
    lit.line = line_of(text, s.start);
    // Decoding comes before matching so that a token written with escapes is judged by its real
    // characters.
    if (auto decoded = surql_unescape(body)) {
      lit.content = std::move(*decoded);
    } else {
      // An escape the database refuses: keep each escaped character as written.
      for (std::size_t i = 0; i < body.size(); ++i) {
        // Skips the backslash and keeps what it escapes, so a\qb becomes aqb. A backslash at the
        // very end has nothing to escape and is kept.
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        lit.content.push_back(body[i]);
      }
    }
    out.push_back(std::move(lit));
  }
  return out;
}

// True for empty input, so callers that need content must test the length themselves.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// The characters of the token68 form used in HTTP authorization headers. '=' is accepted at any
// position, not just as padding at the end.
bool token68_char(char c) {
  return detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '+' || c == '-' || c == '.' || c == '/' ||
         c == '=' || c == '_' || c == '~';
}
bool alnum_dash_underscore(char c) {
  return detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '-' || c == '_';
}
bool upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || detail::is_ascii_digit(c); }
bool hex_digit(char c) { return detail::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool starts_with_any(std::string_view word, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (word.starts_with(p)) return true;
  }
  return false;
}

std::size_t count_char(std::string_view s, char c) {
  std::size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

// Judges one word by prefix, length and, for some rules, alphabet or dot count. Lengths are in
// bytes and include the prefix: an AKIA word needs 16 more characters to reach 20. The prefix must
// open the word, so token_words() has to split off quotes and brackets first. A prefix on its own,
// as in documentation text, is too short to match.
std::optional<std::string_view> classify_token(std::string_view w) {
  if (w.size() < 3) return std::nullopt;
  if (w.size() >= 19 && w.starts_with("sk-") && all_of(w, token68_char)) return "openai-or-anthropic-key";
  if (w.size() >= 34 && w.starts_with("AIza") && all_of(w, alnum_dash_underscore)) return "google-api-key";
  if (w.size() == 20 && starts_with_any(w, {"AKIA", "ASIA"}) && all_of(w, upper_or_digit)) return "aws-access-key";
  // Prefix and length suffice here; the rest of the word is not checked against an alphabet.
  if ((w.size() >= 34 && starts_with_any(w, {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"})) ||
      (w.size() >= 51 && w.starts_with("github_pat_"))) {
    return "github-token";
  }
  if (w.size() >= 26 && w.starts_with("glpat-")) return "gitlab-token";
  if (w.size() >= 25 && starts_with_any(w, {"xoxb-", "xoxp-", "xoxa-", "xoxr-", "xoxs-"})) return "slack-token";
  if (w.size() >= 33 && w.starts_with("hf_")) return "huggingface-token";
  if (w.size() >= 20 && starts_with_any(w, {"gsk_", "xai-", "pplx-", "nvapi-", "dop_v1_", "npm_", "pypi-"})) {
    return "provider-token";
  }
  if (w.size() >= 24 && starts_with_any(w, {"sk_live_", "sk_test_", "rk_live_", "rk_test_"})) return "stripe-key";
  // The dot in the prefix is one of the two counted, so exactly one more must follow.
  if (w.size() >= 40 && w.starts_with("SG.") && count_char(w, '.') == 2) return "sendgrid-key";
  if (w.size() == 34 && w.starts_with("SK") && all_of(w.substr(2), hex_digit)) return "twilio-key";
  // Two dots mean three parts, the compact form of a signed token.
  if (w.size() >= 33 && w.starts_with("eyJ") && count_char(w, '.') == 2) return "jwt";
  return std::nullopt;
}

// Splits at white space, quotes, brackets, commas and semicolons, so ("abc", def) yields abc and
// def. The returned views point into value and must not outlive it.
std::vector<std::string_view> token_words(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  // Adjacent separators leave nothing between them; the test keeps empty words out of the result.
  auto cut = [&](std::size_t end) {
    if (end > start) out.push_back(value.substr(start, end - start));
  };
  while (i < value.size()) {
    const std::size_t space = detail::space_len_at(value, i);
    const char c = value[i];
    const bool sep = space > 0 || c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ';' || c == '[' ||
                     c == ']' || c == '{' || c == '}';
    if (sep) {
      cut(i);
      i += space > 0 ? space : 1;
      start = i;
    } else {
      // Steps over a whole UTF-8 character, so the separator tests do not land in the middle of
      // one.
      i += detail::char_len(value, i);
    }
  }
  cut(value.size());
  return out;
}

// Accepts the word after "bearer " in any letter case if it has at least 16 token68 characters.
// Positions found in the lower-cased copy are used on the original, which relies on ASCII lowering
// keeping the length.
bool bearer_token(std::string_view value) {
  const std::string lower = detail::ascii_lower(value);
  static constexpr std::string_view kBearer = "bearer ";
  std::size_t at = lower.find(kBearer);
  while (at != std::string::npos) {
    const std::size_t from = at + kBearer.size();
    // The segment stops at the next "bearer ", so each occurrence is judged by its own first word.
    // In "bearer short bearer 0123456789abcdef" the first word has 5 characters and fails, and the
    // second has 16 and matches.
    const std::size_t next = lower.find(kBearer, from);
    const std::string_view segment =
        std::string_view(value).substr(from, (next == std::string::npos ? value.size() : next) - from);
    const auto words = detail::split_ws(segment);
    if (!words.empty() && words.front().size() >= 16 && all_of(words.front(), token68_char)) return true;
    at = next;
  }
  return false;
}

bool credential_uri(std::string_view value) {
  const std::size_t scheme = value.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string_view after = value.substr(scheme + 3);
  // The stretch examined runs to the first white space or quote, so a path after the host is part
  // of it.
  std::size_t end = 0;
  while (end < after.size() && detail::space_len_at(after, end) == 0 && after[end] != '\'' && after[end] != '"') {
    end += detail::char_len(after, end);
  }
  const std::string_view authority = after.substr(0, end);
  const std::size_t at = authority.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  return authority.substr(0, at).find(':') != std::string_view::npos;
}

// A name counts only directly after '?' or '&' and directly before '=', so prose that mentions a
// password is not matched.
bool credential_query(std::string_view value) {
  static constexpr std::string_view kNames[] = {
      "api_key",  "apikey", "api-key", "access_token",  "access-token",  "auth_token", "auth-token",
      "password", "passwd", "secret",  "client_secret", "client-secret", "credential"};
  const std::string lower = detail::ascii_lower(value);
  auto long_value_after = [&](const std::string& pattern) {
    const std::size_t at = lower.find(pattern);
    if (at == std::string::npos) return false;
    const std::size_t from = at + pattern.size();
    std::size_t end = from;
    while (end < lower.size() && lower[end] != '\t' && lower[end] != '\n' && lower[end] != ' ' && lower[end] != '&') {
      ++end;
    }
    // Values of up to three characters are let through: ?secret=abc passes and ?secret=abcd is
    // reported.
    return end - from > 3;
  };
  for (auto name : kNames) {
    if (long_value_after(fmt::format("?{}=", name)) || long_value_after(fmt::format("&{}=", name))) return true;
  }
  return false;
}

bool is_ident_start(char c) { return detail::is_ascii_alpha(c) || c == '_' || c == '$'; }
bool is_ident_char(char c) { return detail::is_word_char(c) || c == '$'; }

// `typeof <dotted path> === 'string'` compares a type name; the literal names
// a type, not a credential.
bool typeof_comparison(std::string_view value, std::string_view prefix) {
  // The literal itself must be one of these type names, exactly as written, before the text in
  // front of it is looked at.
  static constexpr std::string_view kTypes[] = {"string", "number",  "bigint",   "symbol",
                                                "object", "boolean", "function", "undefined"};
  bool is_type = false;
  for (auto t : kTypes) is_type = is_type || value == t;
  if (!is_type) return false;
  std::string_view text = detail::trim_end(prefix);
  bool op = false;
  // Longer operators come first because "===" and "!==" also end with "==". Taking "==" first
  // would leave a stray '=' or '!' behind, and the path check would then fail.
  for (std::string_view o : {"===", "!==", "==", "!="}) {
    if (text.ends_with(o)) {
      text.remove_suffix(o.size());
      op = true;
      break;
    }
  }
  if (!op) return false;
  text = detail::trim_end(text);
  const std::size_t at = text.rfind("typeof");
  if (at == std::string_view::npos) return false;
  // Rejects names that merely end in the keyword, such as mytypeof or $typeof.
  if (at > 0 && (detail::is_word_char(text[at - 1]) || text[at - 1] == '$')) return false;
  const std::size_t after = at + 6;
  if (after >= text.size() || detail::space_len_at(text, after) == 0) return false;
  std::string_view path = detail::trim(text.substr(after));
  // Removes one pair of parentheses, so typeof (a.b) is read like typeof a.b.
  if (path.size() >= 2 && path.front() == '(' && path.back() == ')') path = path.substr(1, path.size() - 2);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string_view part =
        detail::trim(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // Each dotted part must be an identifier. The path a.b passes, while a..b has an empty part
    // and fails.
    if (part.empty() || !is_ident_start(part.front()) || !all_of(part.substr(1), is_ident_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Reports a literal because of the name it is assigned to, whatever its shape, so the exemptions
// matter as much as the matches. Empty or blank values pass, which lets tracked parameters stay
// blank.
bool named_secret_literal(std::string_view value, std::string_view prefix) {
  static constexpr std::string_view kCredentialKinds[] = {"basic",  "access", "bearer", "bridge", "cookie", "direct",
                                                          "header", "issuer", "legacy", "opaque", "record"};
  // The kind words are compared trimmed and in lower case, so " Bearer " is exempt as well. The
  // later exemptions compare the value exactly as it was decoded.
  const std::string t = detail::ascii_lower(detail::trim(value));
  if (t.empty()) return false;
  for (auto k : kCredentialKinds) {
    if (t == k) return false;
  }
  const auto key = secret_key_name(prefix);
  if (!key) return false;
  static constexpr std::string_view kExact[] = {"x-api-key", "authorization", "x-goog-api-key", "proxy-authorization"};
  static constexpr std::string_view kParts[] = {"api_key",     "apikey",      "api-key",    "password",
                                                "passwd",      "secret",      "token",      "credential",
                                                "private_key", "private-key", "access_key", "access-key"};
  // Exact names must equal the whole key, while the parts may stand anywhere in it:
  // user_password_hash matches through password.
  bool secret_like = false;
  for (auto e : kExact) secret_like = secret_like || *key == e;
  for (auto p : kParts) secret_like = secret_like || key->find(p) != std::string::npos;
  if (!secret_like) return false;
  // From here on, a key that looks secret is excused when the value is a known setting. Each
  // exemption is tied to its own key, so "none" under password is still reported.
  if (*key == "credentials" && value == "omit") return false;
  if (typeof_comparison(value, prefix)) return false;
  if (*key == "token_endpoint_auth_method" &&
      (value == "client_secret_basic" || value == "client_secret_post" || value == "none")) {
    return false;
  }
  if (*key == "token_revocation" && value == "not_exercised_separate_known_gap") return false;
  return true;
}

// Recognises a relative path that ends in README.md and has at least one folder, such as
// docs/setup/README.md. A leading slash, an empty part, "." or ".." disqualifies it, which keeps
// the exemption from high_entropy_token() narrow.
bool readme_path(std::string_view value) {
  const std::size_t last = value.rfind('/');
  if (last == std::string_view::npos || last == 0 || value.front() == '/') return false;
  if (value.substr(last + 1) != "README.md") return false;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t slash = value.find('/', start);
    const std::string_view part =
        value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (!(detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '-' || c == '.' || c == '_')) return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// The last and most general rule: one unbroken run of 32 to 512 characters with lower-case,
// upper-case and digit characters and an even spread. Characters are counted as code points, not
// bytes, and white space anywhere ends the test at once.
bool high_entropy_token(std::string_view value) {
  std::map<char32_t, std::size_t> counts;
  std::size_t chars = 0;
  bool lower = false;
  bool upper = false;
  bool digit = false;
  for (std::size_t i = 0; i < value.size();) {
    const char32_t c = detail::code_point_at(value, i);
    if (detail::is_space(c)) return false;
    ++counts[c];
    ++chars;
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
    i += detail::char_len(value, i);
  }
  if (chars < 32 || chars > 512) return false;
  if (value.find("://") != std::string_view::npos) return false;
  // A value anchored at both ends is taken for a regular expression pattern, whose mix of
  // characters would otherwise look random.
  if (value.starts_with('^') && value.ends_with('$')) return false;
  if (!lower || !upper || !digit) return false;
  // Entropy grows with the number of different characters. In a run of 32, sixteen characters used
  // twice give 4.0 bits and pass unreported, while 32 different ones give 5.0 and are reported.
  if (shannon_entropy(counts, chars) < 4.2) return false;
  return !readme_path(value);
}

}  // namespace

// Average bits per character. The counts must add up to total, and each must be above zero because
// the logarithm of zero is not finite. Four different characters used once each have p = 0.25 and
// give 2 bits.
double shannon_entropy(const std::map<char32_t, std::size_t>& counts, std::size_t total) {
  if (total == 0) return 0.0;
  double bits = 0.0;
  for (const auto& [c, count] : counts) {
    const double p = static_cast<double>(count) / static_cast<double>(total);
    bits -= p * std::log2(p);
  }
  return bits;
}

// Works backwards from the literal to the name it is assigned to. For "api_key": the colon goes,
// then the quotes, leaving api_key; for DEFINE PARAM $token VALUE the keyword goes, then the '$',
// leaving token. Text that ends in neither VALUE, ':' nor '=' names no key and gives no result.
std::optional<std::string> secret_key_name(std::string_view prefix) {
  auto strip_quotes_end = [](std::string_view s) {
    while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
    return s;
  };
  std::string_view text = detail::trim_end(strip_quotes_end(detail::trim_end(prefix)));
  if (text.empty()) return std::nullopt;
  // VALUE is matched in any letter case, and the size test keeps the subtraction from wrapping on
  // short text.
  if (text.size() >= 5 && detail::iequals(text.substr(text.size() - 5), "value")) {
    text.remove_suffix(5);
  } else if (text.back() == ':' || text.back() == '=') {
    text.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  text = detail::trim_end(text);
  auto in_run = [](char c) { return detail::is_word_char(c) || c == '"' || c == '$' || c == '\'' || c == '-'; };
  // Steps back over characters that cannot belong to a key. After "password ==" loses one '=', the
  // other one and the space are skipped here, and the run found is password.
  std::size_t end = text.size();
  while (end > 0 && !in_run(text[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && in_run(text[start - 1])) --start;
  std::string_view key = text.substr(start, end - start);
  while (!key.empty() && (key.front() == '\'' || key.front() == '"')) key.remove_prefix(1);
  key = strip_quotes_end(key);
  while (!key.empty() && key.front() == '$') key.remove_prefix(1);
  // The key may be empty when nothing usable stands before the separator; callers then see an
  // empty name rather than no result. Lowering lets them compare with lower-case lists.
  return detail::ascii_lower(key);
}

// The order decides which rule is reported when several fit. A provider token assigned to a key
// named secret is reported under its token rule, not as named-secret-literal, and entropy is the
// last resort.
std::optional<std::string_view> classify_literal(std::string_view value, std::string_view prefix) {
  if (value.find("-----BEGIN ") != std::string_view::npos && value.find("PRIVATE KEY-----") != std::string_view::npos) {
    return "private-key";
  }
  if (bearer_token(value)) return "bearer-token";
  if (credential_uri(value)) return "credential-uri";
  if (credential_query(value)) return "credential-query";
  for (auto word : token_words(value)) {
    if (auto rule = classify_token(word)) return rule;
  }
  if (named_secret_literal(value, prefix)) return "named-secret-literal";
  if (high_entropy_token(value)) return "high-entropy-token";
  return std::nullopt;
}

// A target that is not a folder gives an empty result, but a folder without any .surql file is a
// halt, so an empty scan is not mistaken for a passed one. Findings are gathered across the files,
// whereas a read or lexing failure ends the scan at once.
std::expected<std::vector<SecretFinding>, Halt> scan_secret_literals(const stdfs::path& target) {
  std::vector<SecretFinding> findings;
  std::error_code ec;
  if (!stdfs::is_directory(target, ec)) return findings;
  std::vector<stdfs::path> files;
  if (auto walked = collect_surql_files(target, files); !walked) return std::unexpected(walked.error());
  sort_path_order(files);
  if (files.empty()) return std::unexpected(Halt::plain("schema-secrets-lint: no .surql files found in scan target"));
  for (const auto& file : files) {
    auto text = read_utf8_file(file);
    if (!text) {
      return std::unexpected(
          Halt::plain(fmt::format("schema-secrets-lint: {}: {}", file.string(), text.error().text())));
    }
    const std::string display = relative_display(file, target);
    auto literals = lex_literals(*text);
    if (!literals) {
      return std::unexpected(Halt::plain(fmt::format("schema-secrets-lint: {}: {} at line {}", display,
                                                     literals.error().message, literals.error().line)));
    }
    for (const auto& lit : *literals) {
      // Takes up to kPrefixBytes in front of the literal: at offset 1000 the window starts at 760,
      // at offset 100 it starts at 0. Moving to a character start avoids opening with half a UTF-8
      // character, and the minimum keeps that move from passing the literal.
      const std::size_t from = std::min(
          text::char_start_at_or_after(*text, lit.offset > kPrefixBytes ? lit.offset - kPrefixBytes : 0), lit.offset);
      std::string_view prefix = std::string_view(*text).substr(from, lit.offset - from);
      // s'…', r'…', d'…' and the other literal prefixes are no part of a key name.
      if (prefix.size() >= 1 && std::string_view("srdubf").find(prefix.back()) != std::string_view::npos &&
          (prefix.size() == 1 || !detail::is_word_char(prefix[prefix.size() - 2]))) {
        // Without this, the text before r'…' would end in r instead of ':' or '=', and
        // secret_key_name() would find no key. A letter that ends a longer word is left in place.
        prefix.remove_suffix(1);
      }
      if (auto rule = classify_literal(lit.content, prefix))
        findings.push_back({display, std::string(*rule), lit.line});
    }
  }
  return findings;
}

// One line per finding, in scan order, built from file, line and rule alone.
std::string render_secret_halt(const std::vector<SecretFinding>& findings) {
  std::string message =
      "Schema apply halted: tracked SurrealQL definitions must not contain credential-shaped string literals. Values "
      "are intentionally suppressed; findings are reported by file, line, and rule only.\n";
  for (const auto& f : findings) {
    message += fmt::format("  - {}:{} [{}] possible inline secret literal\n", f.file, f.line, f.rule);
  }
  message +=
      "Fix: keep tracked secret parameters blank, bridge live values from the runtime secret source, and reference "
      "parameters from stored definitions.\n";
  return message;
}

// Keeps two kinds of halt apart: a scan that could not finish passes its own halt on, while
// findings are rendered into a new one.
GuardResult check_secret_literals(const stdfs::path& schema_dir) {
  auto findings = scan_secret_literals(schema_dir);
  if (!findings) return std::unexpected(findings.error());
  if (findings->empty()) return {};
  return std::unexpected(Halt::plain(render_secret_halt(*findings)));
}

}  // namespace kavro::schema_guard
