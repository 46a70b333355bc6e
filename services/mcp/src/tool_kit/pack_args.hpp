#pragma once
// The arguments of `pack`: the module, the operation and its operands,
// among them the views recorded with adopted screens (nested records).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tool_kit/arg_spec.hpp"

namespace kavro::tool_kit {

enum class PackAction : std::uint8_t {
  kList,
  kPreview,
  kInstall,
  kUpdate,
  kRemove,
  kInit,
  kConnect,
  kAdopt,
  kFork,
  kRestore,
  kMigrate,
  kPush,
  kApply,
  kResolve,
  kCredential,
  kOutdated,
};

extern const EnumSpec kPackAction;

struct PackViewArg {
  std::string id;
  std::string label;
};

struct PackArgs {
  std::string module;
  PackAction action = PackAction::kList;
  std::optional<std::string> repository;
  std::optional<std::string> name;
  std::optional<std::string> source_ref;
  std::optional<std::string> accept_commit;
  std::optional<std::string> bound_prefix;
  std::optional<std::string> mode;
  std::optional<std::string> message;
  std::optional<std::string> version;
  std::optional<std::string> prefix;
  std::vector<std::string> tools;
  std::vector<std::string> heartbeats;
  std::optional<std::string> screens;
  std::vector<PackViewArg> views;
  std::optional<std::string> token;  // a secret
  std::optional<std::string> connection;
};

extern const RecordSpec kPackViewArg;
extern const RecordSpec kPackArgs;

// Fails with the reader's text.
[[nodiscard]] std::expected<PackArgs, std::string> deserialize_pack_args(const nlohmann::json& v);

}  // namespace kavro::tool_kit
