// The failure texts of the file-changing tools: a change that reached the
// disk without proof of durability is a JSON object a client can read (its
// paths escaped by the writer); everything else is one prefixed line.

#include "file_tools/file_change_texts.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace kavro::file_tools {
namespace {

using repo::RepoCommitError;

// Builds each text from a RepoCommitError value, or from plain receipt arguments, and compares it
// whole with the expected string, so a changed key, key order or escape fails. For each of the
// move, delete, create and edit functions one row takes the unknown outcome and one a different
// error; a last row covers the move receipt. The objects list their keys alphabetically, and the
// four unknown rows share one EIO error value.
TEST(FileChangeTexts, UnknownDurabilityIsAnObjectEverythingElseALine) {
  // EIO is 5 on Linux, which gives the "(os error 5)" in the expected details. The edit row passes
  // the same error but expects an object without a detail key.
  const auto eio = fs::Error::from_errno(EIO);
  struct Case {
    std::string_view name;
    std::string got, want;
  };
  const Case cases[] = {
      {"move unknown", move_error_text(RepoCommitError::move_unknown("a \"q\".md", "b\n.md", eio)),
       R"x({"canonical_status":"unknown","detail":"Input/output error (os error 5)","error":"move_unknown",)x"
       R"x("from_path":"a \"q\".md","to_path":"b\n.md"})x"},
      {"move other", move_error_text(RepoCommitError::already_exists("b.md")),
       "move_file: destination already exists: b.md"},
      {"delete unknown", delete_file_failure_text(RepoCommitError::delete_unknown("docs/old.md", eio)),
       R"x({"canonical_status":"unknown","detail":"Input/output error (os error 5)","error":"delete_unknown",)x"
       R"x("path":"docs/old.md"})x"},
      {"delete other", delete_file_failure_text(RepoCommitError::invalid_name("only regular files can be deleted")),
       "delete_file: invalid file name: only regular files can be deleted"},
      {"create unknown", create_file_error_text(RepoCommitError::commit_unknown("n.md", "ab12", eio)),
       R"x({"canonical_status":"unknown","detail":"Input/output error (os error 5)","error":"commit_unknown",)x"
       R"x("path":"n.md","sha256":"ab12"})x"},
      {"create other", create_file_error_text(RepoCommitError::too_large(10)),
       "create_file: upload exceeded maximum size of 10 bytes"},
      {"edit unknown", edit_file_error_text(RepoCommitError::commit_unknown("n.md", "ab12", eio)),
       R"x({"canonical_status":"unknown","error":"commit_unknown","path":"n.md","sha256":"ab12"})x"},
      {"edit other", edit_file_error_text(RepoCommitError::unauthorized("n.md")),
       "target record is not authorized to write: n.md"},
      {"receipt", move_receipt_text("a.md", "b.md", 0),
       R"x({"canonical_status":"committed","from_path":"a.md","link_effects":"pending_sync","size":0,)x"
       R"x("sync_status":"pending","to_path":"b.md"})x"},
  };
  for (const auto& c : cases) {
    // The got texts were computed while the table was built, so the row name in the trace is what
    // ties a failed comparison to its call.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace kavro::file_tools
