#pragma once
// Which projected records move in one pass, and where: the renames git
// reported become file moves (the record keeps its id), and a folder whose
// files all moved to one new folder becomes a directory move as well.

#include <string>
#include <vector>

#include "json/value.hpp"

namespace kavro::module_repo::moves {

struct DirectoryMove {
  std::string old_path;  // repository-relative folder, no trailing '/'
  std::string path;
  friend bool operator==(const DirectoryMove&, const DirectoryMove&) = default;
};

struct FileMove {
  std::string id;  // the record that moves
  std::string dir;
  std::string name;
  std::string extension;
  std::string old_path;
  std::string old_name;
  std::string old_extension;
  friend bool operator==(const FileMove&, const FileMove&) = default;
};

struct MovePlan {
  std::vector<DirectoryMove> dirs;
  std::vector<FileMove> files;
};

// {"dirs": [{old_path, path}...], "files": [{id, dir, name, extension,
// old_path, old_name, old_extension}...]}: the write's `moves`.
[[nodiscard]] json::Value moves_binding(const MovePlan& plan);

}  // namespace kavro::module_repo::moves
