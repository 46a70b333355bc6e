#pragma once
// The router mounted at /api/git: the caller's hosted git tokens, behind
// the web APIs' bearer gate.

#include <memory>

#include "hosted_git_tokens/token_api.hpp"
#include "http/router.hpp"

namespace kavro::hosted_git {

[[nodiscard]] http::Router git_api_router(std::shared_ptr<const hosted_git_tokens::TokenApiState> state);

}  // namespace kavro::hosted_git
