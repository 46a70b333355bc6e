/*
 * Turns one module of a release into a sorted list of tree entries. A source with git metadata
 * goes through git archive and tar into a temporary folder at the requested commit; any other
 * source is read where it lies, and the commit plays no part. Both ways meet in
 * collect_module_tree, so skipped names, file modes and order follow the same rules. After a
 * checkout export the result owns the temporary folder its entries point into.
 */
#include "hosted_git/tree_export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "hosted_git/hardened_git.hpp"
#include "proc/process_runner.hpp"
#include "text/utf8.hpp"

namespace kavro::hosted_git {
namespace {

constexpr std::size_t kSummaryBytes = 160;
// Archiving and unpacking a module of a large release on a busy host; a run
// still going after this long is stuck.
constexpr std::chrono::minutes kExportStepBound{10};

using error::LibError;

std::unexpected<LibError> export_io_failure(int number) {
  return std::unexpected(LibError(error::IoError::from_errno(number)));
}

// The module names a single folder below repo/modules, never a path that
// leaves it.
bool is_plain_component(std::string_view name) {
  // The name becomes part of a path and of a git argument, so "a/b" or ".." would select another
  // folder and a NUL would cut the argument short.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Walks depth first. `prefix` is the path below the module root with its trailing slash, so
// "main.cpp" under "src/" is recorded as "src/main.cpp". A failure leaves the entries found so far
// in the vector, which collect_module_tree then drops.
std::expected<void, LibError> walk_module_tree(const std::filesystem::path& directory, const std::string& prefix,
                                               std::vector<HostedTreeEntry>& entries) {
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return export_io_failure(ec.value());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    const std::string name = path.filename().string();
    if (!text::is_valid_utf8(name)) return error::db_failure("release path is not utf-8");
    // Holds at every depth and for files as well as folders, since the kind is looked up only
    // afterwards.
    if (name == "node_modules" || name == ".git") continue;
    // Links are not followed: a symbolic link is neither a directory nor a regular file here and
    // is left out, so a link cannot lead the walk in circles.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec) return export_io_failure(ec.value());
    std::string relative = prefix + name;
    if (status.type() == std::filesystem::file_type::directory) {
      auto inner = walk_module_tree(path, relative + "/", entries);
      if (!inner) return inner;
    } else if (status.type() == std::filesystem::file_type::regular) {
      using std::filesystem::perms;
      const bool executable =
          (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
      // Done before the sort, so the order is that of the final spelling.
      std::ranges::replace(relative, '\\', '/');
      entries.push_back(HostedTreeEntry{executable ? "100755" : "100644", std::move(relative), path});
    }
  }
  // A failed increment also makes the iterator equal to the end, so only `ec` tells a broken
  // listing from a finished one.
  if (ec) return export_io_failure(ec.value());
  return {};
}

std::expected<std::vector<HostedTreeEntry>, LibError> collect_module_tree(const std::filesystem::path& folder,
                                                                          std::string_view module) {
  std::vector<HostedTreeEntry> entries;
  auto walked = walk_module_tree(folder, "", entries);
  if (!walked) return std::unexpected(walked.error());
  // Also the outcome for a folder holding nothing but skipped names, links and empty directories.
  if (entries.empty()) return error::db_failure(fmt::format("release image repo/modules/{} is empty", module));
  // Compares whole paths by byte, not folder by folder: "a.txt" comes before "a/b" because '.' is
  // 0x2E and '/' is 0x2F.
  std::ranges::sort(entries, {}, &HostedTreeEntry::path);
  return entries;
}

// Sets the time bound itself, replacing one already in the command. No result from the runner
// becomes an Io error; a program that ran without success becomes a Db error quoting its error
// output.
std::expected<void, LibError> run_export_step(proc::Command command, std::string_view module) {
  command.timeout = kExportStepBound;
  auto out = proc::run(command);
  if (!out) return std::unexpected(error::IoError::custom(out.error().detail));
  if (!out->success()) {
    return error::db_failure(fmt::format("release archive of {} failed: {}", module, git_failure_summary(out->err)));
  }
  return {};
}

std::expected<ExportedModuleTree, LibError> export_from_checkout(const std::filesystem::path& source,
                                                                 std::string_view module, std::string_view commit) {
  if (!git_object_exists(source, commit)) {
    return error::db_failure(fmt::format("release commit for {} is not in this checkout", module));
  }
  auto workspace = fs::TempTree::create(fs::temp_base_dir() + "/.tmpXXXXXX");
  if (!workspace) return export_io_failure(workspace.error());
  // The archive lies beside the unpacked tree, not in it, or the walk would list it as a file of
  // the module.
  const auto archive = workspace->path() / "tree.tar";
  const auto tree = workspace->path() / "tree";
  if (::mkdir(tree.c_str(), 0777) != 0) return export_io_failure(errno);

  auto git = hardened_git_command(source);
  // Naming the subfolder as the tree makes the archived paths relative to the module:
  // "repo/modules/x/src/a" is stored as "src/a", just as the image walk records it.
  for (std::string arg : {std::string("archive"), std::string("--format=tar"), std::string("-o"), archive.string(),
                          fmt::format("{}:repo/modules/{}", commit, module)}) {
    git.args.push_back(std::move(arg));
  }
  auto archived = run_export_step(std::move(git), module);
  if (!archived) return std::unexpected(archived.error());

  // tar gets the base environment only: nothing of the service's reaches it.
  proc::Command tar;
  tar.program = "/usr/bin/tar";
  tar.args = {"-x", "-f", archive.string(), "-C", tree.string()};
  tar.env = proc::base_environment();
  auto extracted = run_export_step(std::move(tar), module);
  if (!extracted) return std::unexpected(extracted.error());

  std::error_code ec;
  // Failure is ignored, because the walk reads only `tree` and the archive goes with the workspace
  // anyway.
  std::filesystem::remove(archive, ec);
  auto entries = collect_module_tree(tree, module);
  if (!entries) return std::unexpected(entries.error());
  ExportedModuleTree result{std::move(*entries), std::nullopt};
  // Until here an early return drops the workspace; from here it lives as long as the result.
  result.workspace.emplace(std::move(*workspace));
  return result;
}

}  // namespace

std::string git_failure_summary(std::string_view bytes) {
  const std::string text = text::to_utf8_lossy(std::string(bytes));
  std::string out;
  // The size is tested before a code point is added and none is split, so 159 bytes plus a
  // four-byte character give 163.
  for (std::size_t pos = 0; pos < text.size() && out.size() < kSummaryBytes;) {
    const std::size_t begin = pos;
    // The text is valid UTF-8, so every step yields a code point.
    const char32_t cp = text::next_code_point(text, pos).value_or(0);
    // Dropped without a replacement, so "a\nb" becomes "ab".
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    out.append(text, begin, pos - begin);
  }
  return out.empty() ? std::string("git failed") : out;
}

std::expected<ExportedModuleTree, LibError> export_module_tree(const std::filesystem::path& source,
                                                               std::string_view module, std::string_view commit) {
  if (!is_plain_component(module)) {
    return error::db_failure(fmt::format("release image has no repo/modules/{}", module));
  }
  if (has_git_entry(source)) return export_from_checkout(source, module, commit);
  const auto folder = source / "repo" / "modules" / std::string(module);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return error::db_failure(fmt::format("release image has no repo/modules/{}", module));
  }
  auto entries = collect_module_tree(folder, module);
  if (!entries) return std::unexpected(entries.error());
  return ExportedModuleTree{std::move(*entries), std::nullopt};
}

}  // namespace kavro::hosted_git
