/*
 * Words the errors of record readers. unexpected_value names a found value, and invalid_type or
 * invalid_value puts such a phrase into a full sentence. The overloads for Value and
 * nlohmann::json share quoted_string and floating, so the same string or fraction reads alike from
 * either tree. The unknown_field and unknown_variant texts share their list of allowed names
 * through one_of.
 */
#include "json/reader_texts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kavro::json {
namespace {

// Needs at least one name: an empty list would fall to the default case and end after "expected
// one of ". Both callers answer the empty case before they come here.
std::string one_of(const std::vector<std::string_view>& names) {
  switch (names.size()) {
    case 1:
      return fmt::format("expected `{}`", names[0]);
    case 2:
      return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string quoted_string(std::string_view s) {
  std::string out = "string \"";
  for (char c : s) {
    // The text a"b becomes string "a\"b", so a quote inside the value can't be taken for its end.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The shortest text that reads back as `d`, a whole number with ".0", and
// an exponent without "+" ("1e300").
std::string floating(double d) {
  std::string text = fmt::format("{}", d);
  // fmt writes 1e+300; erasing the one character after the "e" leaves 1e300.
  if (const auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
  // 5 becomes 5.0 and so differs from an integer. The "n" in the search set keeps "inf" and "nan"
  // from getting a ".0".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return fmt::format("floating point `{}`", text);
}

}  // namespace

std::string unexpected_value(const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::kNumber:
      // Unsigned goes first to cover integers above the signed range; the signed try then picks up
      // negatives. What neither takes is worded as floating point.
      if (auto u = value.as_u64()) return fmt::format("integer `{}`", *u);
      if (auto i = value.as_i64()) return fmt::format("integer `{}`", *i);
      return floating(value.as_double().value_or(0.0));
    case Kind::kString:
      return quoted_string(value.as_string());
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return "value";
}

std::string unexpected_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return floating(value.get<double>());
    case nlohmann::json::value_t::string:
      return quoted_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Reached by the library's binary and discarded kinds, which have no JSON counterpart.
    default:
      return "value";
  }
}

// Each result views a string literal, so it stays valid after the value is gone.
std::string_view unexpected_kind(const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return value.as_u64() || value.as_i64() ? "integer" : "floating point";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return "value";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_field(std::string_view name, const std::vector<std::string_view>& expected) {
  // With the allowed names a and b, the name x gives "unknown field `x`, expected `a` or `b`".
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, {}", name, one_of(expected));
}

std::string unknown_field(std::string_view name) { return fmt::format("unknown field `{}`", name); }

std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, {}", name, one_of(expected));
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

}  // namespace kavro::json
