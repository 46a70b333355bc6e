#pragma once
// The HTTP statuses a session or token check fails with: the caller is not
// (or no longer) signed in, or the check could not be made and a retry may
// pass.

namespace kavro::oauth::detail {

inline constexpr int kUnauthorized = 401;
inline constexpr int kUnavailable = 503;

}  // namespace kavro::oauth::detail
