/*
 * Reads a schema folder into memory in one depth-first walk, then sorts the result by relative
 * path. The walk works from open directory handles and gathers files in one shared vector,
 * expanding the module root in each text as it is added. The first failure at any depth ends the
 * walk, and the files gathered so far are dropped, so a caller gets the full set or an error.
 */
#include "kernel/kernel_source.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "fs/dir_fd.hpp"
#include "fs/regular_file_read.hpp"

namespace kavro::kernel {
namespace {

using error::LibError;

// Far above any kernel file; a bound so a stray huge file fails instead of
// filling memory.
constexpr std::uint64_t kMaxKernelFileBytes = 8U << 20U;

// `relative` is empty when listing the top folder itself fails, so that message shows the folder
// with a bare slash after it.
std::unexpected<LibError> refuse(const std::filesystem::path& schema_dir, std::string_view relative,
                                 std::string_view why) {
  return std::unexpected(LibError::config(fmt::format("kernel schema {}/{}: {}", schema_dir.string(), relative, why)));
}

std::string read_failure(const fs::RegularReadError& e) {
  using Code = fs::RegularReadError::Code;
  switch (e.code) {
    case Code::kNotRegular:
      return "not a regular file";
    case Code::kTooLarge:
      // The limit prints as 8388608 bytes, and applies to the file before the module root is put
      // in.
      return fmt::format("larger than {} bytes", kMaxKernelFileBytes);
    case Code::kSizeChanged:
      return "changed while it was read";
    case Code::kStatusFailed:
    case Code::kReadFailed:
      break;
  }
  return e.error.text();
}

// Borrows both the folder path and the root, so it must not outlive the arguments of
// read_kernel_source.
struct Walk {
  const std::filesystem::path& schema_dir;
  std::string_view module_root;
  std::vector<KernelSourceFile> files;

  std::expected<void, LibError> folder(const fs::DirFd& dir, const std::string& prefix) {
    auto names = fs::list_names(dir);
    if (!names) return refuse(schema_dir, prefix, names.error().error.text());
    for (const auto& name : *names) {
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;
      auto st = fs::status_at(dir, name);
      if (!st) return refuse(schema_dir, relative, st.error().text());
      // The name was listed but is gone by now; a tree that changes during the walk is an error,
      // not a shorter result.
      if (!st->has_value()) return refuse(schema_dir, relative, fs::Error::from_errno(ENOENT).text());
      const mode_t mode = (*st)->st_mode;
      // Folders are handled before the suffix test, so one named "x.surql" is still walked.
      if (S_ISDIR(mode)) {
        auto child = fs::open_directory_at(dir, name);
        if (!child) return refuse(schema_dir, relative, child.error().text());
        auto walked = folder(*child, relative);
        if (!walked) return walked;
        continue;
      }
      if (S_ISLNK(mode)) return refuse(schema_dir, relative, "a symbolic link is not a kernel file");
      if (!S_ISREG(mode)) return refuse(schema_dir, relative, "not a regular file");
      // Comes after the type checks on purpose: a link named "notes.txt" still refuses the whole
      // folder, while a regular file of that name is skipped.
      if (!name.ends_with(".surql")) continue;
      auto text = fs::read_whole_regular_file_at(dir, name, kMaxKernelFileBytes);
      if (!text) return refuse(schema_dir, relative, read_failure(text.error()));
      files.push_back(KernelSourceFile{relative, with_module_root(std::move(*text), module_root)});
    }
    return {};
  }
};

}  // namespace

std::expected<std::vector<KernelSourceFile>, LibError> read_kernel_source(const std::filesystem::path& schema_dir,
                                                                          std::string_view module_root) {
  auto dir = fs::open_directory(schema_dir);
  if (!dir) {
    return std::unexpected(
        LibError::config(fmt::format("no kernel schema folder at {}: {}", schema_dir.string(), dir.error().text())));
  }
  Walk walk{schema_dir, module_root, {}};
  auto walked = walk.folder(*dir, "");
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Byte order of the relative path: the order the schema-sync tool applies
  // the files in, which later files' definitions rely on.
  std::ranges::sort(walk.files, {}, &KernelSourceFile::path);
  // `files` is a member, so without the move every text would be copied into the result.
  return std::move(walk.files);
}

std::string with_module_root(std::string text, std::string_view module_root) {
  // The search resumes after the inserted root. With root "/m", a placeholder at 0 gives way to
  // two characters and the search goes on from 2; resuming at 0 would never end for a root holding
  // the placeholder.
  for (auto at = text.find(kModuleRootPlaceholder); at != std::string::npos;
       at = text.find(kModuleRootPlaceholder, at + module_root.size())) {
    text.replace(at, kModuleRootPlaceholder.size(), module_root);
  }
  return text;
}

}  // namespace kavro::kernel
