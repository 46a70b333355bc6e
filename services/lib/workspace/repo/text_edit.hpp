#pragma once
// The edit of one passage of a repository text file for an admitted caller,
// shared by every road that edits (the file tools, the files API): read,
// replace the one occurrence, write back through a bound write that keeps
// the file's permission bits. Edits of one file through this process run one
// at a time, and a file changed by anyone else between the read and the
// publication is left as it is and reported, never overwritten.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "repo/adjacent_temp_file.hpp"
#include "repo/repo_commit_error.hpp"
#include "request/request_session.hpp"

namespace kavro::repo {

// The texts both roads answer the two edit conflicts with.
inline constexpr std::string_view kEditNoUniqueMatch =
    "edit_conflict: old_text must match exactly once in the current file";
inline constexpr std::string_view kEditChanged = "edit_conflict: the file changed during the edit; read it again";

struct TextEditRequest {
  std::string path;  // as the caller sent it; read and written normalised
  std::string old_text;
  std::string new_text;
  std::uint64_t limit = 0;  // the largest text handled, in bytes
  // Runs once the current text has been read and before anything is
  // written: where a test puts another writer.
  std::function<void()> after_read;
};

struct TextEditError {
  enum class Kind {
    kRepo,           // `repo` says what
    kNotFound,       // the file or a folder on its way does not exist
    kNotUtf8,        // the current bytes are not UTF-8
    kNoUniqueMatch,  // old_text does not occur exactly once
    kChanged,        // the file changed (or went) between the read and the publication
    kNotRegular,     // the target is no regular file when its mode is taken
    kInspectMode,    // its status could not be read: `detail`
    kPreserveMode,   // its mode could not be given to the new file: `detail`
  };
  Kind kind = Kind::kRepo;
  std::optional<RepoCommitError> repo;
  std::string detail;
};

// In order: kTooLarge (limit) for an old or new text over the limit; the
// normalised path's errors; the write grant, then the read grant (so no
// answer tells anything of a file the caller may not read); then, holding
// the file's lock, the read (kNotFound, the read's errors), kNotUtf8,
// kNoUniqueMatch or kTooLarge for a result over the limit, the bound write
// and its mode, the storage cap, the sync, the write grant again, and
// kChanged unless the file at the target is still the one read (same
// device, inode and SHA-256). A failure leaves the target as it was.
[[nodiscard]] boost::asio::awaitable<std::expected<CommittedFile, TextEditError>> edit_repo_text(
    const request::RequestSession& session, TextEditRequest request);

}  // namespace kavro::repo
