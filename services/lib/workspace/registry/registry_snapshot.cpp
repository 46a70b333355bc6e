/*
 * Reads the module and grant tables with one query and turns the answer into a RegistrySnapshot.
 * Decoding runs in two passes: decode_shape checks the JSON of both lists and copies it into plain
 * text structs, then decode_registry_rows turns those texts into checked ids, keys and
 * incarnations. Rows that name a module with an unaddressable id are dropped between the two, with
 * a warning; another bad value fails the whole read. The one state kept between reads is the list
 * of warnings already given, which a mutex guards.
 */
#include "registry/registry_snapshot.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/record_id.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "module/module_address.hpp"
#include "module/module_substrate_error.hpp"
#include "registry/detail/picked_fields.hpp"
#include "text/utf8.hpp"

namespace kavro::registry {

// The names `modules` and `grants` and the selected columns are the ones decode_shape,
// module_fields and grant_fields pick, so a rename has to be made on both sides.
const std::string_view kRegistryRowsQuery =
    "\nRETURN {\n"
    "    modules: (SELECT id, key, incarnation, parent, parent_incarnation, enabled FROM module),\n"
    "    grants: (SELECT issuer, issuer_incarnation, grantee, grantee_incarnation,\n"
    "                    target, target_incarnation, enabled FROM module_grant)\n"
    "};\n";

namespace {

using detail::bool_field;
using detail::optional_string_field;
using detail::pick_fields;
using detail::string_field;

error::LibError json_error(std::string message) {
  return error::LibError(error::JsonError{std::move(message), {}, {}});
}

// 'b' and 'B' give 11. The callers here test just the sign, where -1 means the character is no hex
// digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 8-4-4-4-12 with hyphens at 8, 13, 18 and 23.
bool hyphenated_digits(std::string_view t, std::string& digits) {
  // The exact length guarantees that success appends 32 digits, 36 less the four hyphens. On
  // failure `digits` may hold the part read so far, so the caller must drop it.
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot) {
      if (t[i] != '-') return false;
    } else {
      if (hex_value(t[i]) < 0) return false;
      digits.push_back(t[i]);
    }
  }
  return true;
}

// The texts of one module row as the database sent them, with the JSON types checked but not yet
// the ids, key or incarnations.
struct ModuleFields {
  std::string id;
  std::optional<std::string> key;
  std::string incarnation;
  std::optional<std::string> parent;
  std::optional<std::string> parent_incarnation;
  bool enabled = false;
};

struct GrantFields {
  std::string issuer, issuer_incarnation, grantee, grantee_incarnation, target, target_incarnation;
  bool enabled = false;
};

// The picked fields come back in the order of the name list, and the indexes below rely on it: a
// name added in the middle shifts those after it. Fields are read in that order, so the first one
// with a wrong type decides the error.
std::expected<ModuleFields, std::string> module_fields(const json::Value& row) {
  auto f = pick_fields(
      row, "struct RegistryModuleRow",
      {{"id"}, {"key", false}, {"incarnation"}, {"parent", false}, {"parent_incarnation", false}, {"enabled"}});
  if (!f) return std::unexpected(f.error());
  ModuleFields out;
  auto id = string_field((*f)[0]);
  if (!id) return std::unexpected(id.error());
  auto key = optional_string_field((*f)[1]);
  if (!key) return std::unexpected(key.error());
  auto incarnation = string_field((*f)[2]);
  if (!incarnation) return std::unexpected(incarnation.error());
  auto parent = optional_string_field((*f)[3]);
  if (!parent) return std::unexpected(parent.error());
  auto parent_incarnation = optional_string_field((*f)[4]);
  if (!parent_incarnation) return std::unexpected(parent_incarnation.error());
  auto enabled = bool_field((*f)[5]);
  if (!enabled) return std::unexpected(enabled.error());
  return ModuleFields{
      std::move(*id), std::move(*key), std::move(*incarnation), std::move(*parent), std::move(*parent_incarnation),
      *enabled};
}

std::expected<GrantFields, std::string> grant_fields(const json::Value& row) {
  auto f = pick_fields(row, "struct RegistryGrantRow",
                       {{"issuer"},
                        {"issuer_incarnation"},
                        {"grantee"},
                        {"grantee_incarnation"},
                        {"target"},
                        {"target_incarnation"},
                        {"enabled"}});
  if (!f) return std::unexpected(f.error());
  GrantFields out;
  // Destinations in the same order as the names above, so one index serves both: i = 3 reads
  // `grantee_incarnation` into out.grantee_incarnation. `enabled` comes last, at index 6, because
  // it is a bool and stays out of the loop.
  std::string* texts[] = {&out.issuer, &out.issuer_incarnation, &out.grantee, &out.grantee_incarnation,
                          &out.target, &out.target_incarnation};
  for (std::size_t i = 0; i < 6; ++i) {
    auto s = string_field((*f)[i]);
    if (!s) return std::unexpected(s.error());
    *texts[i] = std::move(*s);
  }
  auto enabled = bool_field((*f)[6]);
  if (!enabled) return std::unexpected(enabled.error());
  out.enabled = *enabled;
  return out;
}

struct DecodedRows {
  std::vector<ModuleFields> modules;
  std::vector<GrantFields> grants;
};

// The whole shape first, so a JSON fault anywhere wins over a value fault.
std::expected<DecodedRows, std::string> decode_shape(const json::Value& value) {
  auto top = pick_fields(value, "struct RegistryRows", {{"modules"}, {"grants"}});
  if (!top) return std::unexpected(top.error());
  DecodedRows out;
  // Part 0 is the modules, part 1 the grants, so a fault in a module row is reported before one in
  // a grant.
  for (std::size_t part = 0; part < 2; ++part) {
    const json::Value& list = *(*top)[part];
    if (!list.is_array()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::kind_name(list.kind())));
    }
    for (const auto& row : list.items()) {
      if (part == 0) {
        auto m = module_fields(row);
        if (!m) return std::unexpected(m.error());
        out.modules.push_back(std::move(*m));
      } else {
        auto g = grant_fields(row);
        if (!g) return std::unexpected(g.error());
        out.grants.push_back(std::move(*g));
      }
    }
  }
  return out;
}

// A module record id whose id no module address can carry (a number, a
// blank, a letter outside ASCII): the database kept such rows until module
// ids were checked where they are made. Nothing can address such a module, so
// the read leaves it out, with what hangs on it, instead of failing for all.
constexpr std::string_view kModulePrefix = "module:";

// The id after "module:" (trimmed, as rows have always been read) with the
// database's quotes and escapes undone; the text as it is when it is no
// spelling of a key; nothing for a number or a uuid, which no module id is.
std::optional<std::string> module_id_text(std::string_view rest) {
  const auto t = text::trim_unicode(rest);
  const auto id = db::read_record_id(std::string(kModulePrefix) + std::string(t));
  // Text that is no key spelling passes through unchanged; both callers run parse_stored_module_id
  // on it next, and that check accepts or refuses it.
  if (!id) return std::string(t);
  if (id->kind != db::RecordKeyKind::kText) return std::nullopt;
  return id->key;
}

bool unaddressable_module(std::string_view record_id) {
  // A text without the prefix is not counted as unaddressable. The row is kept, and
  // parse_module_record_ref then refuses it with an error, so a reference of the wrong kind fails
  // the read instead of vanishing.
  if (!record_id.starts_with(kModulePrefix)) return false;
  const auto id = module_id_text(record_id.substr(kModulePrefix.size()));
  return !id || !module::parse_stored_module_id(*id);
}

// Once per row and process: the read runs on every admission.
void note_left_out(std::string_view table, std::string_view record_id) {
  // Shared by all reads in the process, hence the mutex. The set keeps one entry for each distinct
  // table and record text and is not emptied.
  static std::mutex mutex;
  static std::set<std::string> noted;
  std::lock_guard lock(mutex);
  if (!noted.insert(fmt::format("{}/{}", table, record_id)).second) return;
  log::warn(log::kMcpTarget, "registry row left out: it names a module whose id no module address can carry",
            {{"table", std::string(table)}, {"module", std::string(record_id)}});
}

}  // namespace

// Each accepted form is first reduced to its 32 bare digits, then written out in one way, so two
// spellings of the same UUID end as equal text and can be compared as such.
std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string digits;
  digits.reserve(32);
  std::string_view t = text;
  if (t.starts_with("urn:uuid:")) {
    if (!hyphenated_digits(t.substr(9), digits)) return std::nullopt;
  } else if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    // 38 is the 36 hyphenated characters plus two braces. Braces around 32 bare digits make 34
    // characters, match no form and are refused.
    if (!hyphenated_digits(t.substr(1, 36), digits)) return std::nullopt;
  } else if (t.size() == 32) {
    for (char c : t) {
      if (hex_value(c) < 0) return std::nullopt;
      digits.push_back(c);
    }
  } else if (!hyphenated_digits(t, digits)) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // `i` counts digits, not output characters: hyphens before digits 8, 12, 16 and 20 land at
    // output positions 8, 13, 18 and 23, the slots hyphenated_digits expects.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    const char c = digits[i];
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Checks the prefix, then the id, then the incarnation, and reports the first that fails. `label`
// goes into the message to say which column held the bad value.
std::expected<ModuleRef, error::LibError> parse_module_record_ref(std::string_view record_id,
                                                                  std::string_view incarnation,
                                                                  std::string_view label) {
  if (!record_id.starts_with(kModulePrefix)) {
    return std::unexpected(
        error::LibError::db(fmt::format("{} must be a module record id, got `{}`", label, record_id)));
  }
  const auto rest = record_id.substr(kModulePrefix.size());
  const auto id_text = module_id_text(rest);
  // A number or uuid key has no id text to parse, so its InvalidAddress is built by hand. Both
  // kinds of bad id then leave through the same message below.
  auto id = id_text ? module::parse_stored_module_id(*id_text)
                    : std::unexpected(module::ModuleSubstrateError(
                          module::substrate::InvalidAddress{"module", std::string(text::trim_unicode(rest))}));
  if (!id) {
    return std::unexpected(
        error::LibError::db(fmt::format("{} contains an invalid module id: {}", label, id.error().text())));
  }
  auto canonical = canonical_uuid(incarnation);
  if (!canonical) {
    const module::ModuleSubstrateError bad = module::substrate::InvalidIncarnation{std::string(incarnation)};
    return std::unexpected(error::LibError::db(fmt::format("{} has an invalid incarnation: {}", label, bad.text())));
  }
  return ModuleRef{std::move(*id), ModuleIncarnation(std::move(*canonical))};
}

std::expected<RegistrySnapshot, error::LibError> decode_registry_rows(ModuleId root, const json::Value& value) {
  auto rows = decode_shape(value);
  if (!rows) return std::unexpected(json_error(std::move(rows.error())));

  RegistrySnapshot snapshot{std::move(root), {}, {}};
  for (const auto& row : rows->modules) {
    // Tested before parsing, so a bad incarnation or key in a row that is left out cannot fail the
    // read. Just the row itself and its direct parent are looked at: a child of a left-out module
    // stays in, and its parent is then absent from the map.
    if (unaddressable_module(row.id) || (row.parent && unaddressable_module(*row.parent))) {
      note_left_out("module", row.id);
      continue;
    }
    auto self = parse_module_record_ref(row.id, row.incarnation, "module");
    if (!self) return std::unexpected(self.error());
    std::optional<ModuleRef> parent;
    // A parent is a lifetime, id and incarnation together. With one of the two missing, the row
    // cannot say which lifetime it means, so it is an error and not treated as having no parent.
    if (row.parent.has_value() != row.parent_incarnation.has_value()) {
      return std::unexpected(
          error::LibError::db(fmt::format("module `{}` has an incomplete parent lifetime reference", row.id)));
    }
    if (row.parent) {
      auto p = parse_module_record_ref(*row.parent, *row.parent_incarnation, "module.parent");
      if (!p) return std::unexpected(p.error());
      parent = std::move(*p);
    }
    // A row without a key is known by its own id: `module:docs` with no key puts `docs` through
    // the address check. A key that is present but empty does not fall back; it is checked as it
    // stands.
    auto key = module::parse_module_address(row.key ? std::string_view(*row.key) : self->module.text());
    if (!key) return std::unexpected(error::LibError::db(key.error().text()));
    // Copied first because the entry below moves `self` away, and the order in which the two
    // arguments are evaluated is not fixed.
    auto id = self->module;
    snapshot.modules.insert_or_assign(
        std::move(id), RegistryModuleEntry{std::move(*self), key->text(), std::move(parent), row.enabled});
  }
  for (const auto& row : rows->grants) {
    if (unaddressable_module(row.issuer) || unaddressable_module(row.grantee) || unaddressable_module(row.target)) {
      // The three ids joined are the warning's once-only key, so grants that differ just in their
      // incarnations share one warning.
      note_left_out("module_grant", row.issuer + " " + row.grantee + " " + row.target);
      continue;
    }
    // Disabled grants are checked like enabled ones, and so are disabled modules above: a bad
    // value in a disabled row still fails the read. The flag is only carried into the snapshot.
    auto issuer = parse_module_record_ref(row.issuer, row.issuer_incarnation, "module_grant.issuer");
    if (!issuer) return std::unexpected(issuer.error());
    auto grantee = parse_module_record_ref(row.grantee, row.grantee_incarnation, "module_grant.grantee");
    if (!grantee) return std::unexpected(grantee.error());
    auto target = parse_module_record_ref(row.target, row.target_incarnation, "module_grant.target");
    if (!target) return std::unexpected(target.error());
    snapshot.grants.push_back(
        RegistryGrantEntry{std::move(*issuer), std::move(*grantee), std::move(*target), row.enabled});
  }
  return snapshot;
}

boost::asio::awaitable<std::expected<RegistrySnapshot, error::LibError>> read_registry_rows(
    ModuleId root, const db::DbClient& system) {
  auto result = co_await db::query_statement(db::QueryBindings(system, std::string(kRegistryRowsQuery)));
  if (!result) co_return std::unexpected(result.error());
  co_return decode_registry_rows(std::move(root), *result);
}

}  // namespace kavro::registry
