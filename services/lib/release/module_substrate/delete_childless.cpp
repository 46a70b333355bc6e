/*
 * Removes what a deleted child module left on disk and in the database, and turns the outcome into
 * a JSON receipt. The main coroutine runs the steps in a fixed order and hands one shared
 * `CleanupLines` to each; a failing step adds a line there and the next still runs. The parent's
 * listing comes first because its row may hold the key that later locates the child's repository.
 * That repository is removed only after an identity check, and by way of a rename to a hidden
 * sibling name, which a later run looks for and clears.
 */
#include "module_substrate/delete_childless.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/restore_missing.hpp"
#include "module_files/module_identity.hpp"
#include "registry/module_repository.hpp"
#include "text/ascii.hpp"

namespace kavro::module_substrate {
namespace {

namespace stdfs = std::filesystem;
using error::os_error_text;

// Follows links, so a link whose target is missing counts as nothing; any other stat failure does
// too.
bool something_at(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}
// Looks at the entry itself, so it also sees a dangling link that `something_at` misses.
bool entry_at(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Absence is recognised by the wording of the database error, in any letter case; a change in that
// wording would turn absent items into `remaining` lines.
bool reads_as_absent(const std::string& text) {
  const auto lower = text::ascii_lower(text);
  return lower.find("does not exist") != std::string::npos || lower.find("not found") != std::string::npos;
}

// `os_error` is used only on failure, so callers may pass a stale number after a success.
void record(bool removed, int os_error, std::string_view line, CleanupLines& lines) {
  if (removed) {
    lines.cleaned.emplace_back(line);
  } else {
    lines.remaining.push_back(fmt::format("{}:{}", line, os_error_text(os_error)));
  }
}

// The name depends on the child's id alone, so a later run finds a tree that an earlier one moved
// but did not finish removing.
std::string aside_name(const module::ModuleId& child) { return ".kavro-deleted-" + child.text(); }

// Fills `key` from the parent's row when the caller gave none. If the connection fails, `key`
// stays as it was.
boost::asio::awaitable<void> clear_parent_listing(const DeleteChildlessInput& input, std::optional<std::string>& key,
                                                  CleanupLines& lines) {
  const auto& child = input.child.text();
  auto parent_db = co_await db::module_system_connection(input.config, input.parent.text(), input.stage);
  if (!parent_db) {
    lines.remaining.push_back(fmt::format("parent_projection:connect:{}", input.parent.text()));
    co_return;
  }
  // Has to come before the delete, which destroys the row holding the key. A failed read adds no
  // line, and the delete is still tried.
  if (!key) {
    auto row = co_await db::query_statement(
        db::QueryBindings(*parent_db, "RETURN (SELECT key FROM ONLY type::record('module', $child));")
            .bind("child", child));
    if (row && row->is_object()) {
      const auto* k = row->find("key");
      if (k != nullptr && k->is_string() && !k->as_string().empty()) key = k->as_string();
    }
  }
  // RETURN BEFORE hands back the deleted row, which is how a real deletion is told from one that
  // matched nothing.
  auto deleted = co_await db::query_statement(
      db::QueryBindings(*parent_db, "DELETE type::record('module', $child) RETURN BEFORE;").bind("child", child));
  if (!deleted) {
    const auto text = deleted.error().text();
    if (!reads_as_absent(text)) lines.remaining.push_back(fmt::format("parent_projection:module:{}:{}", child, text));
    co_return;
  }
  // A deletion of nothing answers null or an empty list, depending on how
  // the client decodes it; only a row that was there counts as cleaned.
  const bool nothing = deleted->is_null() || (deleted->is_array() && deleted->items().empty());
  if (!nothing) lines.cleaned.push_back(fmt::format("parent_projection:module:{}", child));
}

// Tries the IF EXISTS form, then the plain one, and reports a failure only when both fail. An
// absence message in either error then counts as cleaned, with ":absent" added to the line.
boost::asio::awaitable<void> remove_namespace(const DeleteChildlessInput& input, CleanupLines& lines) {
  const auto& child = input.child.text();
  // The name becomes part of the statement text instead of a bound value, so it must be escaped as
  // an identifier.
  const auto name = db::escape_backtick_ident(child);
  auto first = co_await db::query_statements(
      db::QueryBindings(input.system, fmt::format("REMOVE NAMESPACE IF EXISTS {};", name)));
  if (first) {
    lines.cleaned.push_back(fmt::format("namespace:{}", child));
    co_return;
  }
  auto second =
      co_await db::query_statements(db::QueryBindings(input.system, fmt::format("REMOVE NAMESPACE {};", name)));
  if (second) {
    lines.cleaned.push_back(fmt::format("namespace:{}", child));
    co_return;
  }
  const auto joined = fmt::format("{}; {}", first.error().text(), second.error().text());
  if (reads_as_absent(joined)) {
    lines.cleaned.push_back(fmt::format("namespace:{}:absent", child));
  } else {
    lines.remaining.push_back(fmt::format("namespace:{}:{}", child, joined));
  }
}

}  // namespace

void remove_file_recorded(const stdfs::path& path, std::string_view line, CleanupLines& lines) {
  if (!something_at(path)) return;
  const bool removed = ::unlink(path.c_str()) == 0;
  // errno has to be read directly after unlink, before another call can change it.
  record(removed, errno, line, lines);
}

// A failure can leave part of the tree in place; the line then goes to `remaining`.
void remove_tree_recorded(const stdfs::path& path, std::string_view line, CleanupLines& lines) {
  if (!something_at(path)) return;
  std::error_code ec;
  stdfs::remove_all(path, ec);  // a link is removed itself, not followed
  record(!ec, ec.value(), line, lines);
}

// Works on the path text alone, without touching the disk. With module folder /m,
// /m/system/modules/a gives "system/modules/a", while /x/a would start with ".." and gives just
// "a".
std::string module_path_text(const stdfs::path& path, const stdfs::path& module_dir) {
  const auto relative = path.lexically_normal().lexically_relative(module_dir.lexically_normal());
  if (!relative.empty() && *relative.begin() != "..") return relative.string();
  return path.filename().string();
}

void retire_child_repository(const stdfs::path& directory, const stdfs::path& module_dir, const module::ModuleId& child,
                             std::string_view incarnation, bool adopt_unmarked, CleanupLines& lines) {
  if (!something_at(directory)) return;
  const auto shown = [&](const stdfs::path& path) { return module_path_text(path, module_dir); };
  // A filesystem root has no parent to hold the renamed directory, so it is refused before any
  // identity check.
  if (!directory.has_relative_path() || directory.parent_path() == directory) {
    lines.remaining.push_back(fmt::format("repo:parent_missing:{}", shown(directory)));
    return;
  }
  const auto identity = module_files::check_module_identity(directory, child.text(), incarnation);
  switch (identity.kind) {
    case module_files::IdentityCheck::Kind::kMatches:
      break;
    // The directory belongs to another module or incarnation, so it is left alone and no line is
    // added.
    case module_files::IdentityCheck::Kind::kDiffers:
      return;
    case module_files::IdentityCheck::Kind::kUnusable:
      lines.remaining.push_back(fmt::format("repo:{}:{}", identity.code, shown(directory)));
      return;
    case module_files::IdentityCheck::Kind::kNoIdentity:
      if (!adopt_unmarked) {
        lines.remaining.push_back(fmt::format("repo:ownership_unproven:{}", shown(directory)));
        return;
      }
      // The stamp comes before the move, so when it fails the directory is still at its own path.
      if (auto marked = module_files::write_module_identity(directory, child.text(), incarnation); !marked) {
        lines.remaining.push_back(fmt::format("repo:marker:{}:{}", shown(directory), marked.error().text()));
        return;
      }
      break;
  }
  // The tree never lies half-removed at the module's own path.
  const auto aside = directory.parent_path() / aside_name(child);
  // A rename cannot replace a directory that has content, so an older aside goes first. The second
  // check catches both a failed removal and a dangling link, which `remove_tree_recorded` passes
  // over without a line.
  if (entry_at(aside)) {
    remove_tree_recorded(aside, fmt::format("repo_aside:{}", shown(aside)), lines);
    if (entry_at(aside)) {
      lines.remaining.push_back(fmt::format("repo:aside_blocked:{}", shown(aside)));
      return;
    }
  }
  // Both names share one parent, so the module's path is freed in a single step; a failed removal
  // afterwards leaves its remains only under the aside name.
  if (std::rename(directory.c_str(), aside.c_str()) != 0) {
    lines.remaining.push_back(fmt::format("repo:{}:{}", shown(directory), os_error_text(errno)));
    return;
  }
  remove_tree_recorded(aside, fmt::format("repo:{}", shown(aside)), lines);
}

// `input` is taken by value and so lives as long as the coroutine; `lines` is a reference the
// caller must keep alive until it finishes.
boost::asio::awaitable<void> delete_childless_module(DeleteChildlessInput input, CleanupLines& lines) {
  const auto& child = input.child.text();
  std::optional<std::string> key = input.key;
  // The root parent skips this step, so for its children the key can come only from `input`.
  if (input.parent.text() != "root") co_await clear_parent_listing(input, key, lines);

  auto parent_dir = co_await registry::module_repository_path(input.system, input.module_root, input.parent);
  if (!parent_dir) {
    lines.remaining.push_back(fmt::format("repo_aside:{}", parent_dir.error().text()));
  } else {
    // Clears the remains of an earlier run by name, which needs no key and so works even when the
    // child's directory can no longer be located.
    const auto aside = *parent_dir / "system/modules" / aside_name(input.child);
    remove_tree_recorded(aside, fmt::format("repo_aside:{}", module_path_text(aside, *parent_dir)), lines);
  }

  // The repository path is derived from the key, so without one this step is skipped.
  if (key) {
    auto directory = co_await registry::child_repository_path(input.system, input.module_root, input.parent, *key);
    if (!directory) {
      lines.remaining.push_back(fmt::format("repo_path:{}", directory.error().text()));
    } else {
      // The parent's folder holds it; should the parent's path not be read,
      // the folder that lists the children's.
      const auto module_dir = parent_dir ? *parent_dir : directory->parent_path();
      retire_child_repository(*directory, module_dir, input.child, input.incarnation, input.adopt_unmarked, lines);
    }
  }

  if (input.web_app_builds_root) {
    // An empty incarnation would make the path below name the folder holding all of the child's
    // builds, so nothing is removed without one.
    if (input.incarnation.empty()) {
      lines.remaining.push_back(fmt::format("web_app:{}:incarnation_unproven", child));
    } else {
      const auto builds = *input.web_app_builds_root / child;
      remove_tree_recorded(builds / input.incarnation, fmt::format("web_app:{}:{}", child, input.incarnation), lines);
      std::error_code ec;
      // The child's folder goes only once it is empty, so builds of other incarnations keep it.
      // This is a tidy-up whose failure adds no line.
      if (stdfs::is_directory(builds, ec) && stdfs::is_empty(builds, ec) && !ec) stdfs::remove(builds, ec);
    }
  }

  // The refresh record lies beside the generations root: for /data/gens and child abc it is
  // /data/child-trees/abc.json. A root without a separate parent has no such place.
  if (input.generations_root.has_parent_path() && input.generations_root.parent_path() != input.generations_root) {
    remove_file_recorded(input.generations_root.parent_path() / "child-trees" / (child + ".json"),
                         fmt::format("refresh:{}", child), lines);
  }
  remove_tree_recorded(input.generations_root / child, fmt::format("generation:{}", child), lines);
  co_await remove_namespace(input, lines);
}

// A missing key or name is written as null, not left out. `status` is copied as the caller set it
// and is not derived from the lines.
json::Value delete_childless_receipt_json(const DeleteChildlessReceipt& receipt) {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? json::Value::string(*v) : json::Value(); };
  auto strings = [](const std::vector<std::string>& list) {
    std::vector<json::Value> items;
    for (const auto& s : list) items.push_back(json::Value::string(s));
    return json::Value::array(std::move(items));
  };
  // Members in ascending key order, the order the receipt is written in.
  return json::Value::object({{"child", json::Value::string(receipt.child), {}},
                              {"cleaned", strings(receipt.lines.cleaned), {}},
                              {"key", text_or_null(receipt.key), {}},
                              {"module", json::Value::string(receipt.module), {}},
                              {"name", text_or_null(receipt.name), {}},
                              {"recovery", json::Value::string(std::string(kDeleteRecovery)), {}},
                              {"remaining", strings(receipt.lines.remaining), {}},
                              {"status", json::Value::string(receipt.status), {}}});
}

}  // namespace kavro::module_substrate
