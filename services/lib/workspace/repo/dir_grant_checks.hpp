#pragma once
// The write-grant claims of a folder delete or move, derived from its
// inventory, and their proof by the database for the caller of a request:
// write on every path touched, read on every file whose bytes move, and never
// the repository root itself for anyone but an administrator.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "repo/dir_error_code.hpp"
#include "repo/dir_inventory.hpp"
#include "request/request_session.hpp"

namespace kavro::repo {

struct DirectoryGrantCheck {
  std::string path;  // a directory's ends in '/'; the root is ""
  bool directory = false;
  bool read = false;  // also needs the file grant (its content is read)

  friend bool operator==(const DirectoryGrantCheck&, const DirectoryGrantCheck&) = default;
};

// Checks proven by one statement: bounds the binding of one query.
inline constexpr std::size_t kGrantCheckChunk = 512;

// The check of one directory: path + "/" (the root stays ""), no read.
[[nodiscard]] DirectoryGrantCheck directory_grant_check(std::string_view directory);

// A delete (no destination): one check per directory in map order, then one
// per file (read). A move: each source check followed by its destination
// check (files there need no read).
[[nodiscard]] std::vector<DirectoryGrantCheck> directory_grant_checks(const DirectoryInventory& inventory,
                                                                      std::optional<std::string_view> destination);

// Success when the database answers exactly true for every chunk of 512
// checks, in order; the first other answer is kForbidden. A failed question
// (database error, an uncertain session) is kUnavailable. An empty list
// succeeds without a query.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RepoErrorCode>> check_directory_grants(
    const request::RequestSession& session, std::vector<DirectoryGrantCheck> checks);

}  // namespace kavro::repo
