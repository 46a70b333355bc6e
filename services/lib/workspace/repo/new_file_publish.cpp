#include "repo/new_file_publish.hpp"

#include <limits>

namespace kavro::repo {

std::expected<CommittedFile, RepoCommitError> publish_new_file(const fs::SharedDirFd& dir, std::string committed_path,
                                                               std::string name, std::string_view bytes) {
  // The caller has the bytes in hand already; a cap would only restate their
  // size.
  constexpr auto kNoCap = std::numeric_limits<std::uint64_t>::max();
  auto temp = create_adjacent_temp(dir, std::move(committed_path), {}, std::move(name), kNoCap);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (auto w = write_adjacent_temp(*temp, bytes); !w) return std::unexpected(std::move(w.error()));
  if (auto p = prepare_for_commit(*temp); !p) return std::unexpected(std::move(p.error()));
  return publish_repo_file(std::move(*temp), fs::RenameMode::kNoReplace);
}

}  // namespace kavro::repo
