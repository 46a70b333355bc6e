#pragma once
// The CORS layer: answers preflight requests itself and marks every other
// response with the allowed origin and the exposed headers.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"

namespace kavro::http {

struct CorsOptions {
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
  // Origins a browser may read answers from, compared byte for byte with
  // the request's Origin and echoed back; any other origin gets no CORS
  // header at all. No credentials flag is ever sent.
  std::vector<std::string> allowed_origins;
  // Origins allowed besides the list (module apps' origins of a pattern).
  std::function<bool(std::string_view)> also_allowed;
};

[[nodiscard]] Layer cors_layer(CorsOptions options);

}  // namespace kavro::http
