/*
 * Finds the definitions that a schema folder declares and the live database lacks, and runs the
 * statement of each one again. restore_missing_definitions drives this:
 * declared_schema_definitions collects and parses the files, read_live_info fetches INFO for the
 * database and for the tables concerned, find_missing_definitions compares the two without any
 * I/O, and the statements then go out one by one. Pointers into the INFO values are passed around
 * instead of copies, so those values must stay in place until the comparison is done.
 * scan_unpacked_schema stands apart: it walks such a folder too, but only sets a flag.
 */
#include "db/restore_missing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "json/reader.hpp"
#include "kernel/kernel_schema.hpp"
#include "schema_guard/ddl_head.hpp"
#include "schema_guard/define_only.hpp"
#include "schema_guard/source_walk.hpp"
#include "schema_guard/surql_scan.hpp"
#include "text/utf8.hpp"

namespace kavro::db {
namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using error::LibError;

namespace {

// The INFO member each restorable kind is listed in, and whether it lives
// in the table's INFO rather than the database's.
struct KindMember {
  std::string_view kind;
  std::string_view member;
  bool per_table;
};
// A kind without a row here makes find_missing_definitions halt the whole comparison. The member
// text must be spelled as INFO spells it, since info_member looks it up literally.
constexpr KindMember kKindMembers[] = {
    {"api", "apis", false},           {"user", "users", false},         {"table", "tables", false},
    {"param", "params", false},       {"model", "models", false},       {"bucket", "buckets", false},
    {"config", "configs", false},     {"access", "accesses", false},    {"function", "functions", false},
    {"analyzer", "analyzers", false}, {"sequence", "sequences", false}, {"field", "fields", true},
    {"event", "events", true},        {"index", "indexes", true},
};

// Null means that the kind cannot be restored. Otherwise the pointer refers to the static array,
// so it stays valid for the whole run. Kinds are compared exactly, in lower case.
const KindMember* member_of(std::string_view kind) {
  for (const auto& k : kKindMembers) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// "900_extension/<prefix>/…" for one of the installed packs' bound prefixes.
bool in_installed_pack_folder(std::string_view relative, const std::vector<std::string>& prefixes) {
  constexpr std::string_view kArea = "900_extension/";
  if (!relative.starts_with(kArea)) return false;
  const std::string_view rest = relative.substr(kArea.size());
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
    // The size test comes first because it keeps the index p.size() inside rest. The slash makes
    // the prefix match a whole folder name: with prefix "acme", "acme/a.surql" matches and
    // "acme2/a.surql" does not.
    return rest.size() > p.size() && rest.starts_with(p) && rest[p.size()] == '/';
  });
}

}  // namespace

std::string escape_backtick_ident(std::string_view text) {
  if (schema_guard::is_bare_identifier(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += '`';
  for (char c : text) {
    // Without the backslash, a backtick in the name would end the quoted identifier early and the
    // rest would be read as SurrealQL. Example: a`b becomes `a\`b`.
    if (c == '\\' || c == '`') out += '\\';
    out += c;
  }
  out += '`';
  return out;
}

asio::awaitable<std::expected<std::vector<json::Value>, LibError>> read_live_info(const DbClient& client,
                                                                                  std::string_view text) {
  // The checked run already turns statements with status ERR into an error. The loop below is
  // stricter: it accepts only OK, so a missing or different status stops the read too.
  auto answer = co_await run_schema_sql_checked(client, text);
  if (!answer) co_return std::unexpected(answer.error());
  auto value = json::read(*answer);
  if (!value) co_return std::unexpected(LibError::db("schema apply could not parse INFO: " + value.error().text()));
  if (!value->is_array()) {
    co_return std::unexpected(LibError::db("schema apply could not parse INFO: response was not a JSON array"));
  }
  std::vector<json::Value> results;
  for (const auto& s : value->items()) {
    const json::Value* status = s.is_object() ? s.find("status") : nullptr;
    if (!status || !status->is_string() || status->as_string() != "OK") {
      co_return std::unexpected(LibError::db("schema apply could not read INFO: a statement was not OK"));
    }
    const json::Value* result = s.find("result");
    if (!result) co_return std::unexpected(LibError::db("schema apply could not read INFO: a statement had no result"));
    // Results keep the order of the answer, which pair_table_infos relies on to match them with
    // their tables.
    results.push_back(*result);
  }
  co_return results;
}

// The returned pointer refers into `result` and is valid only while that value is neither moved
// nor destroyed. An absent member is an error and not an empty list; otherwise an INFO answer of
// an unexpected form would make every definition of that kind look missing.
std::expected<const json::Value*, std::string> info_member(const json::Value& result, std::string_view member,
                                                           std::string_view context) {
  if (!result.is_object()) return std::unexpected(fmt::format("schema apply halted: {} was not an object", context));
  const json::Value* m = result.find(member);
  if (!m || !m->is_object())
    return std::unexpected(fmt::format("schema apply halted: {} has no {} object", context, member));
  return m;
}

bool info_lists_name(const json::Value& member, std::string_view kind, std::string_view name) {
  // One matching spelling is enough. For function fn::greet the forms are fn::greet, the same in
  // backticks, and greet without its prefix; for param $limit the name limit is tried as well. A
  // spelling left out here would make an existing definition look missing, and its statement would
  // be run again.
  std::vector<std::string> forms{std::string(name), escape_backtick_ident(name)};
  if (kind == "function" && name.starts_with("fn::")) {
    forms.emplace_back(name.substr(4));
    forms.push_back(escape_backtick_ident(name.substr(4)));
  }
  if (kind == "param" && name.starts_with("$")) {
    forms.emplace_back(name.substr(1));
    forms.push_back(escape_backtick_ident(name.substr(1)));
  }
  for (const auto& m : member.members()) {
    if (std::find(forms.begin(), forms.end(), m.name) != forms.end()) return true;
  }
  return false;
}

std::expected<std::vector<ShippedDefinition>, std::string> find_missing_definitions(
    const std::vector<ShippedDefinition>& definitions, const json::Value& db_info, const TableInfoMap& tables) {
  // Fetched before the loop, so an INFO result without a tables object halts even when no
  // definition belongs to a table.
  auto db_tables = info_member(db_info, "tables", "INFO FOR DB");
  if (!db_tables) return std::unexpected(db_tables.error());
  std::vector<const ShippedDefinition*> missing;
  for (const auto& d : definitions) {
    // These scopes lie above the database, so neither INFO FOR DB nor INFO FOR TABLE can tell
    // whether such a definition exists. One of them halts the whole comparison.
    if (d.on && (*d.on == "NS" || *d.on == "ROOT" || *d.on == "NAMESPACE")) {
      return std::unexpected(fmt::format("schema apply halted: {} {} is scoped to {}", d.kind, d.name, *d.on));
    }
    const KindMember* km = member_of(d.kind);
    if (km == nullptr) {
      return std::unexpected(fmt::format("schema apply halted: {} {} is not a restorable definition", d.kind, d.name));
    }
    if (km->per_table) {
      if (!d.on) return std::unexpected(fmt::format("schema apply halted: {} {} has no table", d.kind, d.name));
      // When the table itself is not live, everything on it is missing too. This must be tested
      // before the lookup in `tables`, because the caller reads no INFO for such a table and the
      // lookup would halt.
      if (!info_lists_name(**db_tables, "table", *d.on)) {
        missing.push_back(&d);
        continue;
      }
      const auto t = tables.find(*d.on);
      if (t == tables.end())
        return std::unexpected(fmt::format("schema apply halted: INFO FOR TABLE {} was not read", *d.on));
      auto member = info_member(t->second, km->member, fmt::format("INFO FOR TABLE {}", *d.on));
      if (!member) return std::unexpected(member.error());
      if (!info_lists_name(**member, d.kind, d.name)) missing.push_back(&d);
      continue;
    }
    auto member = info_member(db_info, km->member, "INFO FOR DB");
    if (!member) return std::unexpected(member.error());
    if (!info_lists_name(**member, d.kind, d.name)) missing.push_back(&d);
  }
  // Two passes keep the input order within each group. Example: field x on a, table b, table a
  // comes out as table b, table a, field x, so a table is recreated before the fields, events and
  // indexes that need it.
  std::vector<ShippedDefinition> ordered;
  for (const auto* d : missing) {
    if (d->kind == "table") ordered.push_back(*d);
  }
  for (const auto* d : missing) {
    if (d->kind != "table") ordered.push_back(*d);
  }
  return ordered;
}

std::expected<void, LibError> collect_schema_files(const stdfs::path& root, const stdfs::path& folder,
                                                   std::vector<std::string>& files,
                                                   const std::vector<std::string>& packed_prefixes) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec)
    return std::unexpected(
        LibError::db(fmt::format("schema apply could not read {}: {}", folder.string(), ec.message())));
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const stdfs::path path = folder / it->path().filename();
    // This runs before the type tests, so an entry of any type with such a name fails the whole
    // collection, not just a .surql file.
    if (!text::is_valid_utf8(path.native())) {
      return std::unexpected(
          LibError::db(fmt::format("schema apply could not read a non-UTF-8 path under {}", folder.string())));
    }
    // symlink_status looks at the entry itself and not at a link's target, so the walk cannot
    // leave the folder or go round in circles through a link.
    const auto st = stdfs::symlink_status(path, ec);
    if (ec)
      return std::unexpected(
          LibError::db(fmt::format("schema apply could not read {}: {}", path.string(), ec.message())));
    if (st.type() == stdfs::file_type::symlink) continue;
    if (st.type() == stdfs::file_type::directory) {
      // The root is handed down unchanged, so the paths computed below stay relative to the schema
      // folder at every depth.
      auto inner = collect_schema_files(root, path, files, packed_prefixes);
      if (!inner) return inner;
      continue;
    }
    if (!schema_guard::has_surql_extension(path)) continue;
    const auto rel = path.lexically_relative(root);
    const bool under_root = !rel.empty() && *rel.begin() != "..";
    const std::string relative = under_root ? rel.generic_string() : path.string();
    // The filter works on files, not folders: the walk does enter 900_extension, and a file there
    // is kept only below the folder of an installed pack.
    if (schema_guard::is_extension_area_path(relative) && !in_installed_pack_folder(relative, packed_prefixes))
      continue;
    // Directory listings come in no fixed order, so a caller that depends on the order has to
    // sort, as declared_schema_definitions does.
    files.push_back(path.string());
  }
  // A failed increment leaves the iterator equal to end, so the loop stops as if it were finished.
  // Only ec tells a broken listing from a complete one.
  if (ec)
    return std::unexpected(
        LibError::db(fmt::format("schema apply could not read {}: {}", folder.string(), ec.message())));
  return {};
}

// The flag is only ever set to true, so the caller must start it at false. The walk goes on after
// the first hit.
void scan_unpacked_schema(const stdfs::path& root, const stdfs::path& folder, const std::vector<std::string>& prefixes,
                          bool& noticed) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) {
    std::cerr << "schema apply: could not read schema while noticing unpacked schema (" << folder.string() << ")\n";
    return;
  }
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto st = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (st.type() == stdfs::file_type::directory) {
      scan_unpacked_schema(root, it->path(), prefixes, noticed);
      continue;
    }
    if (st.type() != stdfs::file_type::regular || !schema_guard::has_surql_extension(it->path())) continue;
    const auto rel = it->path().lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") continue;
    // A name that is not UTF-8 is converted with losses here, whereas collect_schema_files refuses
    // it: this walk only sets a flag and goes on.
    std::string relative = text::to_utf8_lossy(rel.string());
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // Inside the extension area, files of installed packs are skipped; outside it, only kernel
    // paths count. The binary search needs KERNEL_SCHEMA_PATHS in ascending order, or a listed
    // path could go unnoticed.
    if (relative.starts_with("900_extension/")) {
      if (in_installed_pack_folder(relative, prefixes)) continue;
    } else if (!std::binary_search(kernel::KERNEL_SCHEMA_PATHS.begin(), kernel::KERNEL_SCHEMA_PATHS.end(),
                                   std::string_view(relative))) {
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream sink;
    if (in) sink << in.rdbuf();
    // Copying an empty file sets failbit on sink and not on `in`, so an empty file passes this
    // test and counts as empty text.
    if (!in) {
      std::cerr << "schema apply: could not read " << relative << " while noticing unpacked schema\n";
      continue;
    }
    // A kernel file as the release shipped it is not the operator's work: a
    // fresh module would otherwise be told to pack definitions it never made.
    if (!relative.starts_with("900_extension/") && kernel::is_shipped_kernel_text(relative, sink.str())) continue;
    noticed = true;
  }
}

std::expected<std::vector<ShippedDefinition>, LibError> declared_schema_definitions(
    const stdfs::path& schema_dir, const std::vector<std::string>& packed_prefixes) {
  std::error_code ec;
  if (!stdfs::is_directory(schema_dir, ec)) {
    return std::unexpected(LibError::db("schema apply could not read " + schema_dir.string()));
  }
  if (!text::is_valid_utf8(schema_dir.native())) {
    return std::unexpected(LibError::db("schema apply could not read a non-UTF-8 schema path"));
  }
  std::vector<std::string> names;
  if (auto ok = collect_schema_files(schema_dir, schema_dir, names, packed_prefixes); !ok) {
    return std::unexpected(ok.error());
  }
  std::vector<stdfs::path> files(names.begin(), names.end());
  // The order decides which statement wins when two files define the same thing, so it must not
  // depend on the directory listing.
  schema_guard::sort_path_order(files);
  std::vector<ShippedDefinition> declared;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream sink;
    if (in) sink << in.rdbuf();
    if (!in) {
      return std::unexpected(
          LibError::db(fmt::format("schema apply could not read {}: {}", file.string(), std::strerror(errno))));
    }
    const auto text = std::move(sink).str();
    if (!text::is_valid_utf8(text)) {
      return std::unexpected(
          LibError::db(fmt::format("schema apply could not read {}: {}", file.string(), error::kInvalidUtf8Stream)));
    }
    for (auto& d : schema_guard::ddl_definitions_with_statements(text)) {
      // The table is part of the identity: field name on user and field name on account stay two
      // definitions. Repeats within one file are merged in the same way as repeats across files.
      auto same = std::find_if(declared.begin(), declared.end(), [&](const ShippedDefinition& e) {
        return e.kind == d.kind && e.name == d.name && e.on == d.table;
      });
      if (same != declared.end()) {
        same->statement = std::move(d.statement);
      } else {
        declared.push_back({std::move(d.kind), std::move(d.name), std::move(d.table), std::move(d.statement)});
      }
    }
  }
  return declared;
}

std::expected<TableInfoMap, LibError> pair_table_infos(const std::vector<std::string>& tables,
                                                       std::vector<json::Value> results) {
  // Pairing goes by position alone, so with a differing count a table could receive another
  // table's INFO. The test also keeps results[i] in range.
  if (results.size() != tables.size()) {
    return std::unexpected(LibError::db(fmt::format(
        "schema apply could not read INFO FOR TABLE: {} result(s) for {} table(s)", results.size(), tables.size())));
  }
  TableInfoMap out;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (!results[i].is_object()) {
      return std::unexpected(
          LibError::db(fmt::format("schema apply halted: INFO FOR TABLE {} was not an object", tables[i])));
    }
    out[tables[i]] = std::move(results[i]);
  }
  return out;
}

std::string restore_statement_text(std::string statement) {
  // Example: "DEFINE TABLE a" gains a semicolon, while "DEFINE TABLE a;" followed by a newline
  // stays as it is, because the trimmed copy is used for the test only.
  if (!text::trim_unicode(statement).ends_with(';')) statement += ';';
  return statement;
}

std::string definition_label(const ShippedDefinition& d) {
  if (!d.on) return d.name;
  // Example: field email on user gives "user.email".
  if (d.kind == "field" || d.kind == "event" || d.kind == "index") return *d.on + "." + d.name;
  return d.name + " ON " + *d.on;
}

asio::awaitable<std::expected<void, LibError>> restore_missing_definitions(const DbClient& client,
                                                                           const stdfs::path& schema_dir,
                                                                           std::vector<std::string> packed_prefixes) {
  auto declared = declared_schema_definitions(schema_dir, packed_prefixes);
  if (!declared) co_return std::unexpected(declared.error());
  if (declared->empty()) co_return std::expected<void, LibError>{};

  auto db_read = read_live_info(client, "INFO FOR DB;");
  auto db_results = co_await std::move(db_read);
  if (!db_results) co_return std::unexpected(db_results.error());
  if (db_results->size() != 1) {
    co_return std::unexpected(LibError::db("schema apply could not read INFO FOR DB: expected one result"));
  }
  if (!db_results->front().is_object()) {
    co_return std::unexpected(LibError::db("schema apply halted: INFO FOR DB was not an object"));
  }
  // db_info and live_tables refer into db_results, which must therefore not be moved or changed
  // before the comparison below is done.
  const json::Value& db_info = db_results->front();

  // The live tables whose fields, events or indexes are declared.
  auto live_tables = info_member(db_info, "tables", "INFO FOR DB");
  if (!live_tables) co_return std::unexpected(LibError::db(live_tables.error()));
  std::vector<std::string> probe;
  for (const auto& d : *declared) {
    // These three kinds are the ones marked per_table in kKindMembers. The two lists must agree,
    // or find_missing_definitions halts on a live table that was not probed here.
    if ((d.kind != "field" && d.kind != "event" && d.kind != "index") || !d.on) continue;
    if (!info_lists_name(**live_tables, "table", *d.on)) continue;
    if (std::find(probe.begin(), probe.end(), *d.on) == probe.end()) probe.push_back(*d.on);
  }
  TableInfoMap tables;
  if (!probe.empty()) {
    std::string text;
    // All tables are asked for in one request with one statement each, in the order of probe,
    // which is the order pair_table_infos expects.
    for (const auto& t : probe) text += "INFO FOR TABLE " + escape_backtick_ident(t) + ";\n";
    auto table_read = read_live_info(client, text);
    auto results = co_await std::move(table_read);
    if (!results) co_return std::unexpected(results.error());
    auto paired = pair_table_infos(probe, std::move(*results));
    if (!paired) co_return std::unexpected(paired.error());
    tables = std::move(*paired);
  }
  auto missing = find_missing_definitions(*declared, db_info, tables);
  if (!missing) co_return std::unexpected(LibError::db(missing.error()));
  for (const auto& d : *missing) {
    // The awaitable holds a view of the text: it must outlive the await.
    const std::string statement = restore_statement_text(d.statement);
    // Each statement is a request of its own, and nothing here undoes the earlier ones when a
    // later one fails. A repeated call reads INFO again and so deals only with what is still
    // missing.
    auto run = run_schema_sql_checked(client, statement);
    auto done = co_await std::move(run);
    if (!done) {
      co_return std::unexpected(LibError::db(
          fmt::format("schema apply could not restore {} {}: {}", d.kind, definition_label(d), done.error().text())));
    }
  }
  co_return std::expected<void, LibError>{};
}

}  // namespace kavro::db
