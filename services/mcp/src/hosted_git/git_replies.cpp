/*
 * Builds the service's plain-text replies and the head of the response that carries git's own
 * output. A failed upload check enters through upload_failure_response, which separates refusals
 * from body failures and pairs each reply with a short reason for the event row. The backend's
 * status and headers pass through git_response_from_head, which drops malformed headers.
 */
#include "hosted_git/git_replies.hpp"

#include <cstring>

namespace kavro::hosted_git {
namespace {

using hosted_git_backend::BodyFailure;
using hosted_git_backend::UploadRefusal;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Setting bit 0x20 folds upper case onto lower, so 'A' (0x41) tests as 'a' (0x61), while '['
// (0x5b) becomes 0x7b, just past 'z'. Zero is excluded explicitly because strchr also finds the
// string's terminator.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Refusing carriage return and line feed keeps a value from starting a header line of its own. An
// empty value passes, as do bytes from 0x80 up.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

http::Response plain_text_response(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.add("content-type", kPlainText);
  r.body = std::move(body);
  return r;
}

http::Response git_unauthorized_response() {
  http::Response r;
  r.status = 401;
  r.headers.add("www-authenticate", kGitRealm);
  r.headers.add("content-type", kPlainText);
  r.body = "unauthorized\n";
  return r;
}

http::Response request_too_large_response() {
  return plain_text_response(
      413, "request too large\nThe limit is " + std::to_string(hosted_git_backend::kRequestLimit) + " bytes.\n");
}

http::Response slots_full_response() {
  http::Response r;
  r.status = 503;
  r.headers.add("retry-after", "1");
  r.headers.add("content-type", kPlainText);
  r.body =
      "Hosted Git slots are full. Wait for one to finish. The limit is Root Settings → Git → Hosted clones, and it "
      "cannot be raised above 7. Lowering it does not free a slot.\n";
  return r;
}

// The bound only appears in the text of the object-limit reply. Count and check failures both
// answer a bare 502 "error".
Refusal check_failure_response(const UploadRefusal& refusal, std::uint64_t bound) {
  switch (refusal.kind) {
    case UploadRefusal::Kind::kWantNotAdvertised:
      return {"want", plain_text_response(403, "want is not advertised\n")};
    case UploadRefusal::Kind::kTooManyObjects:
      return {"objects",
              plain_text_response(503,
                                  "repository has too many objects\nThe limit is Root Settings → Git → Hosted "
                                  "clones, and it is " +
                                      std::to_string(bound) + " objects.\n")};
    case UploadRefusal::Kind::kCountFailed:
      return {"count", plain_text_response(502, "error\n")};
    // Leaves the switch for the final return, where the refusal's own text becomes the event
    // reason while the client still sees only "error".
    case UploadRefusal::Kind::kCheckFailed:
      break;
  }
  return {refusal.text, plain_text_response(502, "error\n")};
}

Refusal upload_failure_response(const hosted_git_backend::UploadFailure& failure, std::uint64_t bound) {
  if (const auto* refusal = std::get_if<UploadRefusal>(&failure)) return check_failure_response(*refusal, bound);
  // Whatever is not a refusal must be a BodyFailure, since std::get throws for any other
  // alternative. Size is tested first, so a body flagged both too large and gzip gets the 413.
  const auto& body = std::get<BodyFailure>(failure);
  if (body.too_large) return {"request", request_too_large_response()};
  if (body.gzip) return {"gzip", plain_text_response(400, "gzip\n")};
  return {"encoding", plain_text_response(415, "encoding\n")};
}

http::Response git_response_from_head(std::uint16_t status,
                                      const std::vector<std::pair<std::string, std::string>>& headers) {
  http::Response r;
  // Three-digit statuses pass unchanged: 200 stays 200, while 99 or 1000 becomes 502.
  r.status = status >= 100 && status <= 999 ? status : 502;
  for (const auto& [name, value] : headers) {
    if (valid_header_name(name) && valid_header_value(value)) r.headers.add(name, value);
  }
  return r;
}

}  // namespace kavro::hosted_git
