#pragma once
// Failure texts that echo an argument's value (an argument reader quoting
// what it found, a tool repeating what it was given) must not carry a secret
// into a log or an audit row. The values of the arguments' secret members
// are blanked wherever the text quotes them.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavro::audit {

// The text with every quoted occurrence ("…" with the reader's escaping,
// `…`) of a secret member's value blanked to "[redacted]". Secret members are
// those whose key is a secret key name, at any depth, and the top-level
// members named in `also_secret` (such as the "value" of module_secrets).
// Scalars only: a secret object or array is never quoted whole.
[[nodiscard]] std::string redact_echoed_arguments(std::string text, const nlohmann::json& arguments,
                                                  std::span<const std::string_view> also_secret = {});

// The top-level arguments of `tool` whose values an echo must not carry
// beyond those with a secret key name: "value" of module_secrets, a secret
// under a name that does not say so, and module_git's "secret". Every other
// secret-bearing argument (ai_integration's `secret`, the bot MCP tools'
// `bearer` and `client_secret`, pack's `token`) has a secret key name, which
// the row's redaction blanks.
[[nodiscard]] std::span<const std::string_view> unnamed_secret_members(std::string_view tool);

// The inputs with every member the tool's row withholds replaced, when it
// holds a value, by its marker: module_secrets' "value" by "[REDACTED]",
// module_git's "secret" and commit "message" by "[present]". A member given
// no value stays null: the row says none was given.
[[nodiscard]] nlohmann::json mark_withheld_inputs(std::string_view tool, nlohmann::json inputs);

// Whether the arguments hold a value redact_echoed_arguments would blank.
[[nodiscard]] bool holds_secret_values(const nlohmann::json& arguments,
                                       std::span<const std::string_view> also_secret = {});

}  // namespace kavro::audit
