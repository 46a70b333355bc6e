/*
 * Turns a query text and its bindings into what is sent to the database. Values are first
 * converted to JSON, then encode_query packs them as one base64 CBOR variable and writes LET
 * statements that unpack it; texts that define a namespace or database get literal LET lines
 * instead. It also reports how many statements were added and where, so that the answers to the
 * caller's own statements can be told apart. rpc_query_body wraps the result as a JSON-RPC
 * request.
 */
#include "db/query.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "codec/base64.hpp"
#include "codec/cbor.hpp"
#include "json/writer.hpp"
#include "text/utf8.hpp"

namespace kavro::db {
namespace detail {

Converted to_binding_value(const json::Value& v) { return v; }
Converted to_binding_value(std::string_view v) {
  if (!text::is_valid_utf8(v)) return std::unexpected(std::string("cannot bind text that is not valid UTF-8"));
  return json::Value::string(std::string(v));
}
Converted to_binding_value(bool v) { return json::Value::boolean(v); }
Converted to_binding_value(std::nullptr_t) { return json::Value(); }
Converted to_binding_value(std::nullopt_t) { return json::Value(); }
// Passed on as decimal text, so an integer above 2^53 such as 9007199254740993 is not rounded
// through a double.
Converted integer_value(std::int64_t v) { return json::Value::number(std::to_string(v)); }
Converted unsigned_value(std::uint64_t v) { return json::Value::number(std::to_string(v)); }
Converted to_binding_value(double v) {
  // JSON has no number form for NaN or the infinities.
  if (!std::isfinite(v)) return std::unexpected(fmt::format("cannot bind the non-finite number {}", v));
  return json::Value::number(codec::float_literal(v));
}

}  // namespace detail

namespace {

using error::LibError;

// Statements that create the namespace or database run before either
// exists, so they cannot carry variables (see encode_query).
bool is_bootstrap_text(std::string_view text) {
  // Matched on an upper-cased copy, so the keywords count in either case and anywhere in the text,
  // while the caller's text stays unchanged.
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper.find("DEFINE NAMESPACE") != std::string::npos || upper.find("DEFINE DATABASE") != std::string::npos;
}

// Looser than a binding name: hyphens and a leading digit are allowed. None of the accepted
// characters needs escaping inside the quoted literal.
bool simple_schema_identifier(const json::Value& v) {
  if (!v.is_string() || v.as_string().empty()) return false;
  for (char c : v.as_string()) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Where the text's opening BEGIN [TRANSACTION] statement ends (just past its
// semicolon), or nothing when the text opens otherwise.
std::optional<std::size_t> opening_begin_end(std::string_view text) {
  // The word must be given in upper case, and `at` must not exceed the text's size, or the
  // unsigned subtraction would wrap.
  const auto word_at = [&text](std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = text[at + i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    return true;
  };
  const auto blank = [&text](std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at;
  };
  auto at = blank(0);
  if (!word_at(at, "BEGIN")) return std::nullopt;
  at = blank(at + 5);
  if (word_at(at, "TRANSACTION")) at = blank(at + 11);
  // "BEGIN TRANSACTION; CREATE x" reaches the semicolon at 17 and returns 18. "BEGINS;" stops
  // here, as an S follows the matched word.
  if (at >= text.size() || text[at] != ';') return std::nullopt;
  return at + 1;
}

// Spells out the names held in kBindingsObject and kBindingsVariable, so it has to change together
// with them.
constexpr std::string_view kDecodeLine =
    "LET $__kavro_bindings = encoding::cbor::decode(encoding::base64::decode($__kavro_bindings_b64));\n";

}  // namespace

bool is_binding_identifier(std::string_view name) {
  if (name.empty()) return false;
  const auto first = name.front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A refusal overwrites an earlier recorded one, and a later valid bind does not clear it.
bool QueryBindings::check_name(std::string_view name) {
  if (!is_binding_identifier(name)) {
    binding_error_ = fmt::format("invalid query binding name `{}`", name);
    return false;
  }
  // The prefix belongs to the generated variables; a caller's binding under it could replace the
  // object the other LET lines read from.
  if (name.starts_with("__kavro_")) {
    binding_error_ = fmt::format("reserved query binding name `{}`", name);
    return false;
  }
  return true;
}

std::expected<EncodedQuery, LibError> encode_query(std::string text, std::map<std::string, json::Value> bindings) {
  if (bindings.empty()) return EncodedQuery{std::move(text), {}, 0};
  // Names are written into the text: refuse anything but identifiers even
  // when a caller skipped bind().
  for (const auto& [name, value] : bindings) {
    if (!is_binding_identifier(name) || name.starts_with("__kavro_")) {
      return std::unexpected(LibError::db(fmt::format("invalid query binding name `{}`", name)));
    }
  }
  if (is_bootstrap_text(text)) {
    std::string out;
    for (const auto& [name, value] : bindings) {
      if (!simple_schema_identifier(value)) {
        return std::unexpected(
            LibError::db(fmt::format("namespace bootstrap binding `{}` must be a simple schema identifier", name)));
      }
      // A binding `ns` of "main" becomes the line LET $ns = "main"; and adds one statement ahead
      // of the caller's text.
      out += "LET $";
      out += name;
      out += " = ";
      json::append_string(out, value.as_string());
      out += ";\n";
    }
    out += text;
    return EncodedQuery{std::move(out), {}, bindings.size()};
  }

  std::string cbor;
  codec::CborWriter writer(cbor);
  // The head announces the number of pairs, so the loop must write exactly one key and one value
  // for each binding.
  writer.map_head(bindings.size());
  for (const auto& [name, value] : bindings) {
    writer.text(name);
    // Appends to the same buffer the writer fills, right after the key, which keeps each pair in
    // order.
    auto ok = codec::cbor_append_json(value, cbor);
    if (!ok)
      return std::unexpected(LibError::db(fmt::format("failed to encode SurrealDB query bindings: {}", ok.error())));
  }
  std::string b64;
  codec::base64_encode_to(cbor, b64);

  std::string out;
  std::size_t size = kDecodeLine.size() + text.size() + 1;
  // Each LET line takes 28 fixed characters plus the name twice, which 32 covers; the extra 1
  // above is for the newline after an opening BEGIN.
  for (const auto& [name, value] : bindings) size += 2 * name.size() + 32;
  out.reserve(size);
  const auto begin_end = opening_begin_end(text);
  // Only the BEGIN statement is copied ahead of the decode line; the rest of the text follows the
  // LET lines, and without a BEGIN the whole text does.
  if (begin_end) out.append(text, 0, *begin_end).push_back('\n');
  out += kDecodeLine;
  for (const auto& [name, value] : bindings) {
    out += "LET $";
    out += name;
    out += " = $__kavro_bindings.";
    out += name;
    out += ";\n";
  }
  out.append(text, begin_end.value_or(0));
  Variables variables;
  variables.emplace(std::string(kBindingsVariable), json::Value::string(std::move(b64)));
  // The decode line counts as a statement too: two bindings give an offset of 3, placed after one
  // caller statement when the text opens with BEGIN.
  return EncodedQuery{std::move(out), std::move(variables), bindings.size() + 1, begin_end ? std::size_t{1} : 0};
}

std::string rpc_query_body(std::string_view text, const Variables& variables) {
  std::string out;
  out.reserve(text.size() + 96 + (variables.empty() ? 0 : variables.begin()->second.as_string().size()));
  json::CompactWriter w(out);
  w.begin_object();
  w.key("id");
  w.string(kRpcQueryId);
  w.key("method");
  w.string("query");
  w.key("params");
  w.begin_array();
  w.string(text);
  // Written even without variables, so params keeps two elements, the second then being an empty
  // object.
  w.begin_object();
  for (const auto& [name, value] : variables) {
    w.key(name);
    w.value(value);
  }
  w.end_object();
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace kavro::db
