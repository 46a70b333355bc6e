#pragma once
// A query being built (QueryBindings) and its encoding for the wire: all
// bindings travel as one base64 CBOR variable decoded by generated LET
// statements, so the caller's text refers to each binding as `$name`.
// Callers never splice values into SurrealQL text.

#include <concepts>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::db {

// The variable that carries the encoded bindings, and the object it decodes to.
inline constexpr std::string_view kBindingsVariable = "__kavro_bindings_b64";
inline constexpr std::string_view kBindingsObject = "__kavro_bindings";
// The id of every JSON-RPC query request.
inline constexpr std::string_view kRpcQueryId = "kavro-query";

namespace detail {

// JSON forms of the value types callers bind. Each returns the message of
// a failed conversion.
using Converted = std::expected<json::Value, std::string>;
[[nodiscard]] Converted to_binding_value(const json::Value& v);
[[nodiscard]] Converted to_binding_value(std::string_view v);
[[nodiscard]] inline Converted to_binding_value(const std::string& v) { return to_binding_value(std::string_view(v)); }
[[nodiscard]] inline Converted to_binding_value(const char* v) { return to_binding_value(std::string_view(v)); }
[[nodiscard]] Converted to_binding_value(bool v);
[[nodiscard]] Converted to_binding_value(std::nullptr_t);
[[nodiscard]] Converted to_binding_value(std::nullopt_t);
[[nodiscard]] Converted integer_value(std::int64_t v);
[[nodiscard]] Converted unsigned_value(std::uint64_t v);
[[nodiscard]] Converted to_binding_value(double v);

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) [[nodiscard]] Converted to_binding_value(T v) {
  if constexpr (std::is_signed_v<T>) {
    return integer_value(static_cast<std::int64_t>(v));
  } else {
    return unsigned_value(static_cast<std::uint64_t>(v));
  }
}
[[nodiscard]] inline Converted to_binding_value(float v) { return to_binding_value(static_cast<double>(v)); }

template <class T>
[[nodiscard]] Converted to_binding_value(const std::optional<T>& v) {
  if (!v) return json::Value();
  return to_binding_value(*v);
}

template <class T>
[[nodiscard]] Converted to_binding_value(const std::vector<T>& v) {
  std::vector<json::Value> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    auto c = to_binding_value(e);
    if (!c) return c;
    items.push_back(std::move(*c));
  }
  return json::Value::array(std::move(items));
}

template <class T>
[[nodiscard]] Converted to_binding_value(const std::map<std::string, T>& v) {
  std::vector<json::Member> members;
  members.reserve(v.size());
  for (const auto& [k, e] : v) {
    auto key = to_binding_value(std::string_view(k));
    if (!key) return key;
    auto c = to_binding_value(e);
    if (!c) return c;
    members.push_back(json::Member{k, std::move(*c), {}});
  }
  return json::Value::object(std::move(members));
}

}  // namespace detail

// A non-empty ASCII identifier: [A-Za-z_][A-Za-z0-9_]*.
[[nodiscard]] bool is_binding_identifier(std::string_view name);

class QueryBindings {
 public:
  // `client` is borrowed: it must outlive the query's run.
  QueryBindings(const DbClient& client, std::string text) : client_(&client), text_(std::move(text)) {}

  // Binds `value` under `name` (replacing an earlier value). Never fails: a
  // refused binding is recorded and reported when the query runs, with
  // "invalid query binding name `{name}`", "reserved query binding name
  // `{name}`" or the conversion's message.
  template <class T>
  QueryBindings& bind(std::string_view name, const T& value) & {
    if (!check_name(name)) return *this;
    auto converted = detail::to_binding_value(value);
    if (!converted) {
      binding_error_ = std::move(converted.error());
      return *this;
    }
    bindings_.insert_or_assign(std::string(name), std::move(*converted));
    return *this;
  }
  template <class T>
  QueryBindings&& bind(std::string_view name, const T& value) && {
    bind(name, value);
    return std::move(*this);
  }

  [[nodiscard]] const DbClient& client() const { return *client_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const std::optional<std::string>& binding_error() const { return binding_error_; }
  [[nodiscard]] const std::map<std::string, json::Value>& bindings() const { return bindings_; }
  // For the entry points, which consume the query.
  [[nodiscard]] std::string take_text() { return std::move(text_); }
  [[nodiscard]] std::map<std::string, json::Value> take_bindings() { return std::move(bindings_); }

 private:
  bool check_name(std::string_view name);

  const DbClient* client_;
  std::string text_;
  std::optional<std::string> binding_error_;
  std::map<std::string, json::Value> bindings_;  // ascending byte order of names
};

struct EncodedQuery {
  std::string text;
  Variables variables;  // empty, or the one bindings variable
  std::size_t statement_offset = 0;
  // How many of the caller's statements the binding statements follow in
  // the answer: 1 when they were put inside the caller's opening BEGIN, 0
  // otherwise. The decoder moves them to the front, so callers read the
  // answer as though they came first.
  std::size_t bindings_at = 0;
};

// No bindings: the text as it is. A text that defines a namespace or a
// database: literal LET lines (simple identifiers only, else LibError::Db
// "namespace bootstrap binding `{name}` must be a simple schema identifier").
// Otherwise the bindings variable; LibError::Db "failed to encode SurrealDB
// query bindings: {error}" when the CBOR writer refuses a value. A text that
// opens with BEGIN gets its binding statements inside that transaction: the
// engine sends no live notification for a write that follows a statement
// without one (a LET) in the same request, unless a transaction holds both.
[[nodiscard]] std::expected<EncodedQuery, error::LibError> encode_query(std::string text,
                                                                        std::map<std::string, json::Value> bindings);

// {"id":"kavro-query","method":"query","params":[text,{variables}]}.
[[nodiscard]] std::string rpc_query_body(std::string_view text, const Variables& variables);

}  // namespace kavro::db
