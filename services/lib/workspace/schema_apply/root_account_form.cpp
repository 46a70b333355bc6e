/*
 * Splices the registry's account definitions into the kernel's schema sources as text.
 * lay_root_account_form looks up each definition of a kernel file by identity among those of the
 * registry text, swaps in the registry's statement where the two differ, and finally appends the
 * definitions that no kernel file made. definition_form supplies the comparison, so a difference
 * in layout alone leaves a file untouched. The parsed registry text is the only shared state.
 */
#include "schema_apply/root_account_form.hpp"

#include <set>
#include <vector>

#include "kernel/kernel_schema.hpp"
#include "schema_apply/detail/located_definitions.hpp"
#include "schema_guard/ddl_head.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "text/ascii.hpp"

namespace kavro::schema_apply {
namespace {

constexpr std::string_view kSchemaPrefix = "database/schema/";
// The registry account text, as the registry texts number it.
constexpr std::size_t kRegistryAccountSlot = 2;
constexpr std::string_view kRootNamespace = "root";

using schema_guard::DdlIdentity;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// White space runs outside quotes as one blank, comments gone, and the words
// between the kind and the name (OVERWRITE, IF NOT EXISTS) left out.
std::string definition_form(std::string_view statement) {
  const std::string text = schema_guard::strip_surql_comments_spaced(statement);
  std::string out;
  for (const auto& span : schema_guard::surql_spans(text)) {
    const std::string_view piece = std::string_view(text).substr(span.start, span.end - span.start);
    // Spans other than code are copied byte for byte, so 'a  b' and 'a b' stay different, while
    // the same two blanks in code shrink to one.
    if (span.kind != schema_guard::SpanKind::kCode) {
      out.append(piece);
      continue;
    }
    for (const char c : piece) {
      if (!is_white_space(c)) {
        out += c;
      } else if (!out.empty() && out.back() != ' ') {
        out += ' ';
      }
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // The verb and the kind, then the definition from its name on.
  const auto kind_end = out.find(' ', out.find(' ') + 1);
  // A text with fewer than two blanks has no name to look for and is returned as it stands. When
  // there is no blank at all, npos + 1 wraps to 0 and the second search fails as well.
  if (kind_end == std::string::npos) return out;
  // Only the verb and kind are lowered; from the name on, case still makes a difference.
  return text::ascii_lower(std::string_view(out).substr(0, kind_end + 1)) +
         std::string(detail::definition_after_head(out));
}

struct RegistryDefinition {
  DdlIdentity identity;
  std::string statement;  // comment-free, without its ';'
};

// Parsed on the first call and never changed afterwards, so the pointers registry_definition hands
// out stay valid for the rest of the process.
const std::vector<RegistryDefinition>& registry_definitions() {
  static const auto definitions = [] {
    std::vector<RegistryDefinition> out;
    for (auto& d : schema_guard::ddl_definitions_with_statements(kernel::KERNEL_REGISTRY_TEXTS[kRegistryAccountSlot])) {
      out.push_back({{std::move(d.kind), std::move(d.name), std::move(d.table)}, std::move(d.statement)});
    }
    return out;
  }();
  return definitions;
}

const RegistryDefinition* registry_definition(const DdlIdentity& identity) {
  for (const auto& d : registry_definitions()) {
    if (d.identity == identity) return &d;
  }
  return nullptr;
}

bool is_kernel_source(std::string_view key) {
  return key.starts_with(kSchemaPrefix) && kernel::is_kernel_schema_path(key.substr(kSchemaPrefix.size()));
}

}  // namespace

bool is_root_registry(const db::DbClient& client) { return client.ns == kRootNamespace; }

bool same_definition(std::string_view a, std::string_view b) { return definition_form(a) == definition_form(b); }

std::map<std::string, std::string> lay_root_account_form(const std::map<std::string, std::string>& sources) {
  std::map<std::string, std::string> laid;
  std::set<DdlIdentity> defined;
  for (const auto& [key, body] : sources) {
    if (!is_kernel_source(key)) continue;
    std::string out;
    // Offset in `body` up to which `out` is complete. With a replaced definition at 20 to 50 in a
    // text of 100, the loop appends 0 to 20 and the root statement, and the tail from 50 follows
    // after it. This relies on definitions arriving in source order.
    std::size_t copied = 0;
    for (const auto& at : detail::located_definitions(body)) {
      const auto identity = schema_guard::identity_of(at.head);
      // Recorded before the comparison, so a definition that is equal in both forms also counts as
      // present and is not appended again below.
      defined.insert(identity);
      const auto* root = registry_definition(identity);
      if (root == nullptr || same_definition(at.statement, root->statement)) continue;
      out.append(body, copied, at.start - copied);
      out.append(root->statement);
      copied = at.end;
    }
    // Still zero means that nothing was replaced, so the file is left out of the result.
    if (copied == 0) continue;
    out.append(body, copied);
    laid.emplace(key, std::move(out));
  }
  const auto host = sources.find(std::string(kRootAccountTableSource));
  if (host == sources.end()) return laid;
  std::string added;
  for (const auto& d : registry_definitions()) {
    if (defined.contains(d.identity)) continue;
    added += "\n" + d.statement + ";\n";
  }
  if (added.empty()) return laid;
  // If the host file was already spliced above, try_emplace keeps that text; otherwise it starts
  // from the source's own.
  std::string& host_text = laid.try_emplace(host->first, host->second).first->second;
  if (!host_text.empty() && host_text.back() != '\n') host_text += '\n';
  host_text += "\n-- The root registry's own account definitions the kernel form has no counterpart for.\n";
  host_text += added;
  return laid;
}

}  // namespace kavro::schema_apply
