/*
 * Puts an observed reply's rows into a fixed order and decodes the reply into typed rows.
 * sort_observation reorders the JSON value in place, while decode_projection only reads it and
 * stops at the first value it cannot accept. Decoded rows keep the array's order, so a caller that
 * wants both in the same order sorts before decoding.
 */
#include "module_repo/projection.hpp"

#include <algorithm>

#include "json/record.hpp"

namespace kavro::module_repo {
namespace {

// Folds an absent member and a null one into nullptr, so optional fields need a single check. The
// row must already be known to be an object.
const json::Value* member_or_null(const json::Value& row, std::string_view name) {
  const auto* found = row.find(name);
  return found == nullptr || found->is_null() ? nullptr : found;
}

}  // namespace

void sort_observation(json::Value& observation) {
  if (!observation.is_object()) return;
  for (auto& member : observation.members()) {
    if (member.name != "files" || !member.value.is_array()) continue;
    auto& rows = member.value.items();
    std::ranges::stable_sort(rows, [](const json::Value& a, const json::Value& b) {
      const auto* ia = a.is_object() ? a.find("id") : nullptr;
      const auto* ib = b.is_object() ? b.find("id") : nullptr;
      const bool ta = ia != nullptr && ia->is_string();
      const bool tb = ib != nullptr && ib->is_string();
      // True only when a lacks a text id and b has one. Two rows without one compare as equal both
      // ways, which the sort needs for a valid ordering, and stay in their given order.
      if (!ta || !tb) return !ta && tb;
      return ia->as_string() < ib->as_string();
    });
    return;
  }
}

std::expected<Projection, std::string> decode_projection(const json::Value& observation) {
  if (!observation.is_object()) {
    return std::unexpected("invalid type: " + std::string(json::kind_name(observation.kind())) +
                           ", expected struct Projection");
  }
  Projection out;
  if (const auto* tree = member_or_null(observation, "tree")) {
    auto text = json::get_string(*tree, "tree");
    if (!text) return std::unexpected(text.error().text());
    out.tree = std::move(*text);
  }
  const auto* files = observation.find("files");
  // Required even when there are no rows: an empty array decodes to an empty projection, an absent
  // member is an error.
  if (files == nullptr) return std::unexpected(std::string("missing field `files`"));
  auto rows = json::get_array(*files, "files");
  if (!rows) return std::unexpected(rows.error().text());
  out.files.reserve((*rows)->size());
  for (std::size_t i = 0; i < (*rows)->size(); ++i) {
    const auto& row = (**rows)[i];
    const auto where = json::item_path("files", i);
    if (!row.is_object()) {
      return std::unexpected(where + ": invalid type: " + std::string(json::kind_name(row.kind())) +
                             ", expected struct Entry");
    }
    Entry entry;
    for (const char* name : {"id", "path"}) {
      // Looked up without member_or_null, so a null here is not taken for a missing field but goes
      // on to get_string.
      const auto* value = row.find(name);
      if (value == nullptr) return std::unexpected(where + ": missing field `" + name + "`");
      auto text = json::get_string(*value, json::member_path(where, name));
      if (!text) return std::unexpected(text.error().text());
      (std::string_view(name) == "id" ? entry.id : entry.path) = std::move(*text);
    }
    if (const auto* sha = member_or_null(row, "sha256")) {
      auto text = json::get_string(*sha, json::member_path(where, "sha256"));
      if (!text) return std::unexpected(text.error().text());
      entry.sha256 = std::move(*text);
    }
    for (const char* name : {"byte_size", "body_len"}) {
      const auto* value = member_or_null(row, name);
      // Left unset rather than zero, so an unknown size stays distinct from an empty file's 0.
      if (value == nullptr) continue;
      auto number = json::get_u64(*value, json::member_path(where, name));
      if (!number) return std::unexpected(number.error().text());
      (std::string_view(name) == "byte_size" ? entry.byte_size : entry.body_len) = *number;
    }
    out.files.push_back(std::move(entry));
  }
  return out;
}

}  // namespace kavro::module_repo
