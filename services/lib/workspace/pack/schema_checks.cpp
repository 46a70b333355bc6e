/*
 * Judges a pack's schema files against its bound prefix and the module's own schema. The kernel
 * folder is first reduced to a set of kind, name and table triples, which the main check then
 * looks each pack statement up in. That check takes the sorted file listing, tests each text as a
 * whole, then each statement head, and stops at the first refusal. The file texts it returns feed
 * the host table check, while the secret scan goes back to the folder on disk. Nothing is kept
 * between calls; all results travel through return values.
 */
#include "pack/schema_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "pack/detail/tree_walk.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/manifest_rules.hpp"
#include "schema_guard/comment_rule.hpp"
#include "schema_guard/ddl_head.hpp"
#include "schema_guard/secret_literals.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "schema_source/stranding_names.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace stdfs = std::filesystem;
namespace {

// Shared by the text split and the parsed-head test, so both report a statement that is not a
// DEFINE in the same words.
constexpr std::string_view kDefineOnlyText =
    "pack schema is DEFINE only; ALTER, REMOVE, and other statements are refused";
constexpr std::string_view kKernelText =
    "a pack cannot replace or weaken a kernel object; that refusal happens before anything is written";
constexpr std::string_view kExtensionArea = "900_extension";

// The first byte must be a letter, so "_a" and "9a" fail while "a_9" passes. The limit is
// inclusive, and an empty name fails before s[0] is read.
bool is_ascii_lower_ident(std::string_view s, std::size_t max_bytes) {
  if (s.empty() || s.size() > max_bytes || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Statements of the blanked text cut at ';' outside brackets, each trimmed;
// strings and comments are spaces there, so only code decides.
std::optional<std::string> define_only_refusal(std::string_view text) {
  const auto blank = schema_guard::blank_strings_and_comments(text);
  // Semicolons inside brackets belong to a body, not to the statement list. In `DEFINE FUNCTION
  // fn::a__b() { LET $x = 1; RETURN $x; };` the parentheses bring the depth back to 0, the brace
  // raises it to 1, and only the last semicolon cuts, so LET is not judged as a statement.
  long depth = 0;
  std::size_t start = 0;
  const auto check = [&](std::size_t end) -> bool {
    const auto statement = text::trim_unicode(std::string_view(blank).substr(start, end - start));
    // Nothing between two semicolons, after the last one, or in a file of comments alone counts as
    // a statement and passes.
    if (statement.empty()) return true;
    std::size_t word_end = 0;
    while (word_end < statement.size() && statement[word_end] != ' ' && statement[word_end] != '\t' &&
           statement[word_end] != '\n' && statement[word_end] != '\r' && statement[word_end] != '\f' &&
           statement[word_end] != '\v') {
      ++word_end;
    }
    // The whole first word is compared without regard to ASCII case: "Define" passes, "DEFINED"
    // does not.
    return text::ascii_lower(statement.substr(0, word_end)) == "define";
  };
  for (std::size_t i = 0; i < blank.size(); ++i) {
    const char c = blank[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // A stray closing bracket takes the depth below zero; the `depth <= 0` test below still cuts
      // there, so later statements are judged one by one.
      --depth;
    } else if (c == ';' && depth <= 0) {
      if (!check(i)) return std::string(kDefineOnlyText);
      start = i + 1;
    }
  }
  // The last statement may lack a semicolon, so the tail needs its own check; without it `DEFINE
  // TABLE a; REMOVE TABLE b` would pass this function.
  if (!check(blank.size())) return std::string(kDefineOnlyText);
  return std::nullopt;
}

std::string prefix_refusal(std::string_view prefix, std::string_view kind, std::string_view name) {
  return fmt::format("a pack schema name must use the prefix {}__; {} {} does not", prefix, kind, name);
}

// Works as an allow list: a kind leaves with nullopt only through its own branch, and a kind
// without a branch reaches the refusal at the end. The kind strings are compared exactly, in
// lowercase.
std::optional<std::string> kind_refusal(const schema_guard::DdlHead& head, std::string_view prefix) {
  const auto& kind = head.kind;
  const auto& name = head.name;
  if (kind == "api") {
    if (is_pack_api_path(prefix, name)) return std::nullopt;
    return fmt::format("a pack API path must start with /{}/ and name a next segment", prefix);
  }
  if (kind == "table" || kind == "bucket" || kind == "analyzer" || kind == "sequence") {
    if (is_prefixed_schema_name(prefix, name)) return std::nullopt;
    return prefix_refusal(prefix, kind, name);
  }
  if (kind == "param") {
    // The sigil is required and then cut off, so for the prefix acme the name "$acme__limit" is
    // tested as "acme__limit".
    if (name.starts_with('$') && is_prefixed_schema_name(prefix, std::string_view(name).substr(1))) return std::nullopt;
    return prefix_refusal(prefix, kind, name);
  }
  if (kind == "function") {
    // Four bytes are the length of "fn::"; "fn::acme__run" is tested as "acme__run", and a
    // function name without that lead is refused.
    if (name.starts_with("fn::") && is_prefixed_schema_name(prefix, std::string_view(name).substr(4))) {
      return std::nullopt;
    }
    return prefix_refusal(prefix, kind, name);
  }
  if (kind == "field" || kind == "index" || kind == "event") {
    if (!head.table) return std::string("a pack field, index, or event needs a table scope");
    const auto& scope = *head.table;
    // Only the scope is lowercased for this comparison, so "ROOT" is refused like "root". It runs
    // before the ownership rule because these names have no "__" and, in lowercase, would pass as
    // host tables.
    for (const auto reserved : {"root", "database", "namespace", "pack_install"}) {
      if (text::ascii_lower(scope) == reserved) return std::string("a pack cannot use that schema scope");
    }
    // The separator alone decides which rule applies. With the prefix acme, "acme__order" is held
    // to the prefix, "other__order" is refused as another pack's table, and "invoice" passes as a
    // host table, though "Invoice" would not.
    const bool own_table = scope.find("__") != std::string::npos;
    // A table without the pack's separator belongs to the module: only its
    // plain lowercase name may carry a pack's field.
    const bool scope_ok = own_table ? is_prefixed_schema_name(prefix, scope) : is_ascii_lower_ident(scope, 64);
    // The object's own name needs the prefix even on the pack's own table. A bad scope is reported
    // through the same text, which names the object and not the table.
    if (!scope_ok || !is_prefixed_schema_name(prefix, name)) return prefix_refusal(prefix, kind, name);
    return std::nullopt;
  }
  if (kind == "user" || kind == "model" || kind == "access" || kind == "config" || kind == "database" ||
      kind == "namespace") {
    return std::string("a pack cannot define a user, namespace, database, access, model, or config");
  }
  return std::string("a pack schema statement uses an unsupported DEFINE kind");
}

// A strict ordering, as the sort requires: equal objects give false both ways. Two absent scopes
// compare equal and fall through to the name, so inside the scope branch at most one side is
// absent and both are present by the time they are dereferenced.
bool schema_object_less(const SchemaObject& a, const SchemaObject& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.scope != b.scope) {
    if (!a.scope) return true;
    if (!b.scope) return false;
    return *a.scope < *b.scope;
  }
  return a.name < b.name;
}

}  // namespace

// Works on the path text alone and never touches the disk, so links are not resolved. Normalizing
// first lets "database/x/../schema/a.surql" count as "database/schema/a.surql". A path outside the
// base yields an empty or ".." result and is rejected.
bool is_schema_source_path(const stdfs::path& base, const stdfs::path& path) {
  const auto relative = path.lexically_normal().lexically_relative(base.lexically_normal());
  if (relative.empty()) return false;
  auto text = relative.string();
  if (text.starts_with("..") || !text::is_valid_utf8(text)) return false;
  std::replace(text.begin(), text.end(), '\\', '/');
  return text.size() >= 16 && text.starts_with("database/schema/");
}

std::expected<std::vector<std::string>, std::string> list_pack_schema_files(const stdfs::path& pack_folder) {
  std::error_code ec;
  if (!stdfs::is_directory(pack_folder, ec)) return std::vector<std::string>{};
  std::vector<std::string> out;
  auto refused =
      detail::walk_tree(pack_folder, pack_folder,
                        [&](const stdfs::path& full, const std::string& relative) -> std::optional<std::string> {
                          if (detail::file_extension(full.filename().string()) != "surql") return std::nullopt;
                          // A schema file in the wrong place refuses the whole pack instead of
                          // being skipped, so it cannot go unnoticed by the checks that use this
                          // listing.
                          if (!relative.starts_with("database/schema/")) {
                            return std::string("pack schema files belong in database/schema");
                          }
                          if (is_schema_source_path(pack_folder, full)) out.push_back(relative);
                          return std::nullopt;
                        });
  if (refused) return std::unexpected(std::move(*refused));
  // Directory order differs between systems; sorting fixes which file's refusal is reported first
  // and the order of the files in the result.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return detail::path_order_less(a, b); });
  return out;
}

// A module without the kernel folder yields an empty set, and the pack check then finds no
// collision except with the name it reserves itself.
std::expected<KernelObjects, std::string> collect_kernel_objects(const stdfs::path& module_root) {
  const auto kernel = module_root / "system/database/schema";
  std::error_code ec;
  KernelObjects out;
  if (!stdfs::is_directory(kernel, ec)) return out;
  std::vector<std::pair<std::string, stdfs::path>> files;
  // The kernel folder is the module's, so a `.git` there is not a pack's
  // concern: only links are refused.
  std::vector<std::pair<stdfs::path, std::string>> pending{{kernel, ""}};
  while (!pending.empty()) {
    // The entry is moved out before the pop destroys it, and before the pushes below can
    // reallocate the vector.
    auto [dir, rel] = std::move(pending.back());
    pending.pop_back();
    stdfs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(detail::io_text(ec));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      const auto name = detail::path_text(it->path().filename());
      const auto relative = rel.empty() ? name : rel + "/" + name;
      // symlink_status looks at the link itself. Following it would report the target's type, and
      // the refusal below would never fire.
      const auto status = stdfs::symlink_status(it->path(), ec);
      if (ec) return std::unexpected(detail::io_text(ec));
      if (stdfs::is_symlink(status)) return std::unexpected(std::string(detail::kPackSymlinkText));
      if (stdfs::is_directory(status)) {
        pending.emplace_back(it->path(), relative);
      } else if (detail::file_extension(it->path().filename().string()) == "surql") {
        files.emplace_back(relative, it->path());
      }
    }
    // A failed increment can also end the loop, so the error is read here; otherwise a partly read
    // folder would pass as complete and kernel objects would be missing from the set.
    if (ec) return std::unexpected(detail::io_text(ec));
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return detail::path_order_less(a.first, b.first); });
  for (const auto& [relative, full] : files) {
    if (detail::has_escaping_segment(relative))
      return std::unexpected(std::string("a module schema path escaped its folder"));
    // The slash keeps the match to whole segments: "900_extension/a.surql" is left out, while
    // "900_extension_more/a.surql" still counts as kernel schema.
    if (relative == kExtensionArea || relative.starts_with(std::string(kExtensionArea) + "/")) continue;
    auto text = detail::read_whole_file(full);
    if (!text) return std::unexpected(std::move(text.error()));
    for (auto& head : schema_guard::parse_ddl_heads(*text)) {
      // Heads that could not be parsed are passed over here, whereas the pack check refuses them.
      if (!head.parsed || head.verb != schema_guard::DdlVerb::kDefine) continue;
      out.insert(KernelObject{std::move(head.kind), std::move(head.name), std::move(head.table)});
    }
  }
  return out;
}

std::expected<PackSchema, std::string> check_pack_schema(const stdfs::path& pack_folder, std::string_view bound_prefix,
                                                         const KernelObjects& kernel) {
  auto listed = list_pack_schema_files(pack_folder);
  if (!listed) return std::unexpected(std::move(listed.error()));
  PackSchema out;
  for (const auto& relative : *listed) {
    auto text = detail::read_whole_file(pack_folder / relative);
    if (!text) return std::unexpected(std::move(text.error()));
    // Comes ahead of the lexing steps, so they are handed valid UTF-8 only.
    if (!text::is_valid_utf8(*text)) return std::unexpected(std::string(detail::kNotUtf8Text));
    if (auto refused = define_only_refusal(*text)) return std::unexpected(std::move(*refused));
    if (!schema_guard::find_uncommented_defines(*text).empty()) {
      return std::unexpected(std::string("every pack DEFINE needs a COMMENT"));
    }
    for (auto& head : schema_guard::parse_ddl_heads(*text)) {
      if (!head.parsed) {
        return std::unexpected(std::string("a pack schema statement could not be classified, so it is refused"));
      }
      if (head.verb != schema_guard::DdlVerb::kDefine) return std::unexpected(std::string(kDefineOnlyText));
      // The triple must match in full, table included: a field with the same name on a different
      // table is no collision. "pack_install" is refused as a name for any kind, whether or not
      // the kernel set holds it.
      if (head.name == "pack_install" || kernel.contains(KernelObject{head.kind, head.name, head.table})) {
        return std::unexpected(std::string(kKernelText));
      }
      if (head.table && *head.table == "pack_install") {
        return std::unexpected(std::string("a pack cannot define objects on pack_install"));
      }
      // Has to run before the push below, which moves the kind, name and table out of the head.
      if (auto refused = kind_refusal(head, bound_prefix)) return std::unexpected(std::move(*refused));
      out.objects.push_back(SchemaObject{std::move(head.kind), std::move(head.name), std::move(head.table)});
    }
    constexpr std::string_view kSchemaFolder = "database/schema/";
    if (!relative.starts_with(kSchemaFolder) || detail::has_escaping_segment(relative.substr(kSchemaFolder.size()))) {
      return std::unexpected(std::string("a pack schema path escaped database/schema"));
    }
    // Paths are stored without the folder: "database/schema/010/a.surql" becomes "010/a.surql".
    out.files.push_back(PackSchemaFile{relative.substr(kSchemaFolder.size()), std::move(*text)});
  }
  std::stable_sort(out.objects.begin(), out.objects.end(), schema_object_less);
  return out;
}

// `files` only decides whether to scan; the scan itself is given the folder, not these texts.
// Returning early also avoids scanning a schema folder that a pack without schema files may not
// have.
std::expected<void, std::string> scan_pack_schema_secrets(const stdfs::path& pack_folder,
                                                          const std::vector<PackSchemaFile>& files) {
  if (files.empty()) return {};
  auto findings = schema_guard::scan_secret_literals(pack_folder / "database/schema");
  if (!findings) return std::unexpected(std::move(findings.error().message));
  if (!findings->empty()) return std::unexpected(std::string("a pack schema file contains a secret-shaped literal"));
  return {};
}

std::expected<void, std::string> check_host_table_fields(std::string_view bound_prefix,
                                                         const std::vector<PackSchemaFile>& files) {
  for (const auto& file : files) {
    auto candidates = schema_source::stranding_candidate_names(file.text);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    for (const auto& c : *candidates) {
      // Candidates on the pack's own tables are passed over. With the prefix acme, one on
      // "acme__order" is ignored and one on "invoice" is refused.
      if (!is_prefixed_schema_name(bound_prefix, c.table)) {
        return std::unexpected(
            fmt::format("field {} on host table {} must admit NONE or carry VALUE", c.field, c.table));
      }
    }
  }
  return {};
}

// A name that passes holds only lowercase letters, digits and underscores, so no space, quote or
// semicolon can get into a removal statement through it. The limit is 200 bytes, against 64 for a
// host table's name.
std::expected<void, std::string> pack_removal_names_error(std::string_view name) {
  if (is_ascii_lower_ident(name, 200)) return {};
  return std::unexpected(std::string("a pack removal only emits lowercase schema names"));
}

}  // namespace kavro::pack
