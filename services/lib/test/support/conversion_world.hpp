#pragma once
// The file world of the repository tests, where files can also be
// "converted" the way the watcher records a finished conversion, so readers
// of converted text can be tested against the real schema and a real file
// tree.

#include <string>
#include <string_view>

#include "file_world.hpp"

namespace kavro::test {

class ConversionWorld : public FileWorld {
 public:
  // What the watcher writes after converting `path` into `body`: the file's
  // repo_node row with its hashes and a "ready" conversion record whose
  // source is a fresh capture of the file, and the settled request
  // (attempt 1, "pdf_text"), replacing any row and request of the path.
  // Returns the row's id text.
  std::string record_conversion(std::string_view path, std::string_view body) const;
};

}  // namespace kavro::test
