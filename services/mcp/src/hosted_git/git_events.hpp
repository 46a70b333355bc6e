#pragma once
// One `hosted_git` row per smart HTTP request: who asked, for which
// repository and operation, how it ended and how long it took. Recording
// never disturbs the request: a row that cannot be stored leaves a warning.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "hosted_git/hosted_store.hpp"
#include "hosted_git/hosted_tables.hpp"

namespace kavro::hosted_git {

inline constexpr std::string_view kHostedGitLogTarget = "kavro_mcp::hosted_git";

struct HostedGitEvent {
  std::string request_id;
  std::optional<std::string> user_access;
  std::optional<std::string> token_id;
  std::string repo_id;
  std::string op;
  std::string outcome;
  std::optional<std::string> step;
  std::optional<std::string> reason;
  std::optional<std::string> old_commit;
  std::optional<std::string> new_commit;
  std::uint64_t duration_ms = 0;
};

// What every recording of one request needs; copies share the recorded flag.
struct EventContext {
  boost::asio::any_io_executor executor;
  db::DbClient db;
  std::filesystem::path module_root;
  std::string request_id;
  std::string repo_id;  // as the client sent it; cleaned when stored
  std::string op;
  std::chrono::steady_clock::time_point start;
  std::optional<std::string> user;
  std::optional<std::string> token_id;
  std::shared_ptr<std::atomic<bool>> recorded = std::make_shared<std::atomic<bool>>(false);
};

// The three tables (schemaless, no permissions) if missing, then the row
// under a new hosted id. The database error otherwise.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> store_hosted_git_event(
    const HostedGitStore& store, const db::DbClient& db, const HostedGitEvent& event);

// Milliseconds from `start` to `now`, 0 when the clock reads earlier.
[[nodiscard]] std::uint64_t event_duration_ms(std::chrono::steady_clock::time_point start,
                                              std::chrono::steady_clock::time_point now);

// Stores the request's row; a failure is the warning "hosted git event was
// not recorded". Never fails.
// The texts are views: callers await the recording at once. (Views, not
// strings: g++ 12 destroys a class temporary of a co_await expression twice.)
boost::asio::awaitable<void> record_hosted_git_event(const EventContext& context, std::string_view outcome,
                                                     std::optional<std::string_view> reason);

// Once per request (the recorded flag): an "ok" first touches the token's
// last_used_at, then the row is recorded.
boost::asio::awaitable<void> finish_hosted_git_request(const EventContext& context, std::string_view outcome,
                                                       std::optional<std::string_view> reason);

// The recording of an "error" as a task of its own (the context by value).
boost::asio::awaitable<void> record_error_task(EventContext context, std::string reason);

// Starts recording an "error" with `reason` on the context's executor and
// returns at once (the flag was already won by the caller). Any thread.
void start_error_recording(EventContext context, std::string reason);

}  // namespace kavro::hosted_git
