/*
 * Validates schema entity names, renders them in canonical form, orders removals and finds
 * entities in a live INFO answer. One table of kinds supplies both the kind word and the INFO
 * category. entity_key_text is the gate: it checks the name and the table scope before it builds a
 * key, and both the ordering and the second lookup attempt work on such keys.
 */
#include "schema_apply/entity_key.hpp"

#include <vector>

#include "schema_apply/detail/unicode_class.hpp"
#include "schema_apply/refusal.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace {

struct KindRow {
  std::string_view word;
  std::string_view category;  // INFO member
};
// The rows stand in the order of the EntityKind enumerators: row() indexes by the enum value and
// entity_kind_of casts the index back, so a kind added or moved in one place must change in the
// other.
constexpr KindRow kKinds[] = {{"table", "tables"},   {"field", "fields"},       {"index", "indexes"},
                              {"event", "events"},   {"function", "functions"}, {"param", "params"},
                              {"access", "accesses"}};

const KindRow& row(EntityKind kind) { return kKinds[static_cast<int>(kind)]; }

bool needs_table(EntityKind k) { return k == EntityKind::kField || k == EntityKind::kIndex || k == EntityKind::kEvent; }

std::string_view without_prefix(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

// Splits at every occurrence of `sep`, keeping empty parts.
std::vector<std::string_view> split_all(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  // The loop ends only because `sep` is not empty; an empty one would be found at the same place
  // forever. With "::", the text "a::b::" gives "a", "b" and "".
  for (;;) {
    const auto at = text.find(sep, from);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(from, at - from));
    from = at + sep.size();
  }
  parts.push_back(text.substr(from));
  return parts;
}

// Empty parts fail the identifier check, so "a..b", ".a" and an empty text are all refused.
bool all_identifiers(std::string_view text, std::string_view sep) {
  for (auto part : split_all(text, sep)) {
    if (!is_schema_identifier(part)) return false;
  }
  return true;
}

// The name looked up first in an INFO category.
int removal_class(std::string_view kind) {
  if (kind == "index" || kind == "event") return 0;
  if (kind == "field") return 1;
  if (kind == "table") return 3;
  return 2;
}

}  // namespace

std::string_view entity_kind_word(EntityKind kind) { return row(kind).word; }
std::string_view info_category(EntityKind kind) { return row(kind).category; }

std::optional<EntityKind> entity_kind_of(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (kKinds[i].word == word) return static_cast<EntityKind>(i);
  }
  return std::nullopt;
}

std::string CanonicalEntityKey::text() const { return kind + ":" + scope.value_or("") + ":" + name; }

bool is_schema_identifier(std::string_view text) {
  // The limit counts bytes, not characters: 65 two-byte letters make 130 bytes and are already too
  // long.
  if (text.empty() || text.size() > 128 || !text::is_valid_utf8(text)) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = text::next_code_point(text, pos);
    if (!c) return false;
    if (*c == '_' || *c == '-' || *c == ' ') continue;
    if (!detail::is_unicode_alnum(*c)) return false;
  }
  return true;
}

std::expected<CanonicalEntityKey, error::LibError> entity_key_text(const SchemaEntityKey& key) {
  const auto refused = [] { return std::unexpected(schema_refused("unsupported identifier or table scope")); };
  bool ok = false;
  switch (key.kind) {
    case EntityKind::kField:
      ok = all_identifiers(key.name, ".");
      break;
    case EntityKind::kFunction:
      ok = all_identifiers(without_prefix(key.name, "fn::"), "::");
      break;
    case EntityKind::kParam:
      ok = is_schema_identifier(without_prefix(key.name, "$"));
      break;
    default:
      ok = is_schema_identifier(key.name);
      break;
  }
  if (!ok) return refused();
  // Refuses both mismatches: a field, index or event without a table, and any other kind with one.
  if (needs_table(key.kind) != key.table.has_value()) return refused();
  if (key.table && !is_schema_identifier(*key.table)) return refused();

  CanonicalEntityKey out;
  out.kind = std::string(row(key.kind).word);
  switch (key.kind) {
    case EntityKind::kFunction:
      // The prefix is taken off and put back, so "x" and "fn::x" give the same key.
      out.name = "fn::" + std::string(without_prefix(key.name, "fn::"));
      break;
    case EntityKind::kParam:
      out.name = "$" + std::string(without_prefix(key.name, "$"));
      break;
    default:
      out.name = key.name;
      break;
  }
  if (key.kind == EntityKind::kAccess) out.scope = "DATABASE";
  if (needs_table(key.kind)) out.scope = key.table;
  return out;
}

std::strong_ordering entity_removal_order(const CanonicalEntityKey& a, const CanonicalEntityKey& b) {
  const int ca = removal_class(a.kind);
  const int cb = removal_class(b.kind);
  if (ca != cb) return ca <=> cb;
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  const int c = a.text().compare(b.text());
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::string info_query_for(const SchemaEntityKey& key) {
  // The table alone decides, not the kind, and its name goes into the query unescaped, so the key
  // should have passed entity_key_text first.
  if (!key.table) return "INFO FOR DB;";
  return "INFO FOR TABLE \u27e8" + *key.table + "\u27e9;";
}

json::Value live_entity_present(const SchemaEntityKey& key, const json::Value& info) {
  if (!info.is_object()) return {};
  const json::Value* category = info.find(row(key.kind).category);
  if (category == nullptr || !category->is_object()) return {};
  // The bare name is tried first and the canonical one second, so an answer that lists "fn::x"
  // rather than "x" is matched too. If the bare name is not listed, an invalid key gives null just
  // as an absent entity does.
  if (const auto* v = category->find(entity_lookup_name(key))) return *v;
  auto canonical = entity_key_text(key);
  if (!canonical) return {};
  if (const auto* v = category->find(canonical->name)) return *v;
  return {};
}

// The result is a view into `key.name`, so the key must outlive it.
std::string_view entity_lookup_name(const SchemaEntityKey& key) {
  if (key.kind == EntityKind::kFunction) return without_prefix(key.name, "fn::");
  if (key.kind == EntityKind::kParam) return without_prefix(key.name, "$");
  return key.name;
}

}  // namespace kavro::schema_apply
