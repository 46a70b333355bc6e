#pragma once
// One `git cat-file --batch` kept running for a run of blob reads, each blob
// streamed straight into a file descriptor: no whole blob is ever held in
// memory. The child is killed with its process group when the stream is
// dropped unfinished.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "deployment/deployment_errors.hpp"

namespace kavro::deployment::detail {

class GitBlobStream {
 public:
  GitBlobStream(GitBlobStream&& other) noexcept;
  GitBlobStream& operator=(GitBlobStream&&) = delete;
  GitBlobStream(const GitBlobStream&) = delete;
  GitBlobStream& operator=(const GitBlobStream&) = delete;
  ~GitBlobStream();

  // Kind 7 when git cannot be started.
  [[nodiscard]] static std::expected<GitBlobStream, SourcePayloadError> start(const std::filesystem::path& git_dir);

  // Writes blob `object_id` to `out`: its header must name that object, type
  // "blob" and a decimal size, exactly that many bytes must follow and then a
  // line feed; kind 7 otherwise, and for a failed write.
  [[nodiscard]] std::expected<void, SourcePayloadError> copy_blob(std::string_view object_id, int out);

  // Closes git's input and waits for it; kind 7 for an unsuccessful exit.
  [[nodiscard]] std::expected<void, SourcePayloadError> finish();

 private:
  GitBlobStream(int pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  void close_pipes();

  int pid_ = -1;
  int in_ = -1;   // git's stdin
  int out_ = -1;  // git's stdout
};

}  // namespace kavro::deployment::detail
