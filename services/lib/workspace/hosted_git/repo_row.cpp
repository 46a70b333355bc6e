/*
 * Converts between the loosely typed JSON of repository rows and the typed rows the program uses,
 * and decides who may read a repository. Parsing is strict about the owner, without which a row
 * gives nothing, and lenient about the other fields, which fall back to empty or zero. The access
 * decision works on the parsed row alone, so what parsing drops, such as grants that are not a
 * list, cannot open a repository.
 */
#include "hosted_git/repo_row.hpp"

#include <cmath>
#include <limits>

#include "db/record_id.hpp"
#include "json/writer.hpp"

namespace kavro::hosted_git {
namespace {

// The key of a record id in any spelling of the database's; a text that is
// none is a key itself when it holds no colon and none of the quotes.
std::optional<std::string> key_of_text(std::string_view text) {
  if (auto id = db::read_record_id(text)) return std::move(id->key);
  // Text that failed as a record id but holds its punctuation is refused instead of being taken as
  // a key. The two byte strings are the UTF-8 forms of the angle brackets U+27E8 and U+27E9. A
  // plain "core" passes as its own key.
  if (text.empty() || text.find_first_of(":`") != std::string_view::npos ||
      text.find("\xE2\x9F\xA8") != std::string_view::npos || text.find("\xE2\x9F\xA9") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text);
}

// A missing field, a field of another type and a value that is no object all give null, so callers
// need one test.
const json::Value* text_field(const json::Value& object, std::string_view name) {
  const json::Value* v = object.is_object() ? object.find(name) : nullptr;
  return v != nullptr && v->is_string() ? v : nullptr;
}

json::Value object_of(std::vector<std::pair<std::string, json::Value>> fields) {
  std::vector<json::Member> members;
  members.reserve(fields.size());
  for (auto& [name, value] : fields) members.push_back(json::Member{std::move(name), std::move(value), {}});
  return json::Value::object(std::move(members));
}

// Reads any JSON number as a version without failing: out-of-range values are clamped to the
// nearest end, and a missing or non-numeric value is 0.
std::int64_t read_grants_version(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return 0;
  const std::string& literal = value->number_text();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Integers avoid the double path, which would round above 2^53. One that does not fit is clamped
  // by its sign: 9223372036854775808 gives the largest value.
  if (literal.find_first_of(".eE") == std::string::npos) {
    if (auto exact = value->as_i64()) return *exact;
    return literal.starts_with('-') ? kMin : kMax;
  }
  // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2, while 1e3 gives 1000.
  const double d = std::trunc(value->as_double().value_or(0.0));
  // 2^63 itself does not fit; anything at or past it is the largest value.
  if (d >= 9223372036854775808.0) return kMax;
  // Converting a double outside the target range is undefined in C++, so both ends are handled
  // before the cast.
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

// An "everyone" grant counts only while its state is "active". A "module" grant must match name
// and incarnation, so another incarnation of the same module does not inherit it. An unknown level
// grants nothing.
bool grant_matches(const json::Value& grant, const HostedGitCaller& caller) {
  const json::Value* level = text_field(grant, "level");
  if (level == nullptr) return false;
  if (level->as_string() == "everyone") {
    const json::Value* state = text_field(grant, "state");
    return state != nullptr && state->as_string() == "active";
  }
  if (level->as_string() == "module") {
    const json::Value* module = text_field(grant, "module");
    const json::Value* incarnation = text_field(grant, "incarnation");
    return module != nullptr && incarnation != nullptr && module->as_string() == caller.module &&
           incarnation->as_string() == caller.incarnation;
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> json_u64(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->as_u64();
}

std::optional<std::string> json_text(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) {
    const std::string& text = value->as_string();
    // An empty string and the text "NONE" count as absent, so for optional fields they equal a
    // missing one.
    if (text.empty() || text == "NONE") return std::nullopt;
    return text;
  }
  // Other types become their compact JSON, so the number 7 reads as "7".
  return json::write_compact(*value);
}

std::optional<std::string> json_field_text(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const json::Value* field = object.find(name);
  if (field == nullptr) return std::nullopt;
  return json_text(field);
}

// An object gives its `id` string unchanged, with no key taken out of it; a plain string is
// reduced to its key. record_key differs in reducing both.
std::optional<std::string> record_key_text(const json::Value& value) {
  if (value.is_object()) {
    const json::Value* id = text_field(value, "id");
    if (id == nullptr) return std::nullopt;
    return id->as_string();
  }
  if (!value.is_string()) return std::nullopt;
  return key_of_text(value.as_string());
}

std::optional<std::string> record_key(const json::Value& value) {
  const json::Value* current = &value;
  // Follows nested `id` fields down to the first value that is not an object: {"id": {"id":
  // "core"}} gives "core". A level without `id` ends the search with nothing.
  while (current->is_object()) {
    current = current->find("id");
    if (current == nullptr) return std::nullopt;
  }
  if (!current->is_string()) return std::nullopt;
  return key_of_text(current->as_string());
}

json::Value repo_owner_json(const RepoOwner& owner) {
  if (owner.kind == RepoOwner::Kind::kRelease) return object_of({{"kind", json::Value::string("release")}});
  return object_of({{"kind", json::Value::string("module")},
                    {"module", json::Value::string(owner.module)},
                    {"incarnation", json::Value::string(owner.incarnation)}});
}

json::Value repo_upstream_json(const std::optional<RepoUpstream>& upstream) {
  if (!upstream) return json::Value();
  return object_of({{"repo", json::Value::string(upstream->repo)},
                    {"via", object_of({{"module", json::Value::string(upstream->module)},
                                       {"incarnation", json::Value::string(upstream->incarnation)}})}});
}

// All or nothing: a missing part discards the whole upstream. Repository and module must be
// strings, while the incarnation may also be a number, kept as text.
std::optional<RepoUpstream> parse_repo_upstream(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* via = value.find("via");
  const json::Value* repo = text_field(value, "repo");
  if (via == nullptr || repo == nullptr || !via->is_object()) return std::nullopt;
  const json::Value* module = text_field(*via, "module");
  if (module == nullptr) return std::nullopt;
  auto incarnation = json_field_text(*via, "incarnation");
  if (!incarnation) return std::nullopt;
  return RepoUpstream{repo->as_string(), module->as_string(), std::move(*incarnation)};
}

std::optional<HostedRepoRow> parse_hosted_repo_row(std::string_view id, const json::Value& row) {
  if (!row.is_object()) return std::nullopt;
  const json::Value* owner = row.find("owner");
  if (owner == nullptr || !owner->is_object()) return std::nullopt;
  const json::Value* kind = text_field(*owner, "kind");
  if (kind == nullptr) return std::nullopt;
  HostedRepoRow out;
  if (kind->as_string() == "module") {
    const json::Value* module = text_field(*owner, "module");
    auto incarnation = json_field_text(*owner, "incarnation");
    if (module == nullptr || !incarnation) return std::nullopt;
    out.owner = RepoOwner{RepoOwner::Kind::kModule, module->as_string(), std::move(*incarnation)};
  } else if (kind->as_string() == "release") {
    out.owner = RepoOwner{RepoOwner::Kind::kRelease, {}, {}};
  } else {
    // An unknown owner kind refuses the row, as access could not be judged without knowing the
    // owner.
    return std::nullopt;
  }
  out.path = json_field_text(row, "path");
  out.applied = json_field_text(row, "applied");
  out.name = json_field_text(row, "name");
  out.description = json_field_text(row, "description");
  // An unusable upstream is left empty and does not fail the row.
  if (const json::Value* upstream = row.find("upstream")) out.upstream = parse_repo_upstream(*upstream);
  if (const json::Value* grants = row.find("grants"); grants != nullptr && grants->is_array()) {
    out.grants = grants->items();
  }
  out.grants_version = read_grants_version(row.find("grants_version"));
  // The id is the caller's argument, not the row's own `id` field.
  out.id = std::string(id);
  return out;
}

std::optional<std::string> hosted_repo_read_access(const HostedGitCaller& caller, const HostedRepoRow& row) {
  if (!caller.usable) return std::nullopt;
  const bool own = row.owner.kind == RepoOwner::Kind::kModule && row.owner.module == caller.module &&
                   row.owner.incarnation == caller.incarnation;
  // Until a module's repository has an `applied` value its grants are not looked at, and only the
  // owning incarnation may read it. A stored "NONE" was parsed as absent, so it counts as not
  // applied.
  if (row.owner.kind == RepoOwner::Kind::kModule && !row.applied) {
    if (own) return row.id;
    return std::nullopt;
  }
  if (own) return row.id;
  // Release repositories have no owning module, so they are readable through grants alone; an
  // empty list means no access.
  for (const auto& grant : row.grants) {
    if (grant_matches(grant, caller)) return row.id;
  }
  return std::nullopt;
}

}  // namespace kavro::hosted_git
