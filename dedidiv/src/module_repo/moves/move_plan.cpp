/*
 * Turns a move plan into the JSON object bound to the write, copying its strings so the plan stays
 * intact. An empty plan still gives both keys, each with an empty array.
 */
#include "module_repo/moves/move_plan.hpp"

namespace kavro::module_repo::moves {
namespace {

json::Member text(std::string name, const std::string& value) {
  return json::Member{std::move(name), json::Value::string(value), {}};
}

}  // namespace

json::Value moves_binding(const MovePlan& plan) {
  std::vector<json::Value> dirs;
  dirs.reserve(plan.dirs.size());
  for (const auto& d : plan.dirs)
    dirs.push_back(json::Value::object({text("old_path", d.old_path), text("path", d.path)}));
  std::vector<json::Value> files;
  files.reserve(plan.files.size());
  for (const auto& f : plan.files) {
    // A file's new place goes out only as dir, name and extension, while its old place also has
    // the full old_path.
    files.push_back(json::Value::object({text("id", f.id), text("dir", f.dir), text("name", f.name),
                                         text("extension", f.extension), text("old_path", f.old_path),
                                         text("old_name", f.old_name), text("old_extension", f.old_extension)}));
  }
  return json::Value::object({json::Member{"dirs", json::Value::array(std::move(dirs)), {}},
                              json::Member{"files", json::Value::array(std::move(files)), {}}});
}

}  // namespace kavro::module_repo::moves
