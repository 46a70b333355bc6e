#pragma once
// GET /api/files/capabilities?path=…&kind=file|folder[&inventory=true]: what
// the caller may do with one file or folder, and for a folder its upload
// limit and, on request, the inventory revision a folder delete or move must
// confirm; POST the same for the rows of a listing at once. Changes nothing.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "files_api/files_frame.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace kavro::files_api {

[[nodiscard]] boost::asio::awaitable<http::Response> file_capabilities(const http_door::DoorState& state,
                                                                       http::Request& request);

// The most items one batch checks: a folder listing's rows are asked for a
// page at a time.
inline constexpr std::size_t kMaxCapabilityItems = 500;

// POST /api/files/capabilities {"items":[{"path":…,"kind":"file"|"folder"},…]}:
// what the caller may do with each item, answered {"ok":true,"items":[…]}
// in the order asked, each as the GET answers it without the upload limit
// or inventory, in one admission; a malformed item refuses the whole batch
// as the GET refuses its query.
[[nodiscard]] boost::asio::awaitable<http::Response> file_capabilities_batch(const http_door::DoorState& state,
                                                                             http::Request& request);

}  // namespace kavro::files_api
