/*
 * Reads typed members out of a parsed JSON body and turns reader faults into plain text.
 * body_fields matches the whole body first; the getters then take one entry of its result, where a
 * null pointer stands for an absent member.
 */
#include "web_api/json_route.hpp"

#include <utility>

#include <fmt/format.h>

namespace kavro::web_api {
namespace {

// `{"limit": null}` and `{}` are the same to the optional getters. The pointer is tested first
// because is_null would dereference it.
bool absent(const json::Value* member) { return member == nullptr || member->is_null(); }

}  // namespace

// Does not look for an existing member, so a name put twice appears twice.
void put_member(std::vector<json::Member>& members, std::string_view name, json::Value value) {
  members.push_back({std::string(name), std::move(value), {}});
}

std::expected<json::Fields, std::string> body_fields(const json::Value& body, const json::RecordShape& shape) {
  auto fields = json::match_record(body, shape);
  if (!fields) return std::unexpected(fields.error().text());
  return std::move(*fields);
}

std::expected<std::string, std::string> required_text(const json::Value* member, std::string_view name) {
  if (member == nullptr) return std::unexpected(fmt::format("missing field `{}`", name));
  auto text = json::get_string(*member, name);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

std::expected<std::optional<std::string>, std::string> optional_text(const json::Value* member, std::string_view name) {
  // This is a success holding an empty optional; a fault is returned as std::unexpected.
  if (absent(member)) return std::nullopt;
  auto text = json::get_string(*member, name);
  if (!text) return std::unexpected(text.error().text());
  return std::optional<std::string>(std::move(*text));
}

// Zero stays distinct from absent: a limit of 0 is passed on as 0 and does not become the default.
std::expected<std::optional<std::int64_t>, std::string> optional_i64(const json::Value* member, std::string_view name) {
  if (absent(member)) return std::nullopt;
  auto number = json::get_i64(*member, name);
  if (!number) return std::unexpected(number.error().text());
  return std::optional<std::int64_t>(*number);
}

std::expected<std::optional<bool>, std::string> optional_bool(const json::Value* member, std::string_view name) {
  if (absent(member)) return std::nullopt;
  auto flag = json::get_bool(*member, name);
  if (!flag) return std::unexpected(flag.error().text());
  return std::optional<bool>(*flag);
}

}  // namespace kavro::web_api
