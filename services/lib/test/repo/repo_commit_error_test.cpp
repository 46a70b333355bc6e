/*
 * Pins the message of repository commit errors and which of them leave the outcome on disk
 * unknown. The errors are built directly through their factories with chosen errno values, so no
 * file system is involved. Other repository tests compare the same messages literally, so a
 * changed wording has to be changed there too.
 */
#include "repo/repo_commit_error.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::repo {
namespace {

TEST(RepoCommitError, Texts) {
  auto eio = fs::Error::from_errno(EIO);
  // An errno cause is rendered as the system's message plus its number, a custom cause as its bare
  // text. The atomic no-replace error is the exception: it is given EINVAL but does not show it.
  // storage_cap passes its text through unchanged, while storage_cap_error puts the failed step in
  // front.
  const std::vector<std::pair<RepoCommitError, std::string>> cases = {
      {RepoCommitError::invalid_attested_binding(),
       "module repo binding requires tenant/module identities and an attested record principal"},
      {RepoCommitError::invalid_directory("not a directory"), "invalid relative directory: not a directory"},
      {RepoCommitError::invalid_name("empty path segment"), "invalid file name: empty path segment"},
      {RepoCommitError::path_too_long(), "relative repo path is too long"},
      {RepoCommitError::excluded_path("a.tmp"), "repo path is excluded from canonical projection: a.tmp"},
      {RepoCommitError::already_exists("a.md"), "destination already exists: a.md"},
      {RepoCommitError::unauthorized("a.md"), "target record is not authorized to write: a.md"},
      {RepoCommitError::unauthorized_read("a.md"), "target record is not authorized to read: a.md"},
      {RepoCommitError::authorization_check_failed("boom"), "target authorization check failed: boom"},
      {RepoCommitError::too_large(10), "upload exceeded maximum size of 10 bytes"},
      {RepoCommitError::storage_cap("over the cap"), "over the cap"},
      {RepoCommitError::upload_aborted(), "upload stream is already aborted"},
      {RepoCommitError::temporary_name_attempts_exhausted(16),
       "could not allocate an adjacent temporary file after 16 attempts"},
      {RepoCommitError::atomic_no_replace_unavailable("a.md", fs::Error::from_errno(EINVAL)),
       "atomic no-replace publication is unavailable for a.md"},
      {RepoCommitError::io("open resolved repo root", fs::Error::from_errno(ELOOP)),
       "open resolved repo root: Too many levels of symbolic links (os error 40)"},
      {RepoCommitError::io("publish unprepared repo file",
                           fs::Error::custom("prepare_for_commit must complete before publication")),
       "publish unprepared repo file: prepare_for_commit must complete before publication"},
      {RepoCommitError::commit_unknown("a.md", std::string(64, 'a'), eio),
       "commit durability is unknown for a.md: Input/output error (os error 5)"},
      {RepoCommitError::delete_unknown("d", eio),
       "deletion durability is unknown for d: Input/output error (os error 5)"},
      {RepoCommitError::source_missing("a.md"), "source file does not exist: a.md"},
      {RepoCommitError::move_unknown("a/x.md", "b/x.md", eio),
       "move durability is unknown for a/x.md -> b/x.md: Input/output error (os error 5)"},
      {storage_cap_error("cap function failed"), "check the canonical storage cap: cap function failed"},
  };
  for (const auto& [error, want] : cases) {
    EXPECT_EQ(error.text(), want);
  }
}

// Uncertain means that the change may or may not have survived, so the caller cannot treat it as
// either done or undone.
TEST(RepoCommitError, OnlyTheThreeDurabilityKindsAreUncertain) {
  auto eio = fs::Error::from_errno(EIO);
  EXPECT_TRUE(RepoCommitError::commit_unknown("a", "d", eio).durability_unknown());
  EXPECT_TRUE(RepoCommitError::delete_unknown("a", eio).durability_unknown());
  EXPECT_TRUE(RepoCommitError::move_unknown("a", "b", eio).durability_unknown());
  // The same EIO as above, but as a plain io error: the factory that built the error decides the
  // answer, not the errno inside it.
  EXPECT_FALSE(RepoCommitError::io("publish file with replacement", eio).durability_unknown());
  EXPECT_FALSE(RepoCommitError::already_exists("a").durability_unknown());
  // The digest travels with the error though it is not shown.
  EXPECT_EQ(RepoCommitError::commit_unknown("a", "digest", eio).second(), "digest");
}

}  // namespace
}  // namespace kavro::repo
