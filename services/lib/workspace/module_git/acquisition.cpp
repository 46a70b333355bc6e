/*
 * Installs a complete module source in an empty directory and sets up a Git home for it that keeps
 * the source's commit. acquire_source drives the work: it copies or clones the source into a
 * temporary workspace, checks the selected tree, copies it to the destination, then fetches the
 * commit, points HEAD at it and stages the files. Copies and listings share one exclusion rule,
 * though listings also drop the module's configuration file. The official source lookup and
 * read_source_tree only read from disk.
 */
#include "module_git/acquisition.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "fs/dir_fd.hpp"
#include "fs/directory_chain.hpp"
#include "fs/file_fd.hpp"
#include "fs/regular_file_read.hpp"
#include "fs/temp_tree.hpp"
#include "git_run/detail/path_kind.hpp"
#include "git_run/git_runner.hpp"
#include "http/outbound_destination.hpp"
#include "module_git/detail/git_words.hpp"
#include "module_git/official_repository.hpp"
#include "module_git/pull_upstream.hpp"
#include "module_git/settings_gate.hpp"
#include "module_git/source_paths.hpp"
#include "pack/pack_git.hpp"
#include "proc/process_runner.hpp"
#include "repo/module_layout.hpp"
#include "repo/projection_class.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

// Source trees are bounded by the module limits; a single file past this is
// not module source.
constexpr std::uint64_t kSourceFileLimit = std::uint64_t{1} << 30;

using detail::lossy;

// Removed with everything in it when the acquisition ends, however it ends.
std::expected<fs::TempTree, git_run::ModuleGitError> acquire_workspace() {
  auto tree = fs::TempTree::create(fs::temp_base_dir() + "/kavro-git-acquire-XXXXXX");
  if (!tree) {
    return std::unexpected(
        git_run::fs_failure("module_git: cannot create acquire workspace: ", fs::Error::from_errno(tree.error())));
  }
  // Ownership moves to the caller, so the workspace lasts as long as the caller's variable.
  return std::move(*tree);
}

// Arguments go to git as a list, so paths and branch names need no shell quoting. The hour bounds
// a git that hangs, and 64 << 20 caps its output at 67,108,864 bytes.
proc::Command workspace_command(const std::filesystem::path& dir, std::vector<std::string> args) {
  proc::Command c;
  c.program = "git";
  c.args = std::move(args);
  c.env = git_run::git_environment();
  c.cwd = dir;
  c.timeout = std::chrono::hours(1);
  c.output_cap = std::size_t{64} << 20;
  return c;
}

std::expected<std::string, git_run::ModuleGitError> run_workspace_git(const std::filesystem::path& dir,
                                                                      std::vector<std::string> args) {
  // Copied before `args` is moved into the command. `args` must not be empty, because front() of
  // an empty vector is undefined.
  const std::string operation = args.front();
  auto ran = proc::run(workspace_command(dir, std::move(args)));
  if (!ran) return std::unexpected(git_run::git_unavailable_error(ran.error().detail));
  // A git that could not be run was reported above as unavailable; here it ran and failed, so its
  // own error text is passed on.
  if (!ran->success()) {
    return std::unexpected(git_run::ModuleGitError::of(
        fmt::format("module_git: git {} failed: {}", operation, text::trim_unicode(lossy(ran->err)))));
  }
  return lossy(ran->out);
}

// Turns a copied folder into a repository with one commit on `branch`, so acquire_source can read
// HEAD from it just as it does from a real clone.
std::expected<void, git_run::ModuleGitError> record_local_source(const std::filesystem::path& dir,
                                                                 const std::string& branch) {
  // The order is fixed: add needs the repository and commit needs the index. The empty
  // `--template=` keeps git from copying template files, hooks among them, into the new
  // repository.
  const std::vector<std::vector<std::string>> steps = {
      {"init", "-q", "--template=", "-b", branch}, {"add", "-A"}, {"commit", "-q", "-m", "Official module source"}};
  for (const auto& args : steps) {
    auto command = workspace_command(dir, args);
    // None of these steps contacts a remote, so they get an empty credential and no askpass
    // helper.
    apply_network_git_env(command, GitCredential{}, std::nullopt);
    // Git needs both an author and a committer to commit. Values in the environment take
    // precedence over the user's git configuration, so the commit does not depend on the machine's
    // settings.
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"})
      proc::set_env(command.env, name, git_run::kDefaultIdentityName);
    for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
      proc::set_env(command.env, name, git_run::kDefaultIdentityEmail);
    }
    auto ran = proc::run(command);
    if (!ran) return std::unexpected(git_run::git_unavailable_error(ran.error().detail));
    if (!ran->success()) {
      return std::unexpected(
          git_run::ModuleGitError::of("module_git: acquire failed: could not record local official source. " +
                                      std::string(text::trim_unicode(lossy(ran->err)))));
    }
  }
  return {};
}

// Whether `relative` is left out of every copy and listing of a source: what
// the projection excludes, and what belongs to the module that acquires it
// (its `.kavro`, private and runtime paths), so an acquired tree can plant no
// git configuration, hooks or secrets.
bool left_out_of_source(std::string_view relative) {
  // Either rule is enough: a path the projection calls canonical is still left out when it is an
  // unlisted worktree path.
  return repo::projection_exclusion(relative) != repo::ProjectionClass::kCanonical ||
         is_unlisted_worktree_path(relative);
}

// Copies the entry at `relative` from one root to the other and recurses into directories. An
// empty `relative` means the root itself, which skips the exclusion test. An excluded directory is
// never entered, so everything below it stays behind too.
std::expected<void, git_run::ModuleGitError> copy_source_tree(const std::filesystem::path& from,
                                                              const std::filesystem::path& to,
                                                              const std::string& relative) {
  if (!relative.empty() && left_out_of_source(relative)) return {};
  const auto source = relative.empty() ? from : from / relative;
  const auto target = relative.empty() ? to : to / relative;
  // lstat describes a link itself rather than its target, so a link found inside the tree is
  // neither a directory nor a regular file and is not copied.
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    return std::unexpected(
        git_run::fs_failure("module_git: cannot read " + lossy(source.string()) + ": ", fs::Error::from_errno(errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    // Made before the listing, so an empty directory is copied as well.
    if (auto made = fs::open_or_create_path_nofollow(target, 0777); !made) {
      return std::unexpected(
          git_run::fs_failure("module_git: cannot create " + lossy(target.string()) + ": ", made.error().error));
    }
    auto dir = fs::open_directory(source);
    if (!dir)
      return std::unexpected(
          git_run::fs_failure("module_git: cannot list " + lossy(source.string()) + ": ", dir.error()));
    auto names = fs::list_names(*dir);
    if (!names) return std::unexpected(git_run::fs_failure("module_git: cannot list entry: ", names.error().error));
    for (const auto& name : *names) {
      const std::string child = relative.empty() ? lossy(name) : relative + "/" + lossy(name);
      // The first failure ends the whole copy; what was copied before it stays in the target.
      if (auto copied = copy_source_tree(from, to, child); !copied) return copied;
    }
    return {};
  }
  // Links, sockets, pipes and devices are passed over without an error.
  if (!S_ISREG(st.st_mode)) return {};
  const auto copy_failed = [&](const fs::Error& e) {
    return git_run::fs_failure("module_git: cannot copy " + relative + ": ", e);
  };
  auto parent = fs::open_or_create_path_nofollow(target.parent_path(), 0777);
  if (!parent) return std::unexpected(copy_failed(parent.error().error));
  // The parent is opened again without following links and the file is read relative to it, so a
  // directory swapped for a link since the lstat is not followed.
  auto source_dir = fs::open_path_nofollow(source.parent_path());
  if (!source_dir) return std::unexpected(copy_failed(source_dir.error().error));
  const std::string name = source.filename().string();
  // The whole file is held in memory; the limit is 1 << 30, or 1,073,741,824 bytes.
  auto bytes = fs::read_whole_regular_file_at(*source_dir, name, kSourceFileLimit);
  if (!bytes) return std::unexpected(copy_failed(bytes.error().error));
  const std::string target_name = target.filename().string();
  // The exclusive create below fails on a name that exists, so an earlier file has to go first.
  // ENOENT is the usual case, as the target normally starts empty.
  if (auto removed = fs::remove_file_at(*parent, target_name); !removed && removed.error().os_error != ENOENT) {
    return std::unexpected(copy_failed(removed.error()));
  }
  // The file is private to its owner while it is being filled and gets the source's permissions
  // only after the last byte.
  auto file = fs::create_exclusive_at(*parent, target_name, 0600);
  if (!file) return std::unexpected(copy_failed(file.error()));
  if (auto written = fs::write_all(*file, *bytes); !written) return std::unexpected(copy_failed(written.error()));
  // The mask keeps the permission bits, the executable ones included, and drops setuid, setgid and
  // sticky: 04755 becomes 0755.
  if (auto mode = fs::change_mode(*file, st.st_mode & 0777); !mode) return std::unexpected(copy_failed(mode.error()));
  return {};
}

// Decides whether acquire_source runs the outbound destination check. A relative name is local
// only if it names an existing directory, so the answer for `modules/a` depends on the disk and
// the working directory.
bool is_local_source(std::string_view source) {
  const std::string_view trimmed = text::trim_unicode(source);
  return trimmed.starts_with("file://") || trimmed.starts_with("/") ||
         git_run::detail::names_directory(std::string(trimmed));
}

// Appends the relative paths of regular files to `out`, in listing order. The first error is put
// in `failure` and ends the walk; `out` is then incomplete and must not be used.
void walk_source_files(const std::filesystem::path& root, const std::filesystem::path& dir, const std::string& relative,
                       std::vector<std::string>& out, std::optional<git_run::ModuleGitError>& failure) {
  auto opened = fs::open_directory(dir);
  if (!opened) {
    failure = git_run::fs_failure("module_git: cannot read " + lossy(dir.string()) + ": ", opened.error());
    return;
  }
  auto names = fs::list_names(*opened);
  if (!names) {
    failure = git_run::fs_failure("module_git: cannot read entry: ", names.error().error);
    return;
  }
  for (const auto& name : *names) {
    const std::string child = relative.empty() ? lossy(name) : relative + "/" + lossy(name);
    // Tested before the status call, so an entry that is left out cannot make the walk fail.
    if (left_out_of_source(child) || is_present_module_config(root, child)) continue;
    auto st = fs::status_at(*opened, name);
    // A name that vanished after the listing is a failure as well, reported as ENOENT, rather than
    // a file silently lacking from the result.
    if (!st || !st->has_value()) {
      failure = git_run::fs_failure("module_git: cannot stat " + child + ": ",
                                    st ? fs::Error::from_errno(ENOENT) : st.error());
      return;
    }
    if (S_ISREG((*st)->st_mode)) {
      out.push_back(child);
    } else if (S_ISDIR((*st)->st_mode)) {
      walk_source_files(root, dir / name, child, out, failure);
      // The recursive call returns nothing, so its failure has to be looked for here to stop the
      // outer levels too.
      if (failure) return;
    }
  }
}

}  // namespace

// Tests the declared layout first, then collects every missing part so that one message names them
// all. Without README.md and package.json the list reads `README.md, web-app source`. Only the
// presence of the files is tested, not their content.
std::expected<void, git_run::ModuleGitError> check_complete_module_source(const std::filesystem::path& dir) {
  const auto layout = repo::check_module_layout(dir);
  if (layout.kind != repo::LayoutCheck::Kind::kDeclared) {
    return std::unexpected(git_run::ModuleGitError::of("module_git: selected source is not a complete module (" +
                                                       layout.message +
                                                       "). It was not installed as the standard app."));
  }
  std::vector<std::string> missing;
  if (!git_run::detail::names_regular_file(dir / "README.md")) missing.emplace_back("README.md");
  if (!git_run::detail::names_regular_file(dir / "system/tools/apply_schema.md"))
    missing.emplace_back("tools/apply_schema.md");
  // Either the file or the schema directory is enough; the part counts as missing only when both
  // are absent.
  if (!git_run::detail::names_regular_file(dir / "system/database/deruvudira.toml") &&
      !git_run::detail::names_directory(dir / "system/database/schema")) {
    missing.emplace_back("database schema");
  }
  if (!git_run::detail::names_regular_file(dir / "system/web-app/package.json")) missing.emplace_back("web-app source");
  if (missing.empty()) return {};
  std::string list;
  for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
  return std::unexpected(git_run::ModuleGitError::of("module_git: selected source is not a complete module (missing " +
                                                     list + "). It was not installed as the standard app."));
}

std::expected<ModuleGitStatus, git_run::ModuleGitError> acquire_source(const std::filesystem::path& destination,
                                                                       std::string_view source_text,
                                                                       GitSettings raw_settings,
                                                                       const GitCredential& credential,
                                                                       const std::optional<std::string>& directory) {
  auto checked = normalize_git_settings(std::move(raw_settings));
  if (!checked) return std::unexpected(checked.error());
  const GitSettings settings = std::move(*checked);
  const std::string source(source_text);
  struct stat dest_st {};
  // A destination that does not exist yet passes; it is created further down, once the source has
  // been checked.
  if (::stat(destination.c_str(), &dest_st) == 0) {
    auto dir = fs::open_directory(destination);
    if (!dir) return std::unexpected(git_run::fs_failure("module_git: cannot read destination: ", dir.error()));
    auto names = fs::list_names(*dir);
    if (!names)
      return std::unexpected(git_run::fs_failure("module_git: cannot read destination: ", names.error().error));
    if (!names->empty()) {
      return std::unexpected(git_run::ModuleGitError::of(
          "module_git: acquire requires an empty module directory so selected source is not mixed with a scaffold"));
    }
  }
  // Must outlive the fetch near the end, which may read from the clone inside it.
  auto workspace = acquire_workspace();
  if (!workspace) return std::unexpected(workspace.error());
  const auto clone = workspace->path() / "clone";
  std::optional<std::filesystem::path> helper;
  // The helper is written inside the workspace, so it is removed together with it.
  if (credential.token) {
    auto written = write_askpass_helper(workspace->path());
    if (!written) return std::unexpected(written.error());
    helper = std::move(*written);
  }
  const bool local = is_local_source(source);
  // A plain directory has no `.git` directory of its own; it is copied and committed instead of
  // cloned.
  const bool source_is_plain_dir = git_run::detail::names_directory(source) &&
                                   !git_run::detail::names_directory(std::filesystem::path(source) / ".git");
  std::optional<std::filesystem::path> local_selection;
  if (directory && source_is_plain_dir) {
    const auto candidate = std::filesystem::path(source) / *directory;
    // Only a complete module is accepted as the subfolder; otherwise the source goes on to the
    // clone branch. With source `/src` and directory `repo/modules/core` the candidate is
    // `/src/repo/modules/core`.
    if (git_run::detail::names_directory(candidate) && check_complete_module_source(candidate))
      local_selection = candidate;
  }
  std::filesystem::path selected = clone;
  // The folder as a whole is tried first, so `directory` has no effect when the folder is itself a
  // complete module.
  if (source_is_plain_dir && check_complete_module_source(source)) {
    if (auto copied = copy_source_tree(source, clone, ""); !copied) return std::unexpected(copied.error());
    if (auto recorded = record_local_source(clone, settings.branch); !recorded)
      return std::unexpected(recorded.error());
  } else if (local_selection) {
    // The subfolder's content lands at the top of `clone`, so `selected` stays as it is.
    if (auto copied = copy_source_tree(*local_selection, clone, ""); !copied) return std::unexpected(copied.error());
    if (auto recorded = record_local_source(clone, settings.branch); !recorded)
      return std::unexpected(recorded.error());
  } else {
    std::optional<std::string> source_commit;
    if (directory && local) {
      // Resolved before the clone, so the checkout below uses the commit the source's HEAD named
      // at this point, whatever branch the settings name.
      auto head = run_workspace_git(source, {"rev-parse", "HEAD"});
      if (!head) return std::unexpected(head.error());
      source_commit = std::string(text::trim_unicode(*head));
    }
    std::vector<std::string> args = {"clone"};
    // Only a repository that official_repository_url does not recognise is asked for with its
    // newest commit alone; a recognised one keeps its history.
    if (!official_repository_url(settings.repository)) args.insert(args.end(), {"--depth", "1"});
    if (directory && local) {
      // The working tree stays empty until the detached checkout of `source_commit` fills it.
      args.emplace_back("--no-checkout");
    } else {
      args.insert(args.end(), {"--branch", settings.branch});
    }
    if (!local) args.emplace_back("--single-branch");
    // The `--` ends the options, so a source that starts with a dash is read as a repository and
    // not as a flag.
    args.insert(args.end(), {"--", source, clone.string()});
    auto command = workspace_command(workspace->path(), args);
    apply_network_git_env(command, credential, helper);
    if (!local) {
      // A caller names this source: it passes the outbound destination check,
      // and git connects only to the addresses that passed.
      auto pins = pack::pin_remote_hosts({source}, pack::pack_git_network().resolve, pack::RemoteSchemes::kModuleGit);
      // Only a refusal passes its own text on; other failures get a general message.
      if (!pins) {
        return std::unexpected(
            git_run::ModuleGitError::of(pins.error().code == pack::PinErrc::kRefused
                                            ? "module_git: " + pins.error().text
                                            : std::string("module_git: the git remote cannot be checked")));
      }
      // Has to come before the command runs, because the pins reach git through its environment.
      for (const auto& pin : *pins) git_run::add_git_config(command.env, "http.curloptResolve", pin);
    }
    auto ran = proc::run(command);
    if (!ran) return std::unexpected(git_run::git_unavailable_error(ran.error().detail));
    if (!ran->success()) {
      auto classified = classify_network_git_failure(lossy(ran->err), credential);
      // A credential failure is returned unchanged, so the caller can still recognise it as one;
      // the rest are wrapped in a message that names the repository and branch.
      if (classified.credential()) return std::unexpected(std::move(classified));
      return std::unexpected(git_run::ModuleGitError::of(fmt::format(
          "module_git: acquire failed: could not clone `{}` branch `{}`. Check the URL, branch and access. {}",
          settings.repository, settings.branch, classified.message)));
    }
    if (source_commit) {
      auto detached = run_workspace_git(clone, {"checkout", "-q", "--detach", *source_commit});
      if (!detached) return std::unexpected(detached.error());
    }
    // The argument wins over the settings: `directory` = `a` with settings.directory = `b` selects
    // `clone/a`.
    const std::optional<std::string> chosen = directory ? directory : settings.directory;
    if (chosen) {
      selected = clone / *chosen;
      if (!git_run::detail::names_directory(selected)) {
        return std::unexpected(git_run::ModuleGitError::of(
            fmt::format("module_git: acquire failed: directory `{}` is not in that repository", *chosen)));
      }
    }
  }
  // Checked before the destination is created, so a refused source leaves no module directory
  // behind.
  if (auto complete = check_complete_module_source(selected); !complete) return std::unexpected(complete.error());
  if (auto made = fs::open_or_create_path_nofollow(destination, 0777); !made) {
    return std::unexpected(git_run::fs_failure("module_git: cannot create module directory: ", made.error().error));
  }
  if (auto copied = copy_source_tree(selected, destination, ""); !copied) return std::unexpected(copied.error());
  const auto paths = git_run::module_git_paths(git_run::git_home_of(destination));
  if (auto home = fs::open_or_create_path_nofollow(paths.home, 0777); !home) {
    return std::unexpected(git_run::fs_failure("module_git: cannot create Git home: ", home.error().error));
  }
  if (auto saved = save_git_settings(paths, settings); !saved) return std::unexpected(saved.error());
  // Read after any detached checkout, so this is the commit whose files were copied. The final
  // check compares against it.
  auto head = run_workspace_git(clone, {"rev-parse", "HEAD"});
  if (!head) return std::unexpected(head.error());
  const std::string retained(text::trim_unicode(*head));
  // The order matters: the remotes are stored in the Git directory, and the fetch from `origin`
  // needs the remote to be set.
  if (auto ok = git_run::prepare_git_dir(paths); !ok) return std::unexpected(ok.error());
  if (auto ok = sync_remotes(paths, settings); !ok) return std::unexpected(ok.error());
  if (!local || source == settings.repository) {
    auto fetched = run_network_git(paths, git_run::default_identity(), credential, {"fetch", "origin"});
    if (!fetched) return std::unexpected(fetched.error());
  } else {
    if (!text::is_valid_utf8(clone.string())) {
      return std::unexpected(git_run::ModuleGitError::of("module_git: acquire failed: clone path is not UTF-8"));
    }
    // A local source that is not the configured repository may hold a commit `origin` does not
    // have, so it is fetched from the temporary clone, whose HEAD is `retained`.
    auto fetched = git_run::run_git(paths, git_run::default_identity(), {"fetch", clone.string(), "HEAD"});
    if (!fetched) return std::unexpected(fetched.error());
  }
  // Comes after the fetch because git refuses to point a ref at an object it does not have.
  // Updating HEAD moves the branch it refers to.
  if (auto ok = git_run::run_git(paths, git_run::default_identity(), {"update-ref", "HEAD", retained}); !ok)
    return std::unexpected(ok.error());
  // Fills the index from the commit without touching the files on disk, so the staging that
  // follows starts from the commit and not from an empty index.
  if (auto ok = git_run::run_git(paths, git_run::default_identity(), {"read-tree", "HEAD"}); !ok)
    return std::unexpected(ok.error());
  if (auto ok = stage_module_files(destination, paths, settings); !ok) return std::unexpected(ok.error());
  auto status = status_after_change(destination, paths, settings);
  if (!status) return status;
  // A status with no current commit fails as well, so success means that HEAD is exactly the
  // selected commit.
  if (!status->current_commit || *status->current_commit != retained) {
    return std::unexpected(git_run::ModuleGitError::of("module_git: acquire failed: selected commit was not retained"));
  }
  return status;
}

// Tries the given repository first and then the one from the environment. Within each, the
// preferred folder comes before `repo/modules/<kind>`, and that before the repository itself. A
// kind other than `root` or `core` finds nothing.
std::optional<OfficialSourceLocation> find_official_module_source(const std::filesystem::path& source_repository,
                                                                  const std::optional<std::string>& kind,
                                                                  const std::optional<std::string>& preferred) {
  if (!kind || (*kind != "root" && *kind != "core")) return std::nullopt;
  std::vector<std::filesystem::path> candidates = {source_repository};
  // Skipped when it is the same path, which would only repeat the same checks.
  if (const char* extra = std::getenv("KAVRO_SOURCE_REPOSITORY"); extra != nullptr && source_repository != extra) {
    candidates.emplace_back(extra);
  }
  const std::string official = "repo/modules/" + *kind;
  for (const auto& c : candidates) {
    if (!git_run::detail::names_directory(c)) continue;
    if (preferred && git_run::detail::names_directory(c / *preferred) && check_complete_module_source(c / *preferred)) {
      return OfficialSourceLocation{c, preferred};
    }
    if (git_run::detail::names_directory(c / official) && check_complete_module_source(c / official)) {
      return OfficialSourceLocation{c, official};
    }
    // No directory in the result means that the repository's top folder is the module.
    if (check_complete_module_source(c)) return OfficialSourceLocation{c, std::nullopt};
  }
  return std::nullopt;
}

// Maps each relative path to the file's bytes, all held in memory. The names are collected first
// and each file is then opened anew without following links, so a file removed in between fails
// the whole read.
std::expected<std::map<std::string, std::string>, git_run::ModuleGitError> read_source_tree(
    const std::filesystem::path& root) {
  std::vector<std::string> files;
  std::optional<git_run::ModuleGitError> failure;
  walk_source_files(root, root, "", files, failure);
  if (failure) return std::unexpected(*failure);
  // The map sorts its keys anyway; sorting here fixes the order of reading, so with several
  // unreadable files the one reported does not depend on the listing order.
  std::ranges::sort(files);
  std::map<std::string, std::string> tree;
  for (const auto& rel : files) {
    const auto path = root / rel;
    auto dir = fs::open_path_nofollow(path.parent_path());
    if (!dir) return std::unexpected(git_run::fs_failure("module_git: cannot read " + rel + ": ", dir.error().error));
    auto bytes = fs::read_whole_regular_file_at(*dir, path.filename().string(), kSourceFileLimit);
    if (!bytes)
      return std::unexpected(git_run::fs_failure("module_git: cannot read " + rel + ": ", bytes.error().error));
    tree.emplace(rel, std::move(*bytes));
  }
  return tree;
}

// An unset directory becomes an empty string, so the request does not tell the two apart.
SourceAcquireRequest source_acquire_request(const GitSettings& settings, std::string_view commit) {
  return SourceAcquireRequest{settings.repository, std::string(commit), settings.directory.value_or("")};
}

}  // namespace kavro::module_git
