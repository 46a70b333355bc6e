/*
 * Stores the candidate's files as git blobs and enters them in the index. Each file is first
 * mapped to its repository path and mode, then blob ids are obtained from hash-object, and finally
 * all entries go to update-index together. The index is touched only by that last call, so an
 * earlier failure leaves it as it was, though blobs already written may remain in the object
 * store.
 */
#include "module_git/source_objects.hpp"

#include <string>

#include "module_git/detail/git_words.hpp"
#include "module_git/source_paths.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

// Shared by all cases in which git succeeded but its output does not give one valid id per file.
git_run::ModuleGitError incomplete() { return publication_error("source object batch is incomplete"); }

}  // namespace

std::expected<void, git_run::ModuleGitError> write_source_objects(const git_run::ModuleGitPaths& paths,
                                                                  const git_run::GitIdentity& identity,
                                                                  const GitSettings& settings,
                                                                  const std::vector<SourceFile>& files) {
  // Absolute paths keep hash-object independent of the directory git runs in.
  const std::filesystem::path tree = std::filesystem::absolute(paths.work_tree).lexically_normal();
  struct Entry {
    std::string repository_path;
    std::string mode;
    std::string id;
  };
  std::vector<Entry> entries;
  entries.reserve(files.size());
  std::string batch;
  // Positions in `entries` of the paths sent in the batch, in batch order.
  std::vector<std::size_t> batched;
  for (const auto& f : files) {
    Entry e{add_published_directory(settings, f.path), f.executable ? "100755" : "100644", {}};
    const std::string disk = (tree / e.repository_path).lexically_normal().string();
    if (e.repository_path.empty() || disk.empty())
      return std::unexpected(publication_error("cannot prepare source path"));
    if (!text::is_valid_utf8(disk)) return std::unexpected(publication_error("source path must be UTF-8"));
    // --stdin-paths reads one path per line, so a name containing a line feed would be taken for
    // two paths. Such a file gets its own run with the path as an argument, and "--" ends the
    // options. --no-filters stores the bytes unchanged, without line-ending conversion or clean
    // filters.
    if (disk.find('\n') != std::string::npos) {
      auto id = git_run::run_module_git_with_input(paths, identity, {"hash-object", "-w", "--no-filters", "--", disk},
                                                   std::nullopt);
      if (!id) return std::unexpected(id.error());
      const auto trimmed = text::trim_unicode(*id);
      if (!detail::is_object_id(trimmed)) return std::unexpected(incomplete());
      e.id = std::string(trimmed);
    } else {
      batch += disk;
      batch.push_back('\n');
      // The entry is appended below, so the current size is its future index.
      batched.push_back(entries.size());
    }
    entries.push_back(std::move(e));
  }
  if (!batched.empty()) {
    auto out = git_run::run_module_git_with_input(
        paths, identity, {"hash-object", "-w", "--no-filters", "--stdin-paths"}, std::move(batch));
    if (!out) return std::unexpected(out.error());
    std::vector<std::string_view> ids;
    std::string_view rest = *out;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const auto line = text::trim_unicode(rest.substr(0, nl));
      if (!line.empty()) ids.push_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // Ids carry no path and are matched by position alone; a missing or extra line would give
    // files the wrong blobs. If the second of three files has a line feed in its path, batched is
    // {0, 2} and ids[1] belongs to entries[2].
    if (ids.size() != batched.size()) return std::unexpected(incomplete());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!detail::is_object_id(ids[i])) return std::unexpected(incomplete());
      entries[batched[i]].id = std::string(ids[i]);
    }
  }
  // Each record is "mode blob id", a tab, the path and a NUL. With -z git takes the path
  // literally, so tabs, quotes and line feeds in it need no escaping.
  std::string index;
  for (const auto& e : entries) {
    index += e.mode;
    index += " blob ";
    index += e.id;
    index.push_back('\t');
    index += e.repository_path;
    index.push_back('\0');
  }
  auto updated =
      git_run::run_module_git_with_input(paths, identity, {"update-index", "-z", "--index-info"}, std::move(index));
  if (!updated) return std::unexpected(updated.error());
  return {};
}

}  // namespace kavro::module_git
