/*
 * Gathers the engine's own entities into one set of (kind, name, scope) triples from two sources.
 * The carried kernel files and registry texts are scanned for DEFINE statement heads, and the JSON
 * contract held here is checked and its accesses, tables and fields added by name. Both routes
 * fill the same set, so an entity found by both stands in it once. validate_migration looks its
 * removal targets up there and refuses a match.
 */
#include "schema_apply/kernel_owned.hpp"

#include <string>

#include "invariant/assert.hpp"
#include "kernel/kernel_schema.hpp"
#include "schema_guard/ddl_head.hpp"
#include "schema_guard/kernel_contract.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace {

// compiled_kernel_contract takes only names and access scopes from this text; field types such as
// record<user> do not reach the set.
constexpr std::string_view kContract = R"({"format":"kavro.kernel-schema/v1",
"accesses":[{"name":"user","scope":"DATABASE"},
 {"name":"module_session","scope":"DATABASE","record_refresh":{"entry":"grant_only","grant_duration":"5m","token_duration":"5m","session_duration":"10m"}}],
"buckets":["repo"],
"tables":[
 {"name":"access_grant","fields":[{"name":"user","type":"record<user>"},{"name":"path_prefix","type":"string"},{"name":"access","type":"string"},{"name":"enabled","type":"bool"}]},
 {"name":"repo_node","fields":[{"name":"dir","type":"string"},{"name":"name","type":"string"},{"name":"file_type","type":"string"},{"name":"properties","type":"object"},{"name":"searchable_name","type":"string"},{"name":"body"},{"name":"content_sha256","type":"option<string>"},{"name":"embedding_body"}]},
 {"name":"repo_link","fields":[{"name":"in","type":"record<repo_node>"},{"name":"out","type":"record<repo_node>"},{"name":"ordinal","type":"int"}]},
 {"name":"user","fields":[{"name":"is_admin","type":"bool"},{"name":"enabled","type":"bool"},{"name":"root_subject","type":"option<string>"},{"name":"module_incarnation","type":"option<uuid>"},{"name":"must_reset_password","type":"bool"}]},
 {"name":"mcp_audit","fields":[{"name":"tool","type":"string"},{"name":"user","type":"record<user>"},{"name":"outcome","type":"string"},{"name":"inputs"},{"name":"outputs"}]}]})";

// Decoding is lossy, so bytes that are not UTF-8 do not end the scan. Heads that did not parse and
// verbs other than DEFINE add nothing.
void add_definitions(KernelOwnedSet& set, std::string_view text) {
  const std::string decoded = text::to_utf8_lossy(std::string(text));
  for (const auto& head : schema_guard::parse_ddl_heads(decoded)) {
    if (head.parsed && head.verb == schema_guard::DdlVerb::kDefine) set.emplace(head.kind, head.name, head.table);
  }
}

}  // namespace

std::string_view builtin_kernel_contract() { return kContract; }

KernelOwnedSet compiled_kernel_contract() {
  KernelOwnedSet set;
  for (const auto& file : kernel::KERNEL_SCHEMA_FILES) add_definitions(set, file.text);
  for (const auto text : kernel::KERNEL_REGISTRY_TEXTS) add_definitions(set, text);
  auto contract = schema_guard::check_kernel_contract(kContract);
  // The contract is built in; a build whose contract does not parse is broken.
  KAVRO_ASSERT(contract, "the built-in kernel contract parses");
  // The scope is part of the key: the first access becomes ("access", "user", "DATABASE"), which a
  // lookup without that scope does not match.
  for (const auto& access : contract->accesses) set.emplace("access", access.name, access.scope);
  for (const auto& table : contract->tables) {
    // A table has no scope, while a field is scoped by its table: ("table", "user", none) beside
    // ("field", "is_admin", "user").
    set.emplace("table", table.name, std::nullopt);
    for (const auto& field : table.fields) set.emplace("field", field.name, table.name);
  }
  return set;
}

}  // namespace kavro::schema_apply
