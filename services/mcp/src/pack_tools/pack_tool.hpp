#pragma once
// The pack tool: an administrator's pack actions on one admitted module,
// one at a time per module (the pack action lock), each followed by the
// steps it asks for (removal statements, forgotten sync state, the schema
// apply with pack bots, the undo of a change the apply refused, the
// pack_install rows, and the web app rebuilt once the lock is let go), all
// reported in one JSON object.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/in_process_route.hpp"
#include "config/env_config.hpp"
#include "git_run/git_home.hpp"
#include "pack/archive_limits.hpp"
#include "pack/install_record.hpp"
#include "pack_tools/pack_outcome.hpp"
#include "request/request_session.hpp"
#include "tool_kit/pack_args.hpp"

namespace kavro::pack_tools {

inline constexpr std::string_view kPackTool = "pack";
inline constexpr std::string_view kPackNotAdministrator = "pack: an administrator has to do this";

// The credential a pack action's git runs carry: a token only with the
// repository it is bound to. A renewed GitHub credential comes with the
// module's credential lock, held until the action's git work is over.
struct PackTaskCredential {
  std::optional<std::string> token;
  std::optional<std::string> repository;
  std::optional<git_run::GitLockGuard> held_lock;
};

// The trimmed arguments an action requires, checked in its order; the
// first missing one is "pack: {field} is required".
struct PackOperands {
  std::string repository;  // required, or trimmed (empty when absent)
  std::string name;
  std::string prefix;
  std::string version;
  std::string message;  // push: required; apply: as given, or the default
  pack::PackRemovalMode mode = pack::PackRemovalMode::kDryRun;
};
[[nodiscard]] std::expected<PackOperands, std::string> pack_operands(const tool_kit::PackArgs& args);

// The action's one blocking task and the prepared follow-ups; every failure
// text starts with "pack: ".
[[nodiscard]] boost::asio::awaitable<std::expected<PreparedPackAction, std::string>> prepare_pack_action(
    std::filesystem::path root, const tool_kit::PackArgs& args, PackTaskCredential credential,
    pack::ArchiveLimits limits);

// The pack_install row of the record, then its row file.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> record_pack_install(
    request::RequestSession& session, const pack::InstallRecord& record);
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> delete_pack_install(
    request::RequestSession& session, std::string id);
// The schema and sync ledger entries of the purged prefix's folder.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> forget_pack_sync_state(
    request::RequestSession& session, const config::EnvConfig& config, std::string prefix);

// The tool's body: compact JSON or the call's error text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> run_pack_tool(
    tool_kit::PackArgs args, config::EnvConfig config, request::RequestSession& session);

// How long a call waits for another pack action of the module (30 s); tests
// shorten it.
[[nodiscard]] std::chrono::nanoseconds pack_lock_wait();
class ScopedPackLockWait {
 public:
  explicit ScopedPackLockWait(std::chrono::nanoseconds wait);
  ~ScopedPackLockWait();
  ScopedPackLockWait(const ScopedPackLockWait&) = delete;
  ScopedPackLockWait& operator=(const ScopedPackLockWait&) = delete;

 private:
  std::chrono::nanoseconds previous_;
};

void insert_pack_route(audit::InProcessTools& tools);

}  // namespace kavro::pack_tools
