#pragma once
// GET /api/files/capabilities?path=…&kind=file|folder[&inventory=true]: what
// the caller may do with one file or folder, and for a folder its upload
// limit and, on request, the inventory revision a folder delete or move must
// confirm. Changes nothing.

#include <boost/asio/awaitable.hpp>

#include "files_api/files_frame.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace kavro::files_api {

[[nodiscard]] boost::asio::awaitable<http::Response> file_capabilities(const http_door::DoorState& state,
                                                                       http::Request& request);

}  // namespace kavro::files_api
