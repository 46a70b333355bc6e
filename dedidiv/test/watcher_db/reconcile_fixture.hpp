/*
 * Tests write files under the module's folder, run a pass with `reconcile`, then query the
 * database as root to see what landed. The readers cache nothing, so a result taken before a pass
 * can be compared with one taken after it. A pass that fails returns its error to the test, while
 * a failed admission throws.
 */
#pragma once
// A module on the database front with its files on disk, reconciled as the
// watcher does, and read back: rows, links, edges and the acknowledged tree.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "module_repo/reconcile_module_repo.hpp"
#include "run_awaitable.hpp"
#include "session/service_admission.hpp"
#include "watcher_world.hpp"

namespace kavro::module_repo {

namespace stdfs = std::filesystem;
using test::expect_ok;
using test::root_sql;
using test::run;

// The stream is a temporary, closed when its statement ends, so the bytes are out before a pass
// looks for them. Binary mode keeps line endings as given.
inline void write(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Fixture {
  std::unique_ptr<test::WatcherWorld> world;
  stdfs::path files;  // the module's repository

  // `files` is built from `world`, which works because `world` is declared first.
  explicit Fixture(const std::string& stage)
      : world(test::make_watcher_world(stage)), files(world->module_root->path() / "system" / "modules" / "alpha") {}

  session::AdmittedModule admit() const {
    auto admitted = run(session::admit_configured_module_services(world->config()));
    if (!admitted || admitted->size() != 1) throw std::runtime_error("alpha was not admitted");
    return std::move(admitted->front());
  }

  // `std::nullopt` asks for a full pass, a list for one over the paths that changed. The module is
  // admitted anew each time.
  std::expected<void, StepError> reconcile(PathList paths, ReconcileObserver observer = {}) const {
    auto module = admit();
    return run(reconcile_module_repo(module, std::move(paths), std::move(observer)));
  }

  // "path id body" per row, in path order.
  [[nodiscard]] std::map<std::string, std::string> rows() const {
    // Bodies sit in their own table under the same record key as the node.
    const auto answer = expect_ok(root_sql(world->module, R"(
      SELECT <string>id AS id, fn::grant_path(dir, name, file_type) AS path,
          type::record('repo_node_body', record::id(id)).body AS body FROM repo_node;)"))
                            .back();
    std::map<std::string, std::string> out;
    for (const auto& row : answer) {
      // A row without a text body reads as "NONE", as a binary file's does.
      out[row["path"].get<std::string>()] =
          row["id"].get<std::string>() + " " +
          (row.contains("body") && row["body"].is_string() ? row["body"].get<std::string>() : "NONE");
    }
    return out;
  }

  // Throws `std::out_of_range` when the path has no row.
  [[nodiscard]] std::string id_of(const std::string& path) const {
    const auto row = rows().at(path);
    return row.substr(0, row.find(' '));
  }

  [[nodiscard]] std::set<std::string> links() const {
    const auto answer = expect_ok(root_sql(world->module, "SELECT VALUE path FROM repo_tree_link;")).back();
    return answer.get<std::set<std::string>>();
  }

  // The paths the note at `path` links to, in the order of its links.
  [[nodiscard]] nlohmann::json edges_of(const std::string& path) const {
    const auto answer =
        expect_ok(
            root_sql(
                world->module,
                "SELECT ordinal, fn::grant_path(out.dir, out.name, out.file_type) AS path FROM repo_link WHERE in = " +
                    id_of(path) + " ORDER BY ordinal;"))
            .back();
    // Starts as an array, so a note without links compares equal to `[]` and not to null.
    auto paths = nlohmann::json::array();
    for (const auto& edge : answer) paths.push_back(edge["path"]);
    return paths;
  }

  [[nodiscard]] std::string tree() const {
    const auto t = expect_ok(root_sql(world->module, "RETURN repo_reconciliation:membership.git_tree;")).back();
    // Empty when no tree is acknowledged.
    return t.is_string() ? t.get<std::string>() : "";
  }
};

// The body of a row without its id.
inline std::string body(const std::map<std::string, std::string>& rows, const std::string& path) {
  const auto& row = rows.at(path);
  // Cuts at the first space only: "t:1 see [[b]]" gives "see [[b]]".
  return row.substr(row.find(' ') + 1);
}

}  // namespace kavro::module_repo
