/*
 * Builds the reply and failure texts for the tools that change one file. Ordinary failures become
 * a plain sentence, whereas an operation whose outcome is unknown becomes a JSON object with
 * canonical_status "unknown", so that a client can tell "did not happen" from "may have happened".
 * Those objects take their paths and hash from the error's subject and second text, whose meaning
 * depends on the error kind.
 */
#include "file_tools/file_change_texts.hpp"

#include "file_tools/tool_text.hpp"

namespace kavro::file_tools {
namespace {

using CommitKind = repo::RepoCommitError::Kind;

// An error without an underlying cause gives an empty string, so the "detail" member is present
// either way.
std::string source_detail(const repo::RepoCommitError& error) {
  return error.source() ? error.source()->text() : std::string();
}

}  // namespace

std::string committed_file_json(const repo::CommittedFile& file) {
  return sorted_object_text({
      {"canonical_status", text_value("committed"), {}},
      {"path", text_value(file.committed_path), {}},
      {"sha256", text_value(file.sha256), {}},
      {"size", number_value(file.size), {}},
      {"sync_status", text_value("pending"), {}},
  });
}

// For an unknown commit the subject is the path and the second text is the content hash, which
// lets the caller compare the file on disk with what was sent.
std::string create_file_error_text(const repo::RepoCommitError& error) {
  if (error.kind() != CommitKind::kCommitUnknown) return "create_file: " + error.text();
  return sorted_object_text({
      {"canonical_status", text_value("unknown"), {}},
      {"detail", text_value(source_detail(error)), {}},
      {"error", text_value("commit_unknown"), {}},
      {"path", text_value(error.subject()), {}},
      {"sha256", text_value(error.second()), {}},
  });
}

std::string edit_file_error_text(const repo::RepoCommitError& error) {
  // Unlike the other tools' texts, this one gets no tool name in front, and the unknown case below
  // has no "detail" member.
  if (error.kind() != CommitKind::kCommitUnknown) return error.text();
  return sorted_object_text({
      {"canonical_status", text_value("unknown"), {}},
      {"error", text_value("commit_unknown"), {}},
      {"path", text_value(error.subject()), {}},
      {"sha256", text_value(error.second()), {}},
  });
}

std::string edit_file_failure_text(const repo::TextEditError& error) {
  using Kind = repo::TextEditError::Kind;
  switch (error.kind) {
    case Kind::kRepo:
      // An error of this kind must carry its repository error, because the pointer is followed
      // without a test.
      return edit_file_error_text(*error.repo);
    case Kind::kNotFound:
      return "file not found";
    case Kind::kNotUtf8:
      return "file is not UTF-8 text";
    case Kind::kNoUniqueMatch:
      return std::string(repo::kEditNoUniqueMatch);
    case Kind::kChanged:
      return std::string(repo::kEditChanged);
    case Kind::kNotRegular:
      return "invalid file name: only regular files can be edited";
    case Kind::kInspectMode:
      return "inspect edited file mode: " + error.detail;
    case Kind::kPreserveMode:
      return "preserve edited file mode: " + error.detail;
  }
  // Reached only by a kind that has no case above; the raw detail is then the whole answer.
  return error.detail;
}

std::string move_receipt_text(std::string_view from_path, std::string_view to_path, std::uint64_t size) {
  return sorted_object_text({
      {"canonical_status", text_value("committed"), {}},
      {"from_path", text_value(std::string(from_path)), {}},
      {"link_effects", text_value("pending_sync"), {}},
      {"size", number_value(size), {}},
      {"sync_status", text_value("pending"), {}},
      {"to_path", text_value(std::string(to_path)), {}},
  });
}

// Here the subject is the source path and the second text is the destination, not a hash as in the
// commit case.
std::string move_error_text(const repo::RepoCommitError& error) {
  if (error.kind() != CommitKind::kMoveUnknown) return "move_file: " + error.text();
  return sorted_object_text({
      {"canonical_status", text_value("unknown"), {}},
      {"detail", text_value(source_detail(error)), {}},
      {"error", text_value("move_unknown"), {}},
      {"from_path", text_value(error.subject()), {}},
      {"to_path", text_value(error.second()), {}},
  });
}

std::string delete_file_failure_text(const repo::RepoCommitError& error) {
  if (error.kind() != CommitKind::kDeleteUnknown) return "delete_file: " + error.text();
  return sorted_object_text({
      {"canonical_status", text_value("unknown"), {}},
      {"detail", text_value(source_detail(error)), {}},
      {"error", text_value("delete_unknown"), {}},
      {"path", text_value(error.subject()), {}},
  });
}

}  // namespace kavro::file_tools
