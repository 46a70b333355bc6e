#include "repo/granted_read.hpp"

#include "repo/grant_query.hpp"
#include "repo/repo_access.hpp"

namespace kavro::repo {

boost::asio::awaitable<std::expected<void, RepoCommitError>> check_read_grant(const request::RequestSession& session,
                                                                              std::string path) {
  auto granted = co_await ask_path_grant(session, GrantNeed::kFile, path);
  if (!granted) co_return std::unexpected(std::move(granted.error()));
  if (!*granted) co_return std::unexpected(RepoCommitError::unauthorized_read(std::move(path)));
  co_return std::expected<void, RepoCommitError>{};
}

boost::asio::awaitable<std::expected<std::optional<std::string>, RepoCommitError>> read_granted_file(
    const request::RequestSession& session, std::string path, std::uint64_t max_bytes) {
  auto before = co_await check_read_grant(session, path);
  if (!before) co_return std::unexpected(std::move(before.error()));
  auto held = read_repo_file(session.repo_target(), path, max_bytes);
  // A grant withdrawn while the bytes were read must not leak them: the held
  // outcome, bytes or error, is dropped with the refusal.
  auto after = co_await check_read_grant(session, path);
  if (!after) co_return std::unexpected(std::move(after.error()));
  co_return held;
}

}  // namespace kavro::repo
