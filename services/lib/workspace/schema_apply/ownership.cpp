/*
 * Reduces the ledger to the rows that record one target and hands them back once they prove
 * ownership. check_target_ownership filters with selected, counts the exact key matches, then runs
 * verified over every row it kept, so one bad row for an object on a table refuses the whole
 * table. ledger_text reads a missing or non-text member as empty, which matches no target.
 */
#include "schema_apply/ownership.hpp"

#include <fmt/format.h>

#include "schema_apply/refusal.hpp"
#include "text/plain_segments.hpp"

namespace kavro::schema_apply {
namespace {

// A table also takes the rows of the objects on it: for a table named bot, keys beginning
// "field:bot:", "index:bot:" or "event:bot:". The closing colon keeps the rows of a table named
// bot_log out.
bool selected(const json::Value& row, const CanonicalEntityKey& target, const std::string& text) {
  const std::string_view key = ledger_text(row, "key");
  if (key == text) return true;
  if (target.kind != "table") return false;
  for (std::string_view word : {"field", "index", "event"}) {
    if (key.starts_with(fmt::format("{}:{}:", word, target.name))) return true;
  }
  return false;
}

// Begins "database/schema/", no backslash, every component a plain name.
bool plain_source_path(std::string_view path) {
  return path.starts_with("database/schema/") && path.find('\\') == std::string_view::npos &&
         text::has_plain_segments(path);
}

// A "schema@…" row for an object on the table is selected by its key yet fails here, so it causes
// a refusal rather than being skipped.
bool verified(const json::Value& row) {
  const json::Value* ns = row.find("ns");
  if (!ns || !ns->is_string() || ns->as_string() != "schema") return false;
  const json::Value* val = row.find("val");
  if (!val || !val->is_object()) return false;
  const json::Value* path = val->find("source_path");
  const json::Value* file_hash = val->find("file_hash");
  const json::Value* statement_hash = val->find("statement_hash");
  return path && path->is_string() && plain_source_path(path->as_string()) && file_hash && file_hash->is_string() &&
         is_lower_hex64(file_hash->as_string()) && statement_hash && statement_hash->is_string() &&
         is_lower_hex64(statement_hash->as_string());
}

}  // namespace

std::string target_identity_text(const CanonicalEntityKey& target) { return target.text(); }

std::string_view ledger_text(const json::Value& row, std::string_view name) {
  const json::Value* m = row.is_object() ? row.find(name) : nullptr;
  return m && m->is_string() ? std::string_view(m->as_string()) : std::string_view();
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<std::vector<json::Value>, error::LibError> check_target_ownership(const CanonicalEntityKey& target,
                                                                                const json::Value& ledger) {
  if (!ledger.is_array()) return std::unexpected(schema_refused("invalid ownership response"));
  const std::string text = target_identity_text(target);
  std::vector<json::Value> rows;
  std::size_t own = 0;
  for (const auto& row : ledger.items()) {
    if (!selected(row, target, text)) continue;
    if (ledger_text(row, "key") == text) ++own;
    rows.push_back(row);
  }
  // Rows of a table's objects do not raise this count: a table with field rows but no row of its
  // own is refused, and so is a key recorded under two namespaces.
  if (own != 1) return std::unexpected(schema_refused_owned("missing/ambiguous ownership for " + text));
  for (const auto& row : rows) {
    if (!verified(row))
      return std::unexpected(schema_refused_owned("unverified selected-module ownership for " + text));
  }
  return rows;
}

}  // namespace kavro::schema_apply
