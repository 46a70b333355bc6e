/*
 * Supplies the shared steps of a provider call: getting the client, checking what may be sent,
 * cutting a streamed body into events and wording errors. A streaming caller appends received
 * bytes to a buffer and calls drain_sse_events with the same buffer and counter each time. The
 * error functions pass provider text through redact_credential before it reaches an AiError.
 */
#include "ai/provider/provider_exchange.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "json/pointer.hpp"
#include "json/reader.hpp"
#include "text/utf8.hpp"

namespace kavro::ai::provider {

namespace {

constexpr std::size_t kMessageChars = 240;

bool is_sse_blank(std::string_view s) { return s.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

}  // namespace

std::expected<std::shared_ptr<http::HttpClient>, AiError> shared_ai_http_client() {
  // Turns an exception from the client's creation into a Provider error, so callers handle one
  // kind of failure.
  try {
    return http::shared_http_client();
  } catch (const std::exception& e) {
    return std::unexpected(new_ai_error(AiErrorKind::Provider, e.what()));
  }
}

bool credential_may_travel(const http::HttpOrigin& origin) {
  if (origin.tls || origin.host == "localhost") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(origin.host, ec);
  return !ec && address.is_loopback();
}

bool unsendable_header_value(std::string_view value) {
  // The bytes are read as unsigned; with a signed char, those from 0x80 up would be negative, fall
  // below 0x20 and be refused, UTF-8 text included.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

std::expected<std::string, AiError> provider_event_text(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::unexpected(new_ai_error(AiErrorKind::Provider, kUnreadableEvent));
  return std::string(bytes);
}

std::expected<std::vector<std::string>, AiError> drain_sse_events(std::string& buffer, std::size_t& searched) {
  std::vector<std::string> events;
  std::size_t start = 0;
  // The searched bytes hold no terminator; its first line feed may be the
  // last of them.
  std::size_t from = searched <= buffer.size() ? searched : 0;
  // Steps back one byte for a terminator split between two pieces. With "data: a\n" searched is 8;
  // when the next "\n" arrives, the search starts at 7 and finds the pair there.
  if (from > 0) --from;
  // start never passes the end of the buffer, so the subtraction cannot wrap. Fewer than two bytes
  // cannot hold a terminator.
  while (buffer.size() - start >= 2) {
    const std::size_t end = buffer.find("\n\n", std::max(start, from));
    if (end == std::string::npos) break;
    const std::string_view event(buffer.data() + start, end - start);
    const std::size_t event_start = start;
    start = end + 2;
    if (is_sse_blank(event)) continue;
    auto text = provider_event_text(event);
    if (!text) {
      // What came before the unreadable event is handed on first, as it
      // would have been had the event arrived in a later piece.
      if (!events.empty()) {
        buffer.erase(0, event_start);
        // The unreadable event is now at the front with its terminator, so the next search must
        // begin at 0 to find it again.
        searched = 0;
        return events;
      }
      buffer.erase(0, start);
      // The bytes after the dropped event have not been searched yet, so the count starts over.
      searched = 0;
      return std::unexpected(text.error());
    }
    events.push_back(std::move(*text));
  }
  // Erasing once after the loop moves the tail a single time, however many events were taken.
  buffer.erase(0, start);
  searched = buffer.size();
  return events;
}

std::string redact_credential(std::string_view text, std::string_view credential) {
  std::string out;
  // An empty credential would match at every position without advancing, and the loop below would
  // not end.
  if (credential.empty()) return std::string(text);
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(credential, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += kRedacted;
    pos = hit + credential.size();
  }
  out.append(text.substr(pos));
  return out;
}

AiError provider_rejection_error(std::string_view body, std::string_view credential) {
  // Redacting comes before the cut to kMessageChars; the other way round, a key lying across the
  // cut would leave its first part unmatched in the text.
  const std::string redacted = redact_credential(body, credential);
  if (auto doc = json::read(redacted)) {
    const std::string* m = json::string_at_pointer(*doc, "/error/message");
    if (m != nullptr && !text::trim_unicode(*m).empty())
      return new_ai_error(AiErrorKind::Provider, AiCause::kProviderMessage, text::first_code_points(*m, kMessageChars));
  }
  return new_ai_error(AiErrorKind::Provider, AiCause::kNoProviderMessage, kProviderRejected);
}

AiError gemini_error_from_response(const json::Value& reply, std::string_view credential) {
  const std::string* m = json::string_at_pointer(reply, "/error/message");
  const std::string* status = json::string_at_pointer(reply, "/error/status");
  const std::string_view message = m != nullptr ? text::trim_unicode(*m) : std::string_view{};
  // A blank or absent message is also reported as an authentication failure, and the two statuses
  // take precedence over a message the provider did send.
  if (message.empty() || (status != nullptr && (*status == "PERMISSION_DENIED" || *status == "UNAUTHENTICATED"))) {
    return new_ai_error(AiErrorKind::Provider, "Gemini authentication was rejected for the tested model.");
  }
  // A provider may echo the request's key back in its message.
  const std::string said = redact_credential(message, credential);
  return new_ai_error(AiErrorKind::Provider, fmt::format("Gemini rejected the request: {}", said));
}

}  // namespace kavro::ai::provider
