#pragma once
// What a git capture of a module's files yields: one record per captured
// regular file, the written tree, and the changes from the tree the
// projection last acknowledged.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kavro::git_snapshot {

struct CapturedFile {
  std::string path;    // relative, segments joined by '/', UTF-8
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t byte_size = 0;
  // Characters of the content when all of it is valid UTF-8.
  std::optional<std::uint64_t> text_chars;

  friend bool operator==(const CapturedFile&, const CapturedFile&) = default;
};

struct GitAdded {
  std::string path;
  friend bool operator==(const GitAdded&, const GitAdded&) = default;
};
struct GitDeleted {
  std::string path;
  friend bool operator==(const GitDeleted&, const GitDeleted&) = default;
};
struct GitModified {
  std::string path;
  friend bool operator==(const GitModified&, const GitModified&) = default;
};
struct GitRenamed {
  std::string from;
  std::string to;
  friend bool operator==(const GitRenamed&, const GitRenamed&) = default;
};

// Every path passed check_projectable_path.
using GitChange = std::variant<GitAdded, GitDeleted, GitModified, GitRenamed>;

struct GitCapture {
  std::vector<CapturedFile> files;  // ascending by the bytes of the path
  std::string tree;                 // 40 lower-case hexadecimal characters
  std::vector<GitChange> changes;   // in git's order; empty without an acknowledged tree
  // Relative paths of the symbolic links the walk met and did not follow.
  std::vector<std::string> links;
  // Where `links` is complete: the whole tree when empty, else only at and
  // below these paths (an incremental capture's dirty roots).
  std::optional<std::vector<std::string>> link_roots;
};

}  // namespace kavro::git_snapshot
