#pragma once
// The official seed: at start-up the trees repo/modules/core and
// repo/modules/root of a local release checkout's release commit become the
// `main` of the hosted repositories "core" and "root". Rows are made when
// missing, a commit only when the tree changed, and `main` moves only by one
// compare-and-move, so a failed or repeated seed changes nothing served.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"

namespace kavro::hosted_git {

inline constexpr std::string_view kSeedEmail = "release@kavro.invalid";

// The trimmed KAVRO_SOURCE_REPOSITORY, nothing when unset or blank.
[[nodiscard]] std::optional<std::filesystem::path> seed_source_repository(const std::optional<std::string>& value);

// Seeds both repositories, recording one "seed" event each; a failure of one
// never stops the other and leaves the warning "hosted git seed left main
// unchanged".
[[nodiscard]] boost::asio::awaitable<void> seed_official_repositories(std::filesystem::path module_root,
                                                                      std::filesystem::path source, db::DbClient db);

}  // namespace kavro::hosted_git
