#pragma once
// The arguments of `module_git`: the target module and, beside it in the
// same object, the one Git request record that the Git settings door also
// reads on its own. Reading the pair takes passes (see RecordSpec::flattened).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tool_kit/arg_spec.hpp"

namespace kavro::tool_kit {

enum class GitAction : std::uint8_t {
  kStatus,
  kSaveConnection,
  kRemoveConnection,
  kRemoveTolvarn,
  kAddTolvarn,
  kConfigure,
  kPullUpstream,
  kCommit,
  kPush,
  kInspectPublication,
  kPrepareSource,
  kPushSource,
  kBeginGithub,
  kCancelGithub,
};

extern const EnumSpec kGitAction;

struct GitRequest {
  GitAction action = GitAction::kStatus;
  std::optional<std::string> connection_id;
  std::optional<std::string> connection_name;
  std::optional<std::string> credential;
  std::optional<std::string> secret;  // a raw repository token
  std::optional<std::string> repository;
  std::optional<std::string> branch;
  std::optional<std::string> directory;
  std::optional<std::string> upstream;
  std::optional<std::string> upstream_branch;
  std::optional<std::string> upstream_connection;
  std::optional<std::string> repository_connection;
  std::optional<std::string> message;
  std::optional<std::map<std::string, std::string>> connections;
  std::optional<std::string> pull_source;
  std::optional<std::vector<std::string>> exclude_paths;
  std::optional<std::string> publication_commit;
  std::optional<std::string> publication_review;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

struct ModuleGitArgs {
  std::string module;
  GitRequest request;
};

extern const RecordSpec kGitRequest;
extern const RecordSpec kModuleGitArgs;

// Fails with the reader's text. The pair: a wrong `module`, then a missing
// one, then the request's fields, then "unknown field `k`" without a list.
[[nodiscard]] std::expected<ModuleGitArgs, std::string> deserialize_module_git_args(const nlohmann::json& v);
// The request alone, a plain record (unknown keys refused at once, listed).
[[nodiscard]] std::expected<GitRequest, std::string> deserialize_git_request(const nlohmann::json& v);

}  // namespace kavro::tool_kit
