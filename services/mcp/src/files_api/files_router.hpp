#pragma once
// The /api/files router: every files route behind the bearer gate, the
// server's default body limit switched off for the whole router and each
// route's own limit set where it reads a JSON body.

#include <memory>

#include "http/router.hpp"
#include "http_door/http_door.hpp"
#include "session/admission_retry.hpp"

namespace kavro::files_api {

struct FilesApiState {
  std::shared_ptr<const http_door::DoorState> door;
  // The clock of the body read's retries.
  std::shared_ptr<session::AdmissionClock> clock;
};

// The router to mount at /api/files.
[[nodiscard]] http::Router files_api_router(std::shared_ptr<const FilesApiState> state);

// files_api_router over the door with the steady clock.
[[nodiscard]] http::Router files_api_router(std::shared_ptr<const http_door::DoorState> door);

}  // namespace kavro::files_api
