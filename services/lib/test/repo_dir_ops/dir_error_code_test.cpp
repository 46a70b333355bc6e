// The stable codes and messages of folder operations and the two
// conversions from the file layer's errors.

#include "repo/dir_error_code.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "repo/directory_listing.hpp"
#include "repo/repo_path.hpp"

namespace kavro::repo {
namespace {

using Kind = RepoErrorCode::Kind;

// Pins code and message together, row by row. kInvalidPath shows up twice: built plainly it has
// the stock sentence, while invalid_path_with_message("own words") keeps the code invalid_path and
// replaces just the sentence, so a caller that branches on the code need not know about custom
// wording.
TEST(RepoErrorCode, CodesAndMessages) {
  struct Case {
    RepoErrorCode code;
    std::string_view text, message;
  };
  const Case cases[] = {
      {RepoErrorCode(Kind::kInvalidPath), "invalid_path", "invalid directory operation path"},
      {RepoErrorCode::invalid_path_with_message("own words"), "invalid_path", "own words"},
      {RepoErrorCode(Kind::kForbidden), "forbidden", "directory operation not permitted"},
      {RepoErrorCode(Kind::kIncompleteInventory), "incomplete_inventory",
       "directory inventory cannot be safely operated on"},
      {RepoErrorCode(Kind::kNotEmpty), "not_empty", "directory is not empty"},
      {RepoErrorCode(Kind::kNotFound), "not_found", "directory not found"},
      {RepoErrorCode(Kind::kStaleRevision), "stale_revision", "directory changed; review it and confirm again"},
      {RepoErrorCode(Kind::kAlreadyExists), "already_exists", "destination already exists"},
      {RepoErrorCode(Kind::kUnavailable), "unavailable", "directory operation could not be completed"},
  };
  for (const auto& c : cases) {
    // The first two rows share the text invalid_path, so a failure in one of them is told apart by
    // the printed message, not by the trace.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.code.code(), c.text);
    EXPECT_EQ(repo_error_message(c.code), c.message);
  }
}

// Several file-layer errors fold into one folder code and lose their own text:
// excluded_path(".git/x") yields invalid_path with the stock sentence, without naming .git/x.
// storage_cap is the exception here, since "the cap says no" arrives as the message.
// source_missing becomes stale_revision rather than not_found: a file that has gone means the
// folder changed, not that the folder is absent.
TEST(RepoErrorCode, FromCommitError) {
  const fs::Error eio = fs::Error::from_errno(EIO);
  struct Case {
    RepoCommitError error;
    std::string_view code, message;
  };
  // The first row gets its error from the real path check, so it relies on "a/../b.md" being
  // refused; the other rows build theirs by hand.
  const Case cases[] = {
      {checked_repo_file_path("a/../b.md").error(), "invalid_path", "invalid directory operation path"},
      {RepoCommitError::invalid_name("empty path segment"), "invalid_path", "invalid directory operation path"},
      {RepoCommitError::path_too_long(), "invalid_path", "invalid directory operation path"},
      {RepoCommitError::excluded_path(".git/x"), "invalid_path", "invalid directory operation path"},
      {RepoCommitError::already_exists("b/x.md"), "already_exists", "destination already exists"},
      {RepoCommitError::unauthorized("x"), "forbidden", "directory operation not permitted"},
      {RepoCommitError::unauthorized_read("x"), "forbidden", "directory operation not permitted"},
      {RepoCommitError::storage_cap("the cap says no"), "invalid_path", "the cap says no"},
      {RepoCommitError::source_missing("a/x.md"), "stale_revision", "directory changed; review it and confirm again"},
      // A grant question that could not be answered is not a refusal.
      {RepoCommitError::authorization_check_failed("db down"), "unavailable",
       "directory operation could not be completed"},
      {RepoCommitError::invalid_attested_binding(), "unavailable", "directory operation could not be completed"},
      {RepoCommitError::too_large(10), "unavailable", "directory operation could not be completed"},
      {RepoCommitError::atomic_no_replace_unavailable("x", eio), "unavailable",
       "directory operation could not be completed"},
      {RepoCommitError::io("open repo directory without symlink traversal", eio), "unavailable",
       "directory operation could not be completed"},
      {RepoCommitError::delete_unknown("x", eio), "unavailable", "directory operation could not be completed"},
      {RepoCommitError::move_unknown("a", "b", eio), "unavailable", "directory operation could not be completed"},
      {RepoCommitError::commit_unknown("a", "00", eio), "unavailable", "directory operation could not be completed"},
  };
  for (const auto& c : cases) {
    // Eight rows expect the same unavailable pair, so the trace uses the file layer's own text to
    // show which one failed.
    SCOPED_TRACE(c.error.text());
    auto code = repo_error_from_commit_error(c.error);
    EXPECT_EQ(code.code(), c.code);
    EXPECT_EQ(repo_error_message(code), c.message);
  }
}

TEST(RepoErrorCode, FromPathErrorKeepsOnlyTheFolderLevelSentence) {
  // Taken from depth_limit_message instead of a literal, so the conversion has to recognise what
  // that function really produces; a rewording it misses fails on the message below.
  const std::string sentence = depth_limit_message(2049, 2048);
  auto deep = repo_error_from_path_error(RepoCommitError::invalid_directory(sentence));
  EXPECT_EQ(deep.code(), "invalid_path");
  EXPECT_EQ(repo_error_message(deep), sentence);

  struct Case {
    std::string_view name;
    RepoCommitError error;
  };
  // The rows miss the sentence by different routes: other wording, errors of the real path check,
  // the right kind with capitals, and the right words under invalid_name. The last one shows that
  // wording alone does not let a message through.
  const Case cases[] = {
      {"other directory message", RepoCommitError::invalid_directory("dot path segments are not allowed")},
      {"too long", checked_repo_dir_path(std::string(4097, 'a')).error()},
      {"under .git", checked_repo_dir_path("docs/.git").error()},
      // The test is case-sensitive and only for the directory kind.
      {"capitalised", RepoCommitError::invalid_directory("Folder Levels exceeded")},
      {"file name kind", RepoCommitError::invalid_name("too many folder levels")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = repo_error_from_path_error(c.error);
    EXPECT_EQ(code, RepoErrorCode(Kind::kInvalidPath));
    EXPECT_EQ(repo_error_message(code), "invalid directory operation path");
  }
}

}  // namespace
}  // namespace kavro::repo
