/*
 * Fetches settings sections through the caller's request session and converts them to typed
 * limits. Both ways of asking, with or without a companion read, end in settings_of, so they fail
 * with the same texts. Nothing here falls back to defaults on a failed read; the error text goes
 * up to the caller.
 */
#include "limit_settings/session_settings.hpp"

#include "limit_settings/query_settings_value.hpp"

namespace kavro::limit_settings {

namespace {

// The settings object of a getter's answer, or the section's error text.
std::expected<json::Value, std::string> settings_of(
    SettingsSection section, const std::expected<json::Value, module::ModuleSubstrateError>& answer) {
  if (!answer) return std::unexpected(settings_query_failed(section.label, answer.error().text()));
  auto settings = single_row_value(*answer);
  if (!settings) return std::unexpected(settings_not_an_object(section.label));
  return std::move(*settings);
}

}  // namespace

// The session is held by reference across the await, so it must outlive the returned awaitable.
boost::asio::awaitable<std::expected<json::Value, std::string>> read_settings_section(
    const request::RequestSession& session, SettingsSection section) {
  // A call whose admission carried this read ahead takes that answer.
  auto answer = co_await request::request_query_or_companion(session, std::string(section.query), {});
  co_return settings_of(section, answer);
}

// Chosen over the other overload by the extra argument: it sends `read` along with the Files query
// and needs a session it may change. Only the Files answer is returned; nothing about the
// companion's outcome shows in the result.
boost::asio::awaitable<std::expected<FilesLimits, std::string>> load_files_settings(request::RequestSession& session,
                                                                                    request::CompanionRead read) {
  auto answer =
      co_await request::request_query_with_companion(session, std::string(kFilesSection.query), std::move(read));
  auto settings = settings_of(kFilesSection, answer);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  co_return files_limit_settings(&*settings);
}

boost::asio::awaitable<std::expected<GitLimits, std::string>> load_git_settings(
    const request::RequestSession& session) {
  auto settings = co_await read_settings_section(session, kGitSection);
  // The section's text is passed on as it is, since it already names the section.
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  co_return git_limit_settings(&*settings);
}

boost::asio::awaitable<std::expected<FilesLimits, std::string>> load_files_settings(
    const request::RequestSession& session) {
  auto settings = co_await read_settings_section(session, kFilesSection);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  co_return files_limit_settings(&*settings);
}

}  // namespace kavro::limit_settings
