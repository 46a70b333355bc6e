#pragma once
// The `repository` row of a hosted repository as the service reads it (owner,
// upstream, grants), the small JSON readers it is read with, and the decision
// whether an authenticated git caller may read the repository.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kavro::hosted_git {

// Module: a module's own repository; Release: the official "core" and "root".
struct RepoOwner {
  enum class Kind { kModule, kRelease };
  Kind kind = Kind::kRelease;
  std::string module;       // kModule only
  std::string incarnation;  // kModule only

  friend bool operator==(const RepoOwner&, const RepoOwner&) = default;
};

// Where a hosted repository came from, and through which module.
struct RepoUpstream {
  std::string repo;
  std::string module;
  std::string incarnation;

  friend bool operator==(const RepoUpstream&, const RepoUpstream&) = default;
};

struct HostedRepoRow {
  std::string id;  // the id the caller asked for, never read from the row
  RepoOwner owner;
  std::optional<std::string> path;
  std::optional<std::string> applied;
  std::optional<RepoUpstream> upstream;
  std::vector<json::Value> grants;  // copied unchanged
  std::int64_t grants_version = 0;
  std::optional<std::string> name;
  std::optional<std::string> description;
};

// The authenticated caller of a hosted git request. The read decision looks
// at module, incarnation and `usable` only.
struct HostedGitCaller {
  std::string token_id;
  std::string user;
  std::string module;
  std::string incarnation;
  std::uint64_t key_epoch = 0;
  std::optional<std::uint64_t> home_key_epoch;
  bool usable = false;
};

// A non-negative integer without fraction or exponent; nothing otherwise.
[[nodiscard]] std::optional<std::uint64_t> json_u64(const json::Value* value);
// Nothing for absent, null, "" and "NONE"; a text itself; any other value as
// its compact JSON text.
[[nodiscard]] std::optional<std::string> json_text(const json::Value* value);
// json_text of the field; nothing when `object` is no object or lacks it.
[[nodiscard]] std::optional<std::string> json_field_text(const json::Value& object, std::string_view name);

// The key of a record link: of a text, the key of a record id in any
// spelling of the database's (db::read_record_id), or the text itself when it
// holds no colon and no quote; of an object, its text "id" unchanged.
[[nodiscard]] std::optional<std::string> record_key_text(const json::Value& value);
// The key of a record id (objects unwrapped through "id") as record_key_text
// reads a text.
[[nodiscard]] std::optional<std::string> record_key(const json::Value& value);

[[nodiscard]] json::Value repo_owner_json(const RepoOwner& owner);
// Null when there is no upstream.
[[nodiscard]] json::Value repo_upstream_json(const std::optional<RepoUpstream>& upstream);
[[nodiscard]] std::optional<RepoUpstream> parse_repo_upstream(const json::Value& value);

// Nothing for a row without a valid owner; a malformed upstream reads as none.
[[nodiscard]] std::optional<HostedRepoRow> parse_hosted_repo_row(std::string_view id, const json::Value& row);

// The repository id when the caller may read it. An unapplied module
// repository is readable by its own module and incarnation only; otherwise
// ownership or the first matching grant ("everyone" while "active", or the
// caller's module and incarnation) decides.
[[nodiscard]] std::optional<std::string> hosted_repo_read_access(const HostedGitCaller& caller,
                                                                 const HostedRepoRow& row);

}  // namespace kavro::hosted_git
