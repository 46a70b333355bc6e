#pragma once
// The Git credentials of a module: connection ids turned into the token git
// gets, the module's Git secrets (module_env rows of group git), tokens
// stored for connections, and stored GitHub app user credentials renewed at
// GitHub's token endpoint under the module's credential lock and a
// compare-and-swap of the stored value; and the GitHub device approval that
// connects a GitHub account to the module without handing over a token.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "git_run/git_home.hpp"
#include "module_git/network_credentials.hpp"
#include "request/request_session.hpp"

namespace kavro::github_enrollment {

using GithubTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct ResolvedGitCredential {
  std::optional<std::string> token;  // trimmed, never empty
  std::string repository_url;
  std::string connection;  // "tolvarn", "anonymous" or "secret:<name>"
  // Held exactly when the first read found a GithubAppUser record; dropping
  // the credential releases it.
  std::optional<git_run::GitLockGuard> lock;
};

struct TokenGrant {
  std::optional<std::uint64_t> expires_in;
  std::optional<std::uint64_t> refresh_token_expires_in;
  std::string access_token;
  std::optional<std::string> refresh_token;
};

// Where GitHub is reached: settings whose defaults are GitHub's own hosts
// (KAVRO_GITHUB_WEB_BASE, KAVRO_GITHUB_API_BASE), without a trailing slash.
[[nodiscard]] std::string github_web_base();
[[nodiscard]] std::string github_api_base();

// An RFC 3339 date-time (any offset, "T"/"t", "Z"/"z", up to nine fraction
// digits, a leap second read as the next second), as UTC; nothing when the
// text is not one.
[[nodiscard]] std::optional<GithubTime> parse_rfc3339(std::string_view text);
// UTC to the second, a fraction of 3, 6 or 9 digits when not whole, "+00:00".
[[nodiscard]] std::string rfc3339_text(GithubTime time);

struct ExpiryOverflow {};
// `now` plus the seconds as RFC 3339 text; nothing for no seconds; an
// overflow past 9223372036854775 seconds or the year 9999.
[[nodiscard]] std::expected<std::optional<std::string>, ExpiryOverflow> expiry_text(
    std::optional<std::uint64_t> seconds, GithubTime now);

// True when "expires_at" is present and is not RFC 3339, or is no later
// than now plus 120 seconds.
[[nodiscard]] bool app_user_needs_refresh(const module_git::GithubAppUser& user, GithubTime now);

// The stored text: compact JSON in declaration order, absent members left
// out; nothing when a text is not UTF-8.
[[nodiscard]] std::optional<std::string> serialize_github_app_user(const module_git::GithubAppUser& user);

[[nodiscard]] std::optional<TokenGrant> parse_token_grant(const nlohmann::json& answer);
// "spent" for bad_refresh_token and incorrect_client_credentials, else "unavailable".
[[nodiscard]] std::string_view token_error_class(const nlohmann::json& answer);

// KAVRO_GITHUB_APP_CLIENT_ID trimmed: 8 to 80 ASCII letters, digits, ".", "_", "-".
[[nodiscard]] std::optional<std::string> github_app_client_id();

// POSTs the fields form-encoded through the shared client (20 s in all) and
// reads the answer as JSON whatever its status: "GitHub did not respond.",
// "GitHub returned an unreadable response.".
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> github_form_post(
    std::string url, std::vector<std::pair<std::string, std::string>> fields);

// The module's Git secrets (group git only).
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_git_secret(
    request::RequestSession& session, std::string name);
// Creates or replaces the row of that name and group git; a row of another
// group keeps its group (the unique name refuses the write).
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> upsert_git_secret(
    request::RequestSession& session, std::string name, std::string secret);
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> delete_git_secret(
    request::RequestSession& session, std::string name);
// Replaces the value only where the row still holds `previous`.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> swap_git_secret(request::RequestSession& session,
                                                                                       std::string name,
                                                                                       std::string previous,
                                                                                       std::string next);

inline constexpr std::string_view kSharedSecretName =
    "Another connection already keeps its token under this connection's name. Choose a different connection name.";

// Saves a user's token for a connection id and answers "secret:<name>"; a
// blank token stores nothing and answers `current`.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> store_git_secret(
    request::RequestSession& session, std::string connection_id, std::optional<std::string> token,
    std::optional<std::string> current);

// Turns a connection id into the credential for `repository_url`, renewing
// a GitHub app user credential that runs out within 120 seconds.
[[nodiscard]] boost::asio::awaitable<std::expected<ResolvedGitCredential, std::string>> resolve_git_credential(
    request::RequestSession& session, std::string repository_url, std::string connection_id);

// ---- GitHub device-flow enrollment ----

struct GithubEnrollment {
  std::string state;
  std::string user_code;
  std::string account_login;
  std::string detail;
  std::string connection_id;
  std::int64_t attempt = 0;
};

enum class DevicePollOutcomeKind : std::uint8_t { kToken, kPending, kSlowDown, kDenied, kExpired, kOther };
struct DevicePollOutcome {
  DevicePollOutcomeKind kind = DevicePollOutcomeKind::kOther;
  std::optional<TokenGrant> grant;  // with kToken
};

inline constexpr std::string_view kGithubConnectionId = "connection:github";
inline constexpr std::string_view kDeviceCodeSecret = "GITHUB_DEVICE_CODE";
inline constexpr std::string_view kStagedConnectionSecret = "GITHUB_CONNECTION_GITHUB_NEXT";
inline constexpr std::string_view kBeginTooSoon = "Wait a few seconds before starting another GitHub approval.";

// The poll task's time: its deadline and its one-second waits. Tests give
// one whose waits pass at once.
class GithubPollClock {
 public:
  virtual ~GithubPollClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual boost::asio::awaitable<void> sleep_one_second() = 0;
};
[[nodiscard]] std::shared_ptr<GithubPollClock> real_github_poll_clock();

[[nodiscard]] GithubEnrollment enrollment_view(std::string state, std::int64_t attempt, std::string detail);
[[nodiscard]] std::string enrollment_failure_text(std::string_view database_text);
[[nodiscard]] boost::asio::awaitable<std::expected<GithubEnrollment, std::string>> read_enrollment(
    request::RequestSession& session);
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> write_enrollment(
    request::RequestSession& session, GithubEnrollment record);
[[nodiscard]] boost::asio::awaitable<bool> enrollment_is_current(request::RequestSession& session,
                                                                 std::int64_t attempt);
[[nodiscard]] DevicePollOutcome classify_device_poll(const nlohmann::json& answer);
// True when an approval may start at `now` for the module (one per five
// seconds). `now` comes from the approval's clock, so a test's clock decides.
[[nodiscard]] bool github_begin_gate(const std::string& module_key, std::chrono::steady_clock::time_point now);
[[nodiscard]] std::expected<std::string, std::string> github_app_user_secret(const TokenGrant& grant,
                                                                             const std::string& login);

// begin_github: asks GitHub for a device code, publishes the user code and
// starts the detached poll task on a copy of the session.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> start_github_approval(
    request::RequestSession& session, std::string module_key,
    std::shared_ptr<GithubPollClock> clock = real_github_poll_clock());
// cancel_github.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> cancel_github_approval(
    request::RequestSession& session);

}  // namespace kavro::github_enrollment
