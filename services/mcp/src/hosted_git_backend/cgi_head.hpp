#pragma once
// The CGI head git's HTTP back end prints before its body: where it ends in
// the first output, and its Status line and header lines as an HTTP status
// and a header list the service may pass on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::hosted_git_backend {

// A head is given up once this many bytes arrived without its end.
inline constexpr std::size_t kCgiHeadLimit = 8192;

struct CgiHead {
  std::uint16_t status = 200;
  // Name as printed, trimmed value; in the child's order, duplicates kept.
  std::vector<std::pair<std::string, std::string>> headers;

  friend bool operator==(const CgiHead&, const CgiHead&) = default;
};

// Where the head ends: the head is buffer[0, head_end), the body starts at
// body_start. The first "\r\n\r\n" wins over any "\n\n"; "\n\n" is taken only
// when there is no "\r\n\r\n" at all.
struct HeadEnd {
  std::size_t head_end = 0;
  std::size_t body_start = 0;
};
[[nodiscard]] std::optional<HeadEnd> find_cgi_head_end(std::string_view buffer);

// Lines without a colon are ignored; "Status" (any case) sets the status
// (500 when its first word is not an unsigned 16-bit number); connection,
// keep-alive, transfer-encoding, content-length, trailer and upgrade lines
// are dropped, since the service frames the response itself.
[[nodiscard]] CgiHead parse_cgi_head(std::string_view head);

}  // namespace kavro::hosted_git_backend
