#pragma once
// Secrets never reach an audit row: a walk over JSON inputs that blanks the
// members whose keys name a secret, and a scanner over free text that blanks
// bearer tokens, web tokens, password-hash call arguments and quoted values
// assigned to secret-named keys. The replacement is always "[redacted]".

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavro::audit {

inline constexpr std::string_view kRedacted = "[redacted]";
// What a tool records in place of a secret or a text it was given and the
// row does not keep (ai_integration's `secret`, module_git's `secret` and
// commit `message`); kept as it is, since it holds nothing of the value.
inline constexpr std::string_view kSecretPresent = "[present]";
// What the row records in place of module_secrets' `value`; kept as it is
// for the same reason.
inline constexpr std::string_view kSecretWithheld = "[REDACTED]";

// True when the ASCII-lower-cased name contains a secret key word
// ("password", "token", "secret", "api_key", "bearer", …).
[[nodiscard]] bool is_secret_key_name(std::string_view name);

// A redacted copy: secret-named members become "[redacted]" whatever their
// value but null (none was given, and the row says so) and the
// kSecretPresent and kSecretWithheld markers, strings pass through
// redact_audit_text, the rest is unchanged.
[[nodiscard]] nlohmann::json redact_audit_value(const nlohmann::json& value);

// A redacted copy of free text; everything not redacted is kept byte for byte.
[[nodiscard]] std::string redact_audit_text(std::string_view text);

}  // namespace kavro::audit
