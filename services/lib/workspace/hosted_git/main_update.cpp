/*
 * Moves a repository's `main` to a new commit, bringing the commit's objects over first when the
 * target lacks them. A publication either goes straight to the move or passes through a quarantine
 * repository, where the fast-forward check runs before anything is written to the target. Both
 * ways end in move_target_main, which syncs objects, moves the ref and syncs the refs, in that
 * order, so a durable ref does not name objects that are not yet durable. `main` is read again at
 * several points because other git processes may move it meanwhile; the compare-and-swap in
 * update-ref settles such races.
 */
#include "hosted_git/main_update.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "hosted_git/detail/removal_guard.hpp"
#include "hosted_git/hosted_git_runner.hpp"
#include "hosted_git/hosted_id.hpp"
#include "hosted_git/hosted_objects.hpp"

namespace kavro::hosted_git {
namespace {

using error::LibError;

constexpr std::string_view kZeroId = "0000000000000000000000000000000000000000";
// How long a lock another git process holds on `main` is waited out, and how
// often `main` is looked at meanwhile.
constexpr std::chrono::seconds kLockWait{2};
constexpr std::chrono::milliseconds kLockPoll{5};

// Two absent values are equal, so a missing branch matches an expectation of no branch.
bool main_matches(const std::optional<std::string>& main, const std::optional<std::string>& expected) {
  return main == expected;
}

bool is_forty_hex(std::string_view word) {
  if (word.size() != 40) return false;
  for (char c : word) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A bare repository in tmp/ under the target's parent whose object store
// falls back on the target's, so a commit's missing objects are all it holds.
std::expected<std::filesystem::path, LibError> make_quarantine(const std::filesystem::path& target) {
  // The folder is a sibling of the target: for ROOT/core.git it is ROOT/tmp, the one the start-up
  // sweep empties.
  const auto tmp = target.parent_path() / "tmp";
  std::error_code ec;
  std::filesystem::create_directories(tmp, ec);
  if (ec) return std::unexpected(LibError(error::IoError::from_errno(ec.value())));
  const auto quarantine = tmp / new_hosted_id();
  auto quarantine_text = utf8_path(quarantine);
  if (!quarantine_text) return std::unexpected(quarantine_text.error());
  auto init = run_hosted_git_strict({"init", "--bare", "-b", "main", *quarantine_text});
  if (!init) return std::unexpected(init.error());
  // Git resolves a relative alternates entry against the objects folder holding the file, not the
  // working directory, so an absolute path is wanted. The path as given is the fallback when it
  // cannot be resolved.
  auto objects = std::filesystem::canonical(target / "objects", ec);
  if (ec) objects = target / "objects";
  const auto info = quarantine / "objects" / "info";
  std::filesystem::create_directories(info, ec);
  if (ec) return std::unexpected(LibError(error::IoError::from_errno(ec.value())));
  std::ofstream alternates(info / "alternates", std::ios::binary | std::ios::trunc);
  alternates << objects.string() << '\n';
  // Closing flushes the buffer, so the test below also sees a write that fails only at that point,
  // such as on a full disk.
  alternates.close();
  if (!alternates)
    return std::unexpected(LibError(error::IoError::custom("could not write the quarantine alternates")));
  return quarantine;
}

// Steps 9 to 11 of a publication: make the new objects durable, move `main`,
// make the refs durable.
std::expected<MainUpdate, LibError> move_target_main(const std::filesystem::path& target, std::string_view commit,
                                                     const std::optional<std::string>& target_main,
                                                     const std::optional<std::string>& expected) {
  // Leaving out what the old `main` reaches keeps the sync to the objects this commit adds. With
  // no old `main` the list is the commit's whole history.
  auto added = list_reachable_objects(target, commit, target_main);
  if (!added) return std::unexpected(added.error());
  auto synced = sync_new_objects(target, *added);
  if (!synced) return std::unexpected(synced.error());
  // This repeats the fast-forward check on the target itself, since `main` may have moved after
  // the caller's own check.
  auto moved = update_hosted_main(target, commit, expected);
  if (!moved) return std::unexpected(moved.error());
  // Updated also covers a `main` that another process had already moved to this commit; its refs
  // are synced here too before success is reported.
  if (moved->kind == MainUpdate::Kind::kUpdated) {
    auto refs = sync_ref_files(target);
    if (!refs) return std::unexpected(refs.error());
  }
  return moved;
}

}  // namespace

std::expected<std::optional<MainUpdate>, LibError> check_main_fast_forward(const std::filesystem::path& repo,
                                                                           std::string_view commit,
                                                                           const std::optional<std::string>& expected) {
  auto main = read_hosted_main(repo);
  if (!main) return std::unexpected(main.error());
  // With no branch there is nothing to descend from: an absent expectation passes, and a present
  // one is stale.
  if (!*main) {
    if (expected) return MainUpdate::stale();
    return std::optional<MainUpdate>();
  }
  if (!expected || *expected != **main) return MainUpdate::stale();
  auto repo_text = utf8_path(repo);
  if (!repo_text) return std::unexpected(repo_text.error());
  // Git exits with 0 when the first commit is an ancestor of the second or the same commit, so
  // publishing the current `main` again passes. Any other exit code, including the one for a
  // commit git cannot find, reads as a fast-forward rejection.
  auto out = run_hosted_git({"--git-dir", *repo_text, "merge-base", "--is-ancestor", *expected, std::string(commit)});
  if (!out) return std::unexpected(out.error());
  if (out->exit_code == 0) return std::optional<MainUpdate>();
  return MainUpdate::rejected("fast-forward");
}

std::expected<MainUpdate, LibError> update_hosted_main(const std::filesystem::path& repo, std::string_view commit,
                                                       const std::optional<std::string>& expected) {
  auto check = check_main_fast_forward(repo, commit, expected);
  if (!check) return std::unexpected(check.error());
  if (*check) return **check;
  auto repo_text = utf8_path(repo);
  if (!repo_text) return std::unexpected(repo_text.error());
  // For update-ref an all-zero old value means the ref must not exist yet, so a first publication
  // is guarded against a concurrent one as well.
  const std::string old = expected ? *expected : std::string(kZeroId);
  // Git compares the old value while holding the ref's lock, so a writer that slipped in after the
  // check above makes this fail instead of being overwritten.
  auto out = run_hosted_git({"--git-dir", *repo_text, "update-ref", "refs/heads/main", std::string(commit), old});
  if (!out) return std::unexpected(out.error());
  if (out->exit_code == 0) return MainUpdate::updated();
  // A failed command may still mean the wanted result: if another process made the same move
  // first, `main` already names the commit.
  auto main = read_hosted_main(repo);
  if (!main) return std::unexpected(main.error());
  if (*main && **main == commit) return MainUpdate::updated();
  const std::string reason = git_output_text(out->err);
  // Tells a lost race from a real refusal: a `main` that left the expected value is Stale, while
  // an unchanged one is Rejected with git's text.
  auto moved = main_moved_after_failure(repo, expected, reason);
  if (!moved) return std::unexpected(moved.error());
  return *moved ? MainUpdate::stale() : MainUpdate::rejected(reason);
}

std::expected<bool, LibError> main_moved_after_failure(const std::filesystem::path& repo,
                                                       const std::optional<std::string>& expected,
                                                       std::string_view git_error) {
  auto main = read_hosted_main(repo);
  if (!main) return std::unexpected(main.error());
  if (!main_matches(*main, expected)) return true;
  // Only a lock failure is worth waiting for, as its holder may be about to move `main`. Other
  // errors go straight to the last read.
  if (git_error.find(".lock") != std::string_view::npos) {
    const auto lock = repo / "refs" / "heads" / "main.lock";
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
      struct stat st {};
      // lstat looks at the lock entry itself, so a dangling link still counts as a lock. A failing
      // call, normally because the lock is gone, ends the wait.
      if (::lstat(lock.c_str(), &st) != 0) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      auto now_main = read_hosted_main(repo);
      if (!now_main) return std::unexpected(now_main.error());
      // Once `main` differs the answer is known, so the rest of the wait is skipped. At 5 ms a
      // step, 2 s allows at most about 400 looks.
      if (!main_matches(*now_main, expected)) break;
      std::this_thread::sleep_for(kLockPoll);
    }
  }
  // This read decides, whichever way the loop ended: the holder can move `main` and drop its lock
  // between the loop's read and the next lstat.
  auto last = read_hosted_main(repo);
  if (!last) return std::unexpected(last.error());
  return !main_matches(*last, expected);
}

std::expected<void, LibError> copy_hosted_objects(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination, std::string_view want,
                                                  const std::optional<std::string>& exclude) {
  auto source_text = utf8_path(source);
  if (!source_text) return std::unexpected(source_text.error());
  auto pack = hosted_git_command();
  pack.args = {"--git-dir", *source_text, "pack-objects", "--stdout", "--revs"};
  // With --revs the revisions come on standard input, one per line, and a leading ^ leaves out all
  // that the commit reaches. The excluded commit must exist in the source, or pack-objects fails.
  pack.stdin_data = std::string(want) + "\n";
  if (exclude) pack.stdin_data += "^" + *exclude + "\n";
  auto packed = run_hosted_command(pack);
  if (!packed) return std::unexpected(packed.error());
  if (!packed->success()) return error::db_failure("git pack-objects: " + git_output_text(packed->err));

  auto destination_text = utf8_path(destination);
  if (!destination_text) return std::unexpected(destination_text.error());
  auto unpack = hosted_git_command();
  // unpack-objects writes loose files rather than keeping the pack, which is the form
  // sync_new_objects can fsync one by one. --strict refuses objects that are malformed or link to
  // missing ones.
  unpack.args = {"--git-dir", *destination_text, "unpack-objects", "--strict"};
  unpack.stdin_data = std::move(packed->out);
  auto unpacked = run_hosted_command(unpack);
  if (!unpacked) return std::unexpected(unpacked.error());
  if (!unpacked->success()) return error::db_failure("git unpack-objects: " + git_output_text(unpacked->err));
  return {};
}

std::expected<std::vector<std::string>, LibError> list_reachable_objects(const std::filesystem::path& repo,
                                                                         std::string_view commit,
                                                                         const std::optional<std::string>& exclude) {
  auto repo_text = utf8_path(repo);
  if (!repo_text) return std::unexpected(repo_text.error());
  std::vector<std::string> args{"--git-dir", *repo_text, "rev-list", "--objects", std::string(commit)};
  if (exclude) args.push_back("^" + *exclude);
  auto out = run_hosted_git(args);
  if (!out) return std::unexpected(out.error());
  if (!out->success()) return error::db_failure("git rev-list: " + git_output_text(out->err));
  const std::string text = git_output_text(out->out);
  std::vector<std::string> ids;
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    // On a last line without a newline nl is npos, so substr takes all that is left and the next
    // line ends the loop.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // For trees and blobs rev-list prints the id, a space and a path; cutting at the first blank
    // keeps the id alone.
    const std::string_view word = line.substr(0, line.find_first_of(" \t\r"));
    if (is_forty_hex(word)) ids.emplace_back(word);
  }
  return ids;
}

std::expected<MainUpdate, LibError> publish_hosted_commit(const std::filesystem::path& target,
                                                          const std::filesystem::path& source, std::string_view commit,
                                                          const std::optional<std::string>& expected) {
  // Within one repository the commit needs no copy, and a target that already holds it, perhaps
  // from an earlier attempt, skips the quarantine too.
  bool copy_needed = target != source;
  if (copy_needed) {
    auto present = hosted_commit_exists(target, commit);
    if (!present) return std::unexpected(present.error());
    copy_needed = !*present;
  }
  if (!copy_needed) {
    // Checking first spares a stale or rejected request the object listing and the syncs.
    auto check = check_main_fast_forward(target, commit, expected);
    if (!check) return std::unexpected(check.error());
    if (*check) return **check;
    auto target_main = read_hosted_main(target);
    if (!target_main) return std::unexpected(target_main.error());
    return move_target_main(target, commit, *target_main, expected);
  }

  auto quarantine = make_quarantine(target);
  if (!quarantine) return std::unexpected(quarantine.error());
  // Declared as soon as the quarantine exists, so the early returns below, errors included, also
  // remove it.
  detail::RemovalGuard guard(*quarantine);
  const std::string quarantine_text = quarantine->string();

  auto target_main = read_hosted_main(target);
  if (!target_main) return std::unexpected(target_main.error());
  std::optional<std::string> first_exclude;
  if (*target_main) {
    // The quarantine's `main` mirrors the target's (reachable through the
    // alternates), so the checks below judge the target's own state.
    auto mirrored =
        run_hosted_git_strict({"--git-dir", quarantine_text, "update-ref", "refs/heads/main", **target_main});
    if (!mirrored) return std::unexpected(mirrored.error());
    // The target's `main` may be unknown to the source, and naming it there would fail the pack.
    // It is then not excluded, and the first pack carries the commit's full history.
    auto in_source = hosted_commit_exists(source, **target_main);
    if (!in_source) return std::unexpected(in_source.error());
    if (*in_source) first_exclude = *target_main;
  }
  auto copied = copy_hosted_objects(source, *quarantine, commit, first_exclude);
  if (!copied) return std::unexpected(copied.error());
  // The quarantine sees both the copied objects and, through the alternates, the target's, so
  // ancestry can be judged here. A stale or rejected commit returns before any of its objects
  // reach the target.
  auto check = check_main_fast_forward(*quarantine, commit, expected);
  if (!check) return std::unexpected(check.error());
  if (*check) return **check;
  // The second pack gets its own exclusion, looked up in the quarantine instead of the source.
  // Example: the target is at A and the source has A, B, C in a line; publishing C excludes A, so
  // just the objects added by B and C travel.
  auto second_exclude = existing_hosted_commit(*quarantine, *target_main);
  if (!second_exclude) return std::unexpected(second_exclude.error());
  auto delivered = copy_hosted_objects(*quarantine, target, commit, *second_exclude);
  if (!delivered) return std::unexpected(delivered.error());
  return move_target_main(target, commit, *target_main, expected);
}

std::expected<MainUpdate, LibError> publish_release_commit(const HostedGitStore& store, std::string_view id,
                                                           const std::filesystem::path& source, std::string_view commit,
                                                           const std::optional<std::string>& expected) {
  // The id is tested before a path is formed, and the match is exact, so "Core" is refused.
  if (id != "core" && id != "root") return MainUpdate::rejected("release");
  auto target = hosted_repo_path(store, id);
  if (!target) return std::unexpected(target.error());
  return publish_hosted_commit(target.value(), source, commit, expected);
}

}  // namespace kavro::hosted_git
