/*
 * Creates the first module rows of an empty registry and proves that the stored rows equal the
 * selected tree. Placement inputs are checked for matching names and separate directories, and
 * build_initial_tree puts the root first and the children in id order, a layout that the bind
 * names and the create text both depend on. stage_initial_registry reads first and returns a
 * registry that already matches; otherwise it commits the root, then the children, and reads
 * again. The same verification judges both reads, so rows written by a competing placement count
 * like its own.
 */
#include "deployment/initial_registry.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "deployment/manifest_error.hpp"
#include "deployment/value_rules.hpp"
#include "registry/detail/picked_fields.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::deployment {

// The rows are wrapped in one object because decode_rows looks for a single modules member; an
// empty table then shows as an empty list.
const std::string_view kInitialRegistryQuery =
    "RETURN { modules: (SELECT id, incarnation, parent, parent_incarnation, enabled, initial_release "
    "FROM module ORDER BY id) };";

namespace {

namespace stdfs = std::filesystem;
using error::LibError;
using module::ModuleRef;

constexpr std::string_view kRoot = "root";

using error::db_failure;

LibError json_error(std::string message) { return LibError(error::JsonError{std::move(message), {}, {}}); }

// Rows and tree entries are matched by this text. The incarnation is left out because tree entries
// carry none.
std::string record_key(const ModuleRef& ref) { return ref.module.text(); }

// The target's parent in resolved form, joined with the target's own name.
std::expected<stdfs::path, LibError> physical_root(const stdfs::path& target) {
  const auto name = target.filename();
  if (!target.has_relative_path()) return db_failure("initial physical root lacks a parent");
  // A trailing solidus leaves an empty filename, so "/srv/a/" is refused just as a final "." or
  // ".." is.
  if (name.empty() || name == "." || name == "..") return db_failure("initial physical root lacks a name");
  std::error_code ec;
  // canonical() fails on a path that does not exist, so only the parent is resolved and the target
  // itself may still be absent. If /data/link points to /srv, the target /data/link/root becomes
  // /srv/root.
  auto parent = stdfs::canonical(target.parent_path(), ec);
  if (ec) return std::unexpected(LibError(error::IoError::from_errno(ec.value())));
  return parent / name;
}

// Either is the other or lies below it, compared by whole components.
bool overlaps(const stdfs::path& a, const stdfs::path& b) {
  // The walk ends when either path runs out, which makes the shorter one a prefix of the other. So
  // /srv/a overlaps /srv/a/b and itself, but not /srv/ab, whose second name differs.
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (*ia != *ib) return false;
  }
  return true;
}

struct RowFields {
  std::string id;
  std::string incarnation;
  std::optional<std::string> parent;
  std::optional<std::string> parent_incarnation;
  bool enabled = false;
  std::string initial_release;
};

// Errors are bare text: verify_initial_registry wraps them as a JSON error, while
// holds_only_the_staged_root takes any of them as a plain no.
std::expected<std::vector<RowFields>, std::string> decode_rows(const json::Value& value) {
  using registry::detail::pick_fields;
  auto top = pick_fields(value, "struct InitialTreeRows", {{"modules"}}, /*array_form=*/true);
  if (!top) return std::unexpected(top.error());
  const json::Value& list = *(*top)[0];
  if (!list.is_array()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::kind_name(list.kind())));
  }
  std::vector<RowFields> out;
  for (const auto& row : list.items()) {
    // The picked fields come back in the order of this list, which the indexes 0 to 5 below rely
    // on. The two parent fields may be absent, as they are on the root row; the others are
    // required.
    auto f = pick_fields(
        row, "struct InitialRegistryRow",
        {{"id"}, {"incarnation"}, {"parent", false}, {"parent_incarnation", false}, {"enabled"}, {"initial_release"}});
    if (!f) return std::unexpected(f.error());
    RowFields r;
    auto id = registry::detail::string_field((*f)[0]);
    if (!id) return std::unexpected(id.error());
    auto incarnation = registry::detail::string_field((*f)[1]);
    if (!incarnation) return std::unexpected(incarnation.error());
    auto parent = registry::detail::optional_string_field((*f)[2]);
    if (!parent) return std::unexpected(parent.error());
    auto parent_incarnation = registry::detail::optional_string_field((*f)[3]);
    if (!parent_incarnation) return std::unexpected(parent_incarnation.error());
    auto enabled = registry::detail::bool_field((*f)[4]);
    if (!enabled) return std::unexpected(enabled.error());
    auto release = registry::detail::string_field((*f)[5]);
    if (!release) return std::unexpected(release.error());
    out.push_back(RowFields{std::move(*id), std::move(*incarnation), std::move(*parent), std::move(*parent_incarnation),
                            *enabled, std::move(*release)});
  }
  return out;
}

}  // namespace

bool same_rows_ignoring_enabled(const StagedRegistry& a, const StagedRegistry& b) {
  // The sizes must be compared first: std::equal gets no end for the second range and would read
  // past it if that one were shorter.
  if (a.root != b.root || a.rows.size() != b.rows.size()) return false;
  return std::equal(a.rows.begin(), a.rows.end(), b.rows.begin(), [](const auto& x, const auto& y) {
    return x.first == y.first && x.second.module == y.second.module && x.second.parent == y.second.parent &&
           x.second.initial_release == y.second.initial_release;
  });
}

InitialTreeModule tree_module_of(const InitialModulePlacement& placement) {
  return InitialTreeModule{placement.module_id, placement.selected_release, placement.dependencies,
                           placement.parent_id};
}

// Stops at the first placement that fails, with the root checked before the children. Nothing is
// created, but the parent directory of each target must already exist to be resolved.
std::expected<void, LibError> check_initial_placements(const InitialModulePlacement& root,
                                                       const std::vector<InitialModulePlacement>& children) {
  if (root.module_id != kRoot || root.parent_id) return db_failure("initial placement requires module:root");
  std::vector<stdfs::path> seen;
  auto check = [&](const InitialModulePlacement& p) -> std::expected<void, LibError> {
    // The module id arrives from three sources and the release from two; all must agree before the
    // path is looked at.
    if (p.target_module_id != p.module_id || p.release_module_id != p.module_id ||
        p.target_release != p.selected_release || p.target.empty() || !p.target.string().starts_with('/')) {
      return db_failure(
          fmt::format("initial placement input for `{}` has a mismatched target or release", p.module_id));
    }
    auto physical = physical_root(p.target);
    if (!physical) return std::unexpected(std::move(physical.error()));
    // Each root is compared with those accepted before it, which covers every pair once: three
    // placements take 0, 1 and 2 comparisons. The resolved forms are used, so two spellings of one
    // directory through a link still collide.
    for (const auto& other : seen) {
      if (overlaps(*physical, other)) return db_failure("initial physical roots must be distinct and nonoverlapping");
    }
    seen.push_back(std::move(*physical));
    return {};
  };
  if (auto ok = check(root); !ok) return ok;
  for (const auto& child : children) {
    if (auto ok = check(child); !ok) return ok;
  }
  return {};
}

std::expected<std::vector<InitialTreeModule>, LibError> build_initial_tree(
    const InitialTreeModule& root, const std::vector<InitialTreeModule>& children) {
  if (root.id != kRoot || root.parent) return db_failure("initial tree requires module:root");
  std::vector<InitialTreeModule> sorted = children;
  // Sorting makes the tree independent of the order given: children c and a yield root, a, c.
  // Those positions become the numbers in the bind names.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<InitialTreeModule> tree{root};
  std::set<std::string> ids{root.id};
  for (auto& child : sorted) {
    // A child without a parent compares unequal to the root's id and is refused too. The set
    // starts with the root's id, so a child reusing that name fails the insert like any duplicate.
    if (child.parent != root.id || !ids.insert(child.id).second) {
      return db_failure("initial tree children must be unique direct children of module:root");
    }
    tree.push_back(std::move(child));
  }
  std::map<std::string, const InitialTreeModule*> by_id;
  // The map holds pointers into the vector, so it can only be built after the last push_back; a
  // later one could move the elements and leave the pointers dangling.
  for (const auto& m : tree) by_id.emplace(m.id, &m);
  for (const auto& m : tree) {
    // A dependency may point at the root or at a child, whatever their order in the tree, but it
    // must name the very release selected for that module.
    for (const auto& [dep, release] : m.dependencies) {
      const auto found = by_id.find(dep);
      if (found == by_id.end())
        return db_failure(fmt::format("initial dependency `{}` is outside the selected tree", dep));
      if (found->second->release != release) {
        return db_failure(fmt::format("initial dependency `{}` does not name its selected release", dep));
      }
    }
  }
  return tree;
}

std::expected<std::optional<StagedRegistry>, LibError> verify_initial_registry(
    const json::Value& value, const std::vector<InitialTreeModule>& tree) {
  auto rows = decode_rows(value);
  if (!rows) return std::unexpected(json_error(std::move(rows.error())));
  // An empty registry is not an error: the empty optional tells the caller that rows may still be
  // created, while a registry with differing rows fails.
  if (rows->empty()) return std::nullopt;
  // Only the count is compared here; the loop settles which modules are present. A tree of three
  // with just its root stored fails at this point, which is why staging tests for that case before
  // it verifies.
  if (rows->size() != tree.size()) return db_failure("root registry does not exactly equal the selected initial tree");
  std::map<std::string, const InitialTreeModule*> selected;
  for (const auto& m : tree) selected.emplace(m.id, &m);

  StagedRegistry out;
  std::optional<bool> enabled;
  for (const auto& row : *rows) {
    auto module = registry::parse_module_record_ref(row.id, row.incarnation, "initial module");
    if (!module) return std::unexpected(std::move(module.error()));
    const auto found = selected.find(record_key(*module));
    if (found == selected.end()) {
      return db_failure(fmt::format("root registry contains unselected initial module `{}`", module->text()));
    }
    // A parent reference needs both id and incarnation, so half of one is refused here and the
    // parse below can read both once the id is present.
    if (row.parent.has_value() != row.parent_incarnation.has_value()) {
      return db_failure(fmt::format("initial module `{}` has incomplete parent identity", module->text()));
    }
    std::optional<ModuleRef> parent;
    if (row.parent) {
      auto p = registry::parse_module_record_ref(*row.parent, *row.parent_incarnation, "initial module parent");
      if (!p) return std::unexpected(std::move(p.error()));
      parent = std::move(*p);
    }
    // Checked before the comparison so that malformed stored text is reported as an invalid
    // release id and not as a mere difference.
    if (!is_digest_text(row.initial_release)) {
      return db_failure(ManifestError{ManifestErrc::kInvalidReleaseId, {}}.text());
    }
    // Both sides are optional, and two empty ones compare equal, so the root row must have no
    // parent and a child's must match its tree entry.
    const std::optional<std::string> parent_key = parent ? std::optional(record_key(*parent)) : std::nullopt;
    if (row.initial_release != found->second->release || parent_key != found->second->parent) {
      return db_failure(fmt::format("initial module `{}` differs from the selected storage facts", module->text()));
    }
    // Comparing with the row before is enough, since the first difference ends the loop: true,
    // true, false fails at the third row. Whether the common value is true or false does not
    // matter here.
    if (enabled && *enabled != row.enabled) {
      return db_failure("initial registry has a forbidden mixed enabled state");
    }
    enabled = row.enabled;
    auto key = record_key(*module);
    out.rows.insert_or_assign(std::move(key),
                              StagedRow{std::move(*module), std::move(parent), row.initial_release, row.enabled});
  }
  const auto root = out.rows.find(std::string(kRoot));
  if (root == out.rows.end()) return db_failure("initial registry is missing module:root");
  // A second pass is needed because the root may come after its children in the answer. The first
  // pass matched parents by id text only; here the whole parent reference must equal the root's
  // own.
  for (const auto& [key, row] : out.rows) {
    const bool is_root = row.module == root->second.module && !row.parent;
    const bool is_child = row.parent && *row.parent == root->second.module;
    if (!is_root && !is_child) return db_failure("initial registry is not one exact root with direct children");
  }
  out.root = std::string(kRoot);
  // The empty case returned early, so at least one row has set the value by now and the fallback
  // does not come into play.
  out.enabled = enabled.value_or(false);
  return out;
}

namespace {

boost::asio::awaitable<std::expected<json::Value, LibError>> read_registry_answer(const db::DbClient& system) {
  auto answer = co_await db::query_statement(db::QueryBindings(system, std::string(kInitialRegistryQuery)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

// Only the disabled root row of this tree: a staging that stopped between
// its two transactions.
bool holds_only_the_staged_root(const json::Value& value, const std::vector<InitialTreeModule>& tree) {
  auto rows = decode_rows(value);
  // In a tree of one module the root row alone is already the complete registry, so that case is
  // left to the ordinary verification.
  if (!rows || rows->size() != 1 || tree.size() < 2) return false;
  const auto& row = rows->front();
  auto module = registry::parse_module_record_ref(row.id, row.incarnation, "initial module");
  // tree.front() is the root by the order build_initial_tree gives. An enabled root, or one with
  // another release, is not taken as resumable.
  return module && module->module.text() == kRoot && !row.parent && !row.parent_incarnation && !row.enabled &&
         row.initial_release == tree.front().release;
}

// The names must stay in step with initial_registry_create_text, where the number is the place in
// the tree: 0 for the root, 2 for the second child. The root has no parent, so no
// initial_module_0_parent is bound. Ids and releases travel as bound values and do not become part
// of the query text.
db::QueryBindings bind_tree(db::QueryBindings query, const std::vector<InitialTreeModule>& tree) {
  for (std::size_t n = 0; n < tree.size(); ++n) {
    query.bind(fmt::format("initial_module_{}_id", n), tree[n].id);
    query.bind(fmt::format("initial_module_{}_release", n), tree[n].release);
    if (tree[n].parent) query.bind(fmt::format("initial_module_{}_parent", n), *tree[n].parent);
  }
  return query;
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<StagedRegistry>, LibError>> read_initial_registry(
    const db::DbClient& system, const std::vector<InitialTreeModule>& tree) {
  auto answer = co_await read_registry_answer(system);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return verify_initial_registry(*answer, tree);
}

// Builds one of the two staging transactions: the root row alone, or with children set the rows
// from index 1 on. Each repeats inside the transaction the state the caller read earlier, so rows
// that appeared in between lead to a THROW, which cancels the whole transaction.
std::string initial_registry_create_text(const std::vector<InitialTreeModule>& tree, bool children) {
  std::string text = "BEGIN TRANSACTION;\nLET $existing_modules = (SELECT VALUE id FROM module);\n";
  if (!children) {
    text += "IF array::len($existing_modules) > 0 { THROW \"initial registry is no longer empty\"; };\n";
    text +=
        "CREATE ONLY type::record('module', $initial_module_0_id) CONTENT { enabled: false, "
        "initial_release: $initial_module_0_release };\n";
  } else {
    // The children may only follow onto exactly the row the first step leaves: a single module,
    // which is this root, still disabled and with the selected release.
    text +=
        "LET $staged_root = (SELECT enabled, initial_release FROM type::record('module', $initial_module_0_id))[0];\n"
        "IF array::len($existing_modules) != 1 OR $staged_root = NONE OR $staged_root.enabled != false "
        "OR $staged_root.initial_release != $initial_module_0_release "
        "{ THROW \"initial registry is no longer empty\"; };\n";
    for (std::size_t n = 1; n < tree.size(); ++n) {
      // This text goes through fmt, so literal braces are doubled here, unlike in the plain
      // strings above. For n = 2 the names become $initial_module_2_id, $initial_module_2_parent
      // and $initial_module_2_release.
      text += fmt::format(
          "CREATE ONLY type::record('module', $initial_module_{0}_id) CONTENT {{ "
          "parent: type::record('module', $initial_module_{0}_parent), enabled: false, "
          "initial_release: $initial_module_{0}_release }};\n",
          n);
    }
  }
  text += "COMMIT TRANSACTION;\n";
  return text;
}

boost::asio::awaitable<std::expected<StagedRegistry, LibError>> stage_initial_registry(
    const db::DbClient& system, const std::vector<InitialTreeModule>& tree) {
  // Tested before the first read, so such a client is refused even when the registry is already
  // staged.
  if (system.bearer_only()) co_return db_failure("initial registry staging requires the root system credential");
  auto answer = co_await read_registry_answer(system);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Must come before the verification, which would reject a lone root for its row count and so
  // block a staging that was interrupted from being resumed.
  bool root_staged = holds_only_the_staged_root(*answer, tree);
  if (!root_staged) {
    auto first = verify_initial_registry(*answer, tree);
    if (!first) co_return std::unexpected(std::move(first.error()));
    // A complete matching registry is returned as it stands, enabled or not, which makes a
    // repeated staging write nothing.
    if (*first) co_return std::move(**first);
  }

  // The schema's parent check does not see rows written earlier in the same
  // transaction, so the root is committed first and its children after it.
  std::expected<std::vector<db::QueryStatementResult>, LibError> created;
  if (!root_staged) {
    auto root_query = bind_tree(db::QueryBindings(system, initial_registry_create_text(tree, false)), tree);
    created = co_await db::query_statements(std::move(root_query));
    // Children follow only if the root's query succeeded and there are any; for a tree of one the
    // second transaction would create nothing.
    root_staged = created.has_value() && tree.size() > 1;
  }
  // Reached either straight after the root's commit or when an earlier run left only the root; in
  // both cases the guard in the query text checks that state again.
  if (root_staged) {
    auto children_query = bind_tree(db::QueryBindings(system, initial_registry_create_text(tree, true)), tree);
    created = co_await db::query_statements(std::move(children_query));
  }
  // Another placement may have created the same registry first: the read decides.
  auto second = co_await read_initial_registry(system, tree);
  if (!second) co_return std::unexpected(std::move(second.error()));
  if (*second) co_return std::move(**second);
  // Reached only when the registry is still empty. A failed create then explains why, and without
  // one the refusal below reports that nothing was stored.
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return db_failure("initial registry create committed no rows");
}

}  // namespace kavro::deployment
