#pragma once
// The CORS layer: answers preflight requests itself and marks every other
// response with the allowed origin and the exposed headers.

#include <string>
#include <vector>

#include "http/router.hpp"

namespace kavro::http {

struct CorsOptions {
  // Only "any origin" ("*") is offered: no credentials flag is ever sent,
  // so a wildcard is safe here.
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
};

[[nodiscard]] Layer cors_layer(CorsOptions options);

}  // namespace kavro::http
