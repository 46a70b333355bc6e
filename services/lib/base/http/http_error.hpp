#pragma once
// The error of the shared outbound HTTP client. `kind` tells callers what
// happened (a connection that never came up is retried by some callers,
// every other kind is final); `message` is the text people read.

#include <string>
#include <string_view>

namespace kavro::http {

// The message of a kTooLarge failure: an answer longer than its body limit.
inline constexpr std::string_view kAnswerTooLarge = "answer body exceeds the size limit";

enum class HttpErrc {
  kBadRequest,          // the request cannot be sent as given (bad URL, bad header)
  kConnect,             // no connection: refused, unresolvable, connect failed or timed out
  kTls,                 // the TLS handshake failed
  kSend,                // writing the request failed
  kReceive,             // reading the answer failed or it was malformed
  kTooLarge,            // the answer exceeded the body limit
  kTimeout,             // the request's time limit ran out
  kCancelled,           // the caller cancelled the request
  kDestinationRefused,  // the outbound rule refused every address of the host: nothing was sent
};

struct HttpError {
  HttpErrc kind = HttpErrc::kReceive;
  std::string message;

  // True when no connection to the server could be established.
  [[nodiscard]] bool is_connect() const { return kind == HttpErrc::kConnect; }
};

[[nodiscard]] std::string_view to_string(HttpErrc kind);

}  // namespace kavro::http
