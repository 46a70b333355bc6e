#pragma once
// Running git against a known repository for source binding and payload
// reads: a cleared environment (PATH, a private HOME, no system or global
// configuration, no lazy fetch, no prompt), argv only, never a shell.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "deployment/deployment_errors.hpp"
#include "proc/command.hpp"

namespace kavro::deployment::detail {

// git -C <dir> rev-parse --absolute-git-dir, made canonical; kind 0 on any failure.
[[nodiscard]] std::expected<std::filesystem::path, SourcePayloadError> git_absolute_dir(
    const std::filesystem::path& dir);

// Runs git with "--no-replace-objects --literal-pathspecs --git-dir <git_dir>"
// and `args`; returns standard output. Kind 0 when git cannot start, kind 7
// for an unsuccessful exit or output past `output_cap`.
[[nodiscard]] std::expected<std::string, SourcePayloadError> git_output(const std::filesystem::path& git_dir,
                                                                        const std::vector<std::string>& args,
                                                                        std::string_view stdin_data = {},
                                                                        std::size_t output_cap = 64u << 20);

// git_output that must be UTF-8 (else kind 7), trailing CR/LF removed.
[[nodiscard]] std::expected<std::string, SourcePayloadError> read_git_object_text(const std::filesystem::path& git_dir,
                                                                                  const std::vector<std::string>& args);

struct TreeBlob {
  std::string path;
  std::string object_id;
};

// ls-tree -z [-r] <commit> [-- <path>]: only regular blobs (mode 100644 or
// 100755) with safe UTF-8 paths; kind 5 for links (unless `skip_links`, which
// leaves them out), submodules, trees and malformed records, kind 4 for an
// unsafe path.
[[nodiscard]] std::expected<std::vector<TreeBlob>, SourcePayloadError> git_ls_tree_blobs(
    const std::filesystem::path& git_dir, std::string_view commit, bool recursive, const std::string* path,
    bool skip_links = false);

// The command line of a git run against `git_dir` with the release side's
// environment: "--no-replace-objects --literal-pathspecs --git-dir <dir>" and `args`.
[[nodiscard]] proc::Command git_dir_command(const std::filesystem::path& git_dir, std::vector<std::string> args);

// Reads blobs in order through one `git cat-file --batch`. Each blob may be
// at most `limit(i)` bytes, asked just before it is taken (kind 6 beyond);
// headers that are not "<id> blob <size>" and missing objects are kind 7.
class BlobBatch {
 public:
  virtual ~BlobBatch() = default;
  // The remaining limit for the next blob.
  [[nodiscard]] virtual std::uint64_t next_limit() = 0;
  virtual void take(std::string bytes) = 0;
};
[[nodiscard]] std::expected<void, SourcePayloadError> read_blobs(const std::filesystem::path& git_dir,
                                                                 const std::vector<std::string>& object_ids,
                                                                 std::uint64_t total_budget, BlobBatch& sink);

}  // namespace kavro::deployment::detail
