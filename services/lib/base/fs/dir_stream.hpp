#pragma once
// A directory stream with a descriptor of its own, so reading it moves no
// position of the handle it was opened from; closed when dropped.

#include <dirent.h>

#include <expected>
#include <memory>

namespace kavro::fs {

struct DirStreamCloser {
  void operator()(DIR* stream) const;
};
using DirStream = std::unique_ptr<DIR, DirStreamCloser>;

// A fresh stream of the directory open at `dir_fd` (opened again as ".",
// never through a link, close-on-exec). The errno of the failed call otherwise.
[[nodiscard]] std::expected<DirStream, int> open_dir_stream(int dir_fd);

}  // namespace kavro::fs
