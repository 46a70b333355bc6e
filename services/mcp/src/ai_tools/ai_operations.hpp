#pragma once
// The one AI settings operation both doors reach (the ai_integration tool
// and /api/ai): after the administrator check it reports the module's AI
// set-up, saves or removes a connection with its credential, binds a feature
// to a connection and model, or stores the conversion settings, and answers
// with the overview as read after the change.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "ai/provider/ai_error.hpp"
#include "ai/store/ai_overview.hpp"
#include "db/db_client.hpp"
#include "request/request_session.hpp"
#include "tool_kit/ai_integration_args.hpp"

namespace kavro::ai_tools {

inline constexpr std::string_view kChooseAdapter = "Choose Gemini, Anthropic, Ollama, Document AI, or Deepgram.";
inline constexpr std::string_view kEnterConnectionName = "Enter a connection name.";
inline constexpr std::string_view kEnterValidEndpoint = "Enter a valid endpoint.";
inline constexpr std::string_view kAddCredential = "Add the provider credential.";
inline constexpr std::string_view kConnectionSaveFailed =
    "Could not confirm the connection save. Reload AI Providers and try again. If it still fails, apply this "
    "module's current schema.";
inline constexpr std::string_view kUnsupportedFeature = "Select a supported AI feature.";
inline constexpr std::string_view kFeatureClearFailed = "Could not clear the AI feature selection.";

// `session` is the caller admitted to the module (the administrator check
// and the settings write run in it); `db` is the module's system
// connection (every other read and write). Fails with the first check's
// AiError; a failure after a write leaves that write in place.
[[nodiscard]] boost::asio::awaitable<std::expected<ai::store::AiSettingsOverview, ai::provider::AiError>>
run_ai_integration(tool_kit::AiRequest request, const request::RequestSession& session, const db::DbClient& db);

// The endpoint rule of a saved connection: 1 to 2048 bytes without a line
// feed, and https unless the adapter is ollama (a local server that gets no
// credential) or the endpoint is the adapter's operator-set default.
[[nodiscard]] bool acceptable_endpoint(std::string_view adapter, std::string_view endpoint);

}  // namespace kavro::ai_tools
