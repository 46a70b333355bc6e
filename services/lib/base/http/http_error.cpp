/*
 * Turns an error kind into a short fixed name; the views point at string literals, so they stay
 * valid for the whole program.
 */
#include "http/http_error.hpp"

namespace kavro::http {

std::string_view to_string(HttpErrc kind) {
  switch (kind) {
    case HttpErrc::kBadRequest:
      return "BadRequest";
    case HttpErrc::kConnect:
      return "Connect";
    case HttpErrc::kTls:
      return "Tls";
    case HttpErrc::kSend:
      return "Send";
    case HttpErrc::kReceive:
      return "Receive";
    case HttpErrc::kTooLarge:
      return "TooLarge";
    case HttpErrc::kTimeout:
      return "Timeout";
    case HttpErrc::kCancelled:
      return "Cancelled";
    case HttpErrc::kDestinationRefused:
      return "DestinationRefused";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; leaving out `default`
  // lets compilers warn about an enumerator without a case.
  return "Unknown";
}

}  // namespace kavro::http
