#pragma once
// The replies of the smart HTTP service: its own short plain-text answers
// (each body ends in one line feed), the mapping of a failed upload check to
// an event reason and a reply, and the response around git's back end.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosted_git_backend/upload_checks.hpp"
#include "http/response.hpp"

namespace kavro::hosted_git {

inline constexpr std::string_view kGitRealm = "Basic realm=\"KAVRO Git\"";
// The 403 body of a push; git shows a text/plain body's lines as "remote: …".
inline constexpr std::string_view kReadOnlyRefusal =
    "this repository is read-only: hosted git serves clone and fetch, and takes no push\n";

[[nodiscard]] http::Response plain_text_response(int status, std::string body);
// 401, www-authenticate before content-type, "unauthorized\n".
[[nodiscard]] http::Response git_unauthorized_response();
// 413 "request too large\nThe limit is 4194304 bytes.\n".
[[nodiscard]] http::Response request_too_large_response();
// 503 with retry-after: 1 before content-type.
[[nodiscard]] http::Response slots_full_response();

// An event reason and the reply that goes with it.
struct Refusal {
  std::string reason;
  http::Response response;
};
[[nodiscard]] Refusal check_failure_response(const hosted_git_backend::UploadRefusal& refusal, std::uint64_t bound);
[[nodiscard]] Refusal upload_failure_response(const hosted_git_backend::UploadFailure& failure, std::uint64_t bound);

// The back end's status when it lies in 100..999, else 502; headers whose
// name is not an HTTP token or whose value holds a control byte other than
// tab are left out. No body yet.
[[nodiscard]] http::Response git_response_from_head(std::uint16_t status,
                                                    const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace kavro::hosted_git
