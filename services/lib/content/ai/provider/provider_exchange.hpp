#pragma once
// What every provider exchange shares: the process-wide HTTP client (never
// follows redirects), server-sent-event framing and the provider error
// texts, which never carry the credential.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider/ai_error.hpp"
#include "http/http_client.hpp"
#include "json/value.hpp"

namespace kavro::ai::provider {

inline constexpr std::string_view kUnreadableEvent = "The provider returned an unreadable event.";
inline constexpr std::string_view kProviderRejected = "The provider rejected the reply.";
inline constexpr std::string_view kRedacted = "[redacted]";

[[nodiscard]] std::expected<std::shared_ptr<http::HttpClient>, AiError> shared_ai_http_client();

// Whether a credential may be sent to this origin: over TLS, or in clear
// only to this machine (a loopback IP literal or "localhost"; a name that
// merely starts like one is not).
[[nodiscard]] bool credential_may_travel(const http::HttpOrigin& origin);
// A header value the client could not send as given (control characters
// other than tab), which would otherwise split the request.
[[nodiscard]] bool unsendable_header_value(std::string_view value);

// The event's bytes as text when valid UTF-8.
[[nodiscard]] std::expected<std::string, AiError> provider_event_text(std::string_view bytes);

// Takes the complete events ("\n\n"-terminated) off the front of `buffer`,
// dropping blank ones; an incomplete tail stays for the next call. An event
// that is not UTF-8 fails the call, which takes it off; the events before
// it are returned first, and it stays at the front for the next call.
// `searched` carries, from one call to the next, how much of the tail was
// already searched: only bytes added since are looked at again, so a large
// event arriving in many pieces costs its size, not its square. Start it at 0.
[[nodiscard]] std::expected<std::vector<std::string>, AiError> drain_sse_events(std::string& buffer,
                                                                                std::size_t& searched);

// Every occurrence of a non-empty credential replaced by "[redacted]".
[[nodiscard]] std::string redact_credential(std::string_view text, std::string_view credential);

// The error of a non-success reply: the provider's /error/message (key
// redacted) or a fixed text, at most 240 characters.
[[nodiscard]] AiError provider_rejection_error(std::string_view body, std::string_view credential);

// A Gemini error reply's text: the provider's message with the key
// redacted, or the fixed authentication text.
[[nodiscard]] AiError gemini_error_from_response(const json::Value& reply, std::string_view credential);

}  // namespace kavro::ai::provider
