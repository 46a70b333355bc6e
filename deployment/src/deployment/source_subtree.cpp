/*
 * Lists or copies the regular files below one subtree, taken from a directory on disk or from a
 * git commit as the binding's place decides. Both public entry points for a binding refuse an
 * unsafe subtree first and then branch: the disk side goes through list_tree_files and walk, the
 * git side through git_ls_tree_blobs. The git side checks each path against the subtree prefix
 * before cutting it to its relative form.
 */
#include "deployment/source_subtree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "deployment/detail/git_blob_stream.hpp"
#include "deployment/detail/git_source.hpp"
#include "deployment/value_rules.hpp"
#include "text/utf8.hpp"

namespace kavro::deployment {
namespace {

namespace stdfs = std::filesystem;
using E = SourcePayloadError;

// Appends to out depth first, in directory order, with paths relative to the outermost directory:
// prefix "a" and entry "b" give "a/b". After an error out still holds what was found so far, and
// list_tree_files drops it.
std::expected<void, E> walk(const stdfs::path& dir, const std::string& prefix, bool skip_symlinks,
                            std::vector<std::string>& out) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(E::kUnreadable);
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(E::kUnreadable);
    const auto name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) return std::unexpected(E::kUnsafePath);
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    // symlink_status looks at the entry itself, so a link to a directory is met as a link and not
    // descended into, which also keeps a link cycle from recursing forever.
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(E::kUnreadable);
    switch (status.type()) {
      case stdfs::file_type::directory:
        if (auto r = walk(it->path(), relative, skip_symlinks, out); !r) return r;
        break;
      case stdfs::file_type::regular:
        out.push_back(relative);
        break;
      case stdfs::file_type::symlink:
        if (!skip_symlinks) return std::unexpected(E::kNotRegularFile);
        break;
      default:
        return std::unexpected(E::kNotRegularFile);
    }
  }
  // A failed increment can leave the iterator equal to end, which ends the loop before its own
  // check runs; without this test a cut-short listing would pass for a complete one.
  if (ec) return std::unexpected(E::kUnreadable);
  return {};
}

std::expected<void, E> make_parent(const stdfs::path& file) {
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(E::kUnreadable);
  return {};
}

std::expected<void, E> copy_exported(const stdfs::path& top, const std::string& subtree, const stdfs::path& to) {
  const auto from = top / subtree;
  std::error_code ec;
  if (!stdfs::is_directory(from, ec)) return std::unexpected(E::kNotRegularFile);
  auto files = list_tree_files(from, true);
  if (!files) return std::unexpected(files.error());
  for (const auto& relative : *files) {
    // list_tree_files checks names only for UTF-8, so a name with a backslash or a control
    // character is caught here, after earlier files in the list have been copied.
    if (!is_safe_manifest_path(relative) || !is_safe_manifest_path(subtree + "/" + relative)) {
      return std::unexpected(E::kUnsafePath);
    }
    const auto target = to / relative;
    if (auto made = make_parent(target); !made) return made;
    stdfs::copy_file(from / relative, target, stdfs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(E::kUnreadable);
  }
  return {};
}

std::expected<void, E> copy_from_git(const SourceBinding& binding, const std::string& subtree, const stdfs::path& to) {
  auto blobs = detail::git_ls_tree_blobs(binding.path, binding.source.commit, true, &subtree, /*skip_links=*/true);
  if (!blobs) return std::unexpected(blobs.error());
  if (blobs->empty()) return std::unexpected(E::kNotRegularFile);
  auto reader = detail::GitBlobStream::start(binding.path);
  if (!reader) return std::unexpected(reader.error());
  const std::string prefix = subtree + "/";
  for (const auto& blob : *blobs) {
    // The trailing slash in prefix matters: for subtree "system/web" the path "system/web-app/x"
    // does not match, and the substr below cuts exactly the prefix.
    if (!blob.path.starts_with(prefix)) return std::unexpected(E::kUnsafePath);
    const std::string relative = blob.path.substr(prefix.size());
    if (!is_safe_manifest_path(relative)) return std::unexpected(E::kUnsafePath);
    const auto target = to / relative;
    if (auto made = make_parent(target); !made) return made;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(E::kUnreadable);
    auto copied = reader->copy_blob(blob.object_id, fd);
    // Closed before either result is looked at, so a failed copy does not leak the descriptor; a
    // failing close counts as a failed write, since some filesystems report write errors only
    // then.
    const bool closed = ::close(fd) == 0;
    if (!copied) return copied;
    if (!closed) return std::unexpected(E::kUnreadable);
  }
  return reader->finish();
}

}  // namespace

std::expected<std::vector<std::string>, SourcePayloadError> list_tree_files(const std::filesystem::path& directory,
                                                                            bool skip_symlinks) {
  std::vector<std::string> out;
  if (auto r = walk(directory, "", skip_symlinks, out); !r) return std::unexpected(r.error());
  // Directory order is unspecified, so the sort makes the result repeatable. It compares whole
  // paths: "a-c" comes before "a/b", because '-' is 0x2D and '/' is 0x2F.
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::expected<void, SourcePayloadError> copy_source_subtree(const SourceBinding& binding, std::string_view subtree,
                                                            const std::filesystem::path& destination) {
  if (!is_safe_manifest_path(subtree)) return std::unexpected(E::kUnsafePath);
  const std::string sub(subtree);
  if (binding.place == SourceBinding::Place::kExported) return copy_exported(binding.path, sub, destination);
  return copy_from_git(binding, sub, destination);
}

std::expected<std::vector<std::string>, SourcePayloadError> list_source_subtree(const SourceBinding& binding,
                                                                                std::string_view subtree) {
  if (!is_safe_manifest_path(subtree)) return std::unexpected(E::kUnsafePath);
  const std::string sub(subtree);
  std::vector<std::string> out;
  if (binding.place == SourceBinding::Place::kExported) {
    std::error_code ec;
    const auto from = binding.path / sub;
    // Here an absent subtree is an empty result, while copy_exported reports kNotRegularFile for
    // the same case.
    if (!stdfs::is_directory(from, ec)) return out;
    auto files = list_tree_files(from, true);
    if (!files) return std::unexpected(files.error());
    return std::move(*files);
  }
  auto blobs = detail::git_ls_tree_blobs(binding.path, binding.source.commit, true, &sub, /*skip_links=*/true);
  if (!blobs) return std::unexpected(blobs.error());
  const std::string prefix = sub + "/";
  for (const auto& blob : *blobs) {
    if (!blob.path.starts_with(prefix)) return std::unexpected(E::kUnsafePath);
    out.push_back(blob.path.substr(prefix.size()));
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace kavro::deployment
