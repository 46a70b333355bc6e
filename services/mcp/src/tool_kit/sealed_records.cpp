/*
 * Reads two small records of three strings each from a JSON tree that keeps source positions. One
 * shared routine accepts null, an array or an object and returns the strings in the order of the
 * names it was given; the two public readers then move them into their structs. Errors travel as
 * finished texts and are passed on unchanged.
 */
#include "tool_kit/sealed_records.hpp"

#include <array>

#include <fmt/format.h>

#include "json/reader_texts.hpp"

namespace kavro::tool_kit {
namespace {

using Fields = std::array<std::string, 3>;

std::string at(const std::string& text, const json::Position& p) {
  return fmt::format("{} at line {} column {}", text, p.line, p.column);
}

// The three required strings of `names`. A missing field is reported at the
// object's own position: the tree keeps where values start, not where they end.
std::expected<std::optional<Fields>, std::string> read_three(const json::Value& v, std::string_view record,
                                                             const std::array<std::string_view, 3>& names) {
  Fields out;
  const auto expecting = fmt::format("struct {}", record);
  // Null is a success without a record: the outer expected holds a value, the inner optional is
  // empty.
  if (v.is_null()) return std::optional<Fields>{};
  if (v.is_array()) {
    const auto& items = v.items();
    // Too many items are refused before any is looked at, but too few only after the loop. So [1]
    // fails on the type of its item, not on the length, while four items of any type fail on the
    // length.
    if (items.size() > 3)
      return std::unexpected(at(json::invalid_length(items.size(), "fewer elements in array"), v.position()));
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_string()) {
        return std::unexpected(
            at(json::invalid_type(json::unexpected_value(items[i]), "a string"), items[i].position()));
      }
      out[i] = items[i].as_string();
    }
    if (items.size() < 3) {
      return std::unexpected(
          at(json::invalid_length(items.size(), fmt::format("{} with 3 elements", expecting)), v.position()));
    }
    return std::optional<Fields>(std::move(out));
  }
  if (!v.is_object())
    return std::unexpected(at(json::invalid_type(json::unexpected_value(v), expecting), v.position()));
  // Kept apart from the texts because an empty string is a valid value and must not count as
  // missing.
  std::array<bool, 3> seen{};
  for (const auto& m : v.members()) {
    std::size_t i = 0;
    while (i < names.size() && names[i] != m.name) ++i;
    if (i == names.size()) continue;  // other members are skipped whole
    // Checked before the value's type, so a repeat is refused even when both values are equal or
    // the second is no string.
    if (seen[i]) return std::unexpected(at(json::duplicate_field(m.name), m.position));
    if (!m.value.is_string()) {
      return std::unexpected(at(json::invalid_type(json::unexpected_value(m.value), "a string"), m.value.position()));
    }
    seen[i] = true;
    out[i] = m.value.as_string();
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Reports the first gap in the order of `names`, not of the input: a credential holding only
    // `password` fails on `access`.
    if (!seen[i]) return std::unexpected(at(json::missing_field(names[i]), v.position()));
  }
  return std::optional<Fields>(std::move(out));
}

}  // namespace

std::expected<std::optional<SealedCred>, std::string> read_sealed_cred(const json::Value& value) {
  // This order fixes three things at once: the items of the array form, the indexes used below and
  // the struct members they fill. All three are strings, so a mix-up would compile.
  auto f = read_three(value, "SealedCred", {"access", "email", "password"});
  if (!f) return std::unexpected(std::move(f.error()));
  // `f` holding a value only means there was no error; this second test tells a null from a
  // record.
  if (!*f) return std::optional<SealedCred>{};
  auto& v = **f;
  return SealedCred{std::move(v[0]), std::move(v[1]), std::move(v[2])};
}

std::expected<std::optional<AppTarget>, std::string> read_app_target(const json::Value& value) {
  // The order matters here as it does for the credential: `module`, `stage`, `incarnation` become
  // v[0], v[1], v[2].
  auto f = read_three(value, "AppTarget", {"module", "stage", "incarnation"});
  if (!f) return std::unexpected(std::move(f.error()));
  if (!*f) return std::optional<AppTarget>{};
  auto& v = **f;
  return AppTarget{std::move(v[0]), std::move(v[1]), std::move(v[2])};
}

}  // namespace kavro::tool_kit
