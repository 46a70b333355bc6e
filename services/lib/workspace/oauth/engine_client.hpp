#pragma once
// Engine client names ("kavro-engine:" and a module id): a client registered
// under one says which module it acts for. Informative only; nothing admits
// or grants on it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::oauth {

inline constexpr std::string_view kEngineClientPrefix = "kavro-engine:";
inline constexpr std::string_view kEngineClientNameError = "engine client_name must be kavro-engine:<module id>";

// Nothing: not an engine client (no name, or one without the prefix after
// trimming); the module id; or the error kEngineClientNameError when the rest
// is not a module id unchanged by trimming.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> engine_client_module(
    std::optional<std::string_view> client_name);

}  // namespace kavro::oauth
