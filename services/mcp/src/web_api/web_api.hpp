#pragma once
// The /api/web router: the guide on GET of its root, open to anyone, and
// every other route behind the bearer gate.

#include "http/router.hpp"
#include "web_api/json_route.hpp"

namespace kavro::web_api {

// The router to mount at /api/web. Each group of endpoints adds its routes
// in web_api.cpp before the gate is laid over them; unknown paths answer
// 404 behind the gate.
[[nodiscard]] http::Router web_api_router(const SharedDoor& state);

}  // namespace kavro::web_api
