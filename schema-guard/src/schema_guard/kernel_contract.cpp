/*
 * Reads a kernel contract from JSON text and accepts it only if it meets the v1 rules.
 * read_contract turns the document into plain records, and check_kernel_contract then tests those
 * in two stages: first that what is declared is well formed and unique, then that the required
 * accesses, bucket, tables and fields are there. The second stage relies on the first, so the
 * order matters. The first failure ends the check and is returned as a message; on success the
 * caller gets the parsed contract.
 */
#include "schema_guard/kernel_contract.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "schema_guard/detail/text.hpp"

namespace kavro::schema_guard {
namespace {

// One field that a v1 contract must declare.
struct RequiredField {
  std::string_view table;
  std::string_view field;
  // When empty, the field must exist but may have any type or none.
  std::optional<std::string_view> type;
};

// A minimum, not a full list: further tables and fields are accepted. Types are compared as exact
// text, so `string` does not satisfy `option<string>`. Rows are checked in this order, which
// decides the failure that is reported first.
constexpr RequiredField kV1RequiredFields[] = {
    {"access_grant", "user", "record<user>"},
    {"access_grant", "path_prefix", "string"},
    {"access_grant", "access", "string"},
    {"access_grant", "enabled", "bool"},
    {"repo_node", "dir", "string"},
    {"repo_node", "name", "string"},
    {"repo_node", "file_type", "string"},
    {"repo_node", "properties", "object"},
    {"repo_node", "searchable_name", "string"},
    {"repo_node", "body", std::nullopt},
    {"repo_node", "content_sha256", "option<string>"},
    {"repo_node", "embedding_body", std::nullopt},
    {"repo_link", "in", "record<repo_node>"},
    {"repo_link", "out", "record<repo_node>"},
    {"repo_link", "ordinal", "int"},
    {"user", "is_admin", "bool"},
    {"user", "enabled", "bool"},
    {"user", "root_subject", "option<string>"},
    {"user", "module_incarnation", "option<uuid>"},
    {"user", "must_reset_password", "bool"},
    {"mcp_audit", "tool", "string"},
    {"mcp_audit", "user", "record<user>"},
    {"mcp_audit", "outcome", "string"},
    {"mcp_audit", "inputs", std::nullopt},
    {"mcp_audit", "outputs", std::nullopt},
};

using ReadResult = std::expected<KernelContract, std::string>;

// Gives shape errors the same prefix as syntax errors, so both read as one kind of failure.
std::string shape_text(const json::ShapeError& e) { return "invalid kernel contract JSON: " + e.text(); }

// Reading the document into records: the only place that knows JSON.
ReadResult read_contract(std::string_view text) {
  auto doc = json::read(text);
  if (!doc) return std::unexpected("invalid kernel contract JSON: " + doc.error().text());

  // The position of a member in these shapes is the index used below: (*top)[0] is format,
  // (*top)[3] is tables. Reordering a shape means changing those indexes too. Members marked false
  // may be absent, and the code tests their pointer for null before use.
  static const json::RecordShape kContract{
      "struct KernelContract", {{"format"}, {"accesses"}, {"buckets"}, {"tables"}}, true};
  static const json::RecordShape kAccess{"struct KernelAccess", {{"name"}, {"scope"}, {"record_refresh", false}}, true};
  static const json::RecordShape kRefresh{
      "struct KernelRecordRefresh", {{"entry"}, {"grant_duration"}, {"token_duration"}, {"session_duration"}}, true};
  static const json::RecordShape kTable{"struct KernelTable", {{"name"}, {"fields"}}, true};
  static const json::RecordShape kField{"struct KernelField", {{"name"}, {"type", false}}, true};

  KernelContract out;
  auto top = json::match_record(*doc, kContract);
  if (!top) return std::unexpected(shape_text(top.error()));
  auto format = json::get_string(*(*top)[0], "format");
  if (!format) return std::unexpected(shape_text(format.error()));
  out.format = std::move(*format);

  auto accesses = json::get_array(*(*top)[1], "accesses");
  if (!accesses) return std::unexpected(shape_text(accesses.error()));
  for (std::size_t i = 0; i < (*accesses)->size(); ++i) {
    // The path is passed down to the nested reads so that an error can say which item and member
    // it concerns.
    const std::string path = json::item_path("accesses", i);
    auto rec = json::match_record((**accesses)[i], kAccess, path);
    if (!rec) return std::unexpected(shape_text(rec.error()));
    KernelAccess access;
    auto name = json::get_string(*(*rec)[0], json::member_path(path, "name"));
    if (!name) return std::unexpected(shape_text(name.error()));
    auto scope = json::get_string(*(*rec)[1], json::member_path(path, "scope"));
    if (!scope) return std::unexpected(shape_text(scope.error()));
    access.name = std::move(*name);
    access.scope = std::move(*scope);
    // An absent member and an explicit JSON null mean the same: the access has no record_refresh.
    if ((*rec)[2] != nullptr && !(*rec)[2]->is_null()) {
      const std::string rpath = json::member_path(path, "record_refresh");
      auto r = json::match_record(*(*rec)[2], kRefresh, rpath);
      if (!r) return std::unexpected(shape_text(r.error()));
      // Three orders must stay the same: the members of kRefresh, the names in kNames and the
      // fields of KernelRecordRefresh, which is filled by position. Swapping two in one place
      // would silently exchange durations, as all four are strings.
      std::string values[4];
      static constexpr std::string_view kNames[] = {"entry", "grant_duration", "token_duration", "session_duration"};
      for (std::size_t k = 0; k < 4; ++k) {
        auto v = json::get_string(*(*r)[k], json::member_path(rpath, kNames[k]));
        if (!v) return std::unexpected(shape_text(v.error()));
        values[k] = std::move(*v);
      }
      access.record_refresh = KernelRecordRefresh{values[0], values[1], values[2], values[3]};
    }
    out.accesses.push_back(std::move(access));
  }

  auto buckets = json::get_string_array(*(*top)[2], "buckets");
  if (!buckets) return std::unexpected(shape_text(buckets.error()));
  out.buckets = std::move(*buckets);

  auto tables = json::get_array(*(*top)[3], "tables");
  if (!tables) return std::unexpected(shape_text(tables.error()));
  for (std::size_t i = 0; i < (*tables)->size(); ++i) {
    const std::string path = json::item_path("tables", i);
    auto rec = json::match_record((**tables)[i], kTable, path);
    if (!rec) return std::unexpected(shape_text(rec.error()));
    KernelTable table;
    auto name = json::get_string(*(*rec)[0], json::member_path(path, "name"));
    if (!name) return std::unexpected(shape_text(name.error()));
    table.name = std::move(*name);
    const std::string fpath = json::member_path(path, "fields");
    auto fields = json::get_array(*(*rec)[1], fpath);
    if (!fields) return std::unexpected(shape_text(fields.error()));
    for (std::size_t k = 0; k < (*fields)->size(); ++k) {
      const std::string itempath = json::item_path(fpath, k);
      auto f = json::match_record((**fields)[k], kField, itempath);
      if (!f) return std::unexpected(shape_text(f.error()));
      KernelField field;
      auto fname = json::get_string(*(*f)[0], json::member_path(itempath, "name"));
      if (!fname) return std::unexpected(shape_text(fname.error()));
      field.name = std::move(*fname);
      // As with record_refresh, absent and null both leave the type unset, which is different from
      // an empty string: that is kept here and refused later by one_type_token.
      if ((*f)[1] != nullptr && !(*f)[1]->is_null()) {
        auto type = json::get_string(*(*f)[1], json::member_path(itempath, "type"));
        if (!type) return std::unexpected(shape_text(type.error()));
        field.type = std::move(*type);
      }
      table.fields.push_back(std::move(field));
    }
    out.tables.push_back(std::move(table));
  }
  return out;
}

// Refuses an empty type and one with white space anywhere in it. `option<record<user>>` passes,
// `record <user>` does not. It moves by whole characters, so white space outside ASCII is tested
// as a code point and not as separate bytes.
bool one_type_token(std::string_view type) {
  if (type.empty()) return false;
  for (std::size_t i = 0; i < type.size(); i += detail::char_len(type, i)) {
    if (detail::is_space(detail::code_point_at(type, i))) return false;
  }
  return true;
}

}  // namespace

// `kind` is just the word used in the message, such as "table" or "field".
std::expected<void, std::string> check_kernel_name(std::string_view kind, std::string_view name) {
  // The empty test comes first because name[0] is read right after it. `repo_node` and `_x1` pass;
  // `Repo`, `1x` and `a-b` fail.
  bool ok = !name.empty() && ((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_');
  for (std::size_t i = 1; ok && i < name.size(); ++i) {
    const char c = name[i];
    ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (ok) return {};
  return std::unexpected(fmt::format("kernel {} `{}` must match [_a-z][_a-z0-9]*", kind, name));
}

std::expected<KernelContract, std::string> check_kernel_contract(std::string_view text) {
  auto contract = read_contract(text);
  if (!contract) return contract;
  const KernelContract& c = *contract;
  // Comes before the other rules, because they hold for this format alone; a document in another
  // format gets this message, not a misleading one about a missing table.
  if (c.format != kKernelSchemaFormat) {
    return std::unexpected(
        fmt::format("unsupported kernel contract format `{}`; expected `{}`", c.format, kKernelSchemaFormat));
  }

  // Keyed by scope and name together, so the same access name may appear on `DATABASE` and on
  // `ROOT`, but not twice on one of them.
  std::set<std::pair<std::string, std::string>> access_keys;
  for (const auto& a : c.accesses) {
    if (auto ok = check_kernel_name("access", a.name); !ok) return std::unexpected(ok.error());
    if (a.scope != "NAMESPACE" && a.scope != "DATABASE" && a.scope != "ROOT") {
      return std::unexpected(fmt::format("kernel access `{}` has unsupported scope `{}`", a.name, a.scope));
    }
    if (!access_keys.emplace(a.scope, a.name).second) {
      return std::unexpected(
          fmt::format("kernel contract declares access `{}` on `{}` more than once", a.name, a.scope));
    }
    if (a.record_refresh) {
      const auto& r = *a.record_refresh;
      // Applies to any access that has a record_refresh, not just `module_session`. The values are
      // compared as text, so `300s` is refused although it lasts as long as `5m`.
      if (r.entry != "grant_only" || r.grant_duration != "5m" || r.token_duration != "5m" ||
          r.session_duration != "10m") {
        return std::unexpected(
            fmt::format("kernel access `{}.{}` record_refresh must retain grant_only entry and 5m/5m/10m durations",
                        a.scope, a.name));
      }
    }
  }
  std::set<std::string> bucket_names;
  for (const auto& b : c.buckets) {
    if (auto ok = check_kernel_name("bucket", b); !ok) return std::unexpected(ok.error());
    if (!bucket_names.insert(b).second) {
      return std::unexpected(fmt::format("kernel contract declares bucket `{}` more than once", b));
    }
  }
  std::set<std::string> table_names;
  for (const auto& t : c.tables) {
    if (auto ok = check_kernel_name("table", t.name); !ok) return std::unexpected(ok.error());
    if (!table_names.insert(t.name).second) {
      return std::unexpected(fmt::format("kernel contract declares table `{}` more than once", t.name));
    }
    // Starts afresh for each table: `enabled` may be in both `access_grant` and `user`, but not
    // twice in one of them.
    std::set<std::string> field_names;
    for (const auto& f : t.fields) {
      if (auto ok = check_kernel_name("field", f.name); !ok) return std::unexpected(ok.error());
      if (!field_names.insert(f.name).second) {
        return std::unexpected(fmt::format("kernel contract declares field `{}.{}` more than once", t.name, f.name));
      }
      // A field without a type passes here; whether it needs one is settled by the required rows
      // below.
      if (f.type && !one_type_token(*f.type)) {
        return std::unexpected(
            fmt::format("kernel field `{}.{}` type must be one non-empty SurrealQL type token", t.name, f.name));
      }
    }
  }

  // From here on the checks ask what is missing instead of what is wrong with a declared item.
  if (!access_keys.contains({"DATABASE", "user"})) {
    return std::unexpected("kernel contract v1 must declare access `user` on `DATABASE`");
  }
  bool session_ok = false;
  for (const auto& a : c.accesses) {
    // The presence of record_refresh is enough, since its entry and durations were already checked
    // above for every access.
    if (a.name == "module_session" && a.scope == "DATABASE" && a.record_refresh) session_ok = true;
  }
  if (!session_ok) {
    return std::unexpected(
        "kernel contract v1 must declare grant-only record-refresh access `module_session` on `DATABASE`");
  }
  if (!bucket_names.contains("repo")) return std::unexpected("kernel contract v1 must declare bucket `repo`");
  for (const auto& row : kV1RequiredFields) {
    // Points into the contract, which is not changed during these checks. Names are unique by now,
    // so the first match is the only one.
    const KernelTable* table = nullptr;
    for (const auto& t : c.tables) {
      if (t.name == row.table) {
        table = &t;
        break;
      }
    }
    if (table == nullptr) return std::unexpected(fmt::format("kernel contract v1 must declare table `{}`", row.table));
    const KernelField* field = nullptr;
    for (const auto& f : table->fields) {
      if (f.name == row.field) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      return std::unexpected(fmt::format("kernel contract v1 must declare field `{}.{}`", row.table, row.field));
    }
    // Fails both for a different type and for no type at all. `repo_link.ordinal` must say `int`,
    // while `repo_node.body` skips this test because its row has no type.
    if (row.type && (!field->type || *field->type != *row.type)) {
      return std::unexpected(
          fmt::format("kernel contract v1 field `{}.{}` must retain type `{}`", row.table, row.field, *row.type));
    }
  }
  return contract;
}

}  // namespace kavro::schema_guard
