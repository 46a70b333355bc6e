#include "files_api/files_router.hpp"

#include <cstddef>
#include <utility>

#include "files_api/body_read.hpp"
#include "files_api/bound_operations.hpp"
#include "files_api/capabilities.hpp"
#include "files_api/conversions.hpp"
#include "files_api/file_edit.hpp"
#include "files_api/original_file.hpp"
#include "files_api/upload.hpp"

namespace kavro::files_api {
namespace {

using SharedFiles = std::shared_ptr<const FilesApiState>;

// Bodies of a path or two and a word.
constexpr std::size_t kSmallBody = 16384;
// A capabilities batch: its items' paths and kinds.
constexpr std::size_t kCapabilitiesBody = 1048576;
// The edit's body carries two texts of up to the text edit limit.
constexpr std::size_t kEditBody = 13631488;

// Each route streams its body: the gate refuses a caller before anything
// is read, and a JSON route reads within its own limit.
http::RouteOptions files_json_route(std::size_t limit) { return http::RouteOptions{http::BodyLimit::of(limit), true}; }
http::RouteOptions files_query_route() { return http::RouteOptions{http::BodyLimit::none(), true}; }

}  // namespace

http::Router files_api_router(SharedFiles state) {
  http::Router router;
  // The route table: one line per route, in the order of the API's guide.
  router.post(
      "/upload", [state](http::Request& r) { return upload_file(*state->door, r); },
      // Only the upload limit of Settings → Files bounds the stream.
      files_query_route());
  router.get(
      "/body", [state](http::Request& r) { return read_file_body(*state->door, *state->clock, r); },
      files_query_route());
  router.get(
      "/original", [state](http::Request& r) { return read_original_file(*state->door, r); }, files_query_route());
  router.get(
      "/conversion", [state](http::Request& r) { return read_conversion(*state->door, r); }, files_query_route());
  router.post(
      "/convert", [state](http::Request& r) { return request_file_conversion(*state->door, r); },
      files_json_route(kSmallBody));
  router.get(
      "/capabilities", [state](http::Request& r) { return file_capabilities(*state->door, r); }, files_query_route());
  router.post(
      "/capabilities", [state](http::Request& r) { return file_capabilities_batch(*state->door, r); },
      files_json_route(kCapabilitiesBody));
  router.post(
      "/move", [state](http::Request& r) { return move_repo_path(*state->door, r); }, files_json_route(kSmallBody));
  router.post(
      "/edit", [state](http::Request& r) { return edit_text_file(*state->door, r); }, files_json_route(kEditBody));
  router.del(
      "/path", [state](http::Request& r) { return delete_repo_path(*state->door, r); }, files_json_route(kSmallBody));

  router.body_limit(http::BodyLimit::none());
  router.layer(http_door::require_bearer_caller(state->door->auth));
  return router;
}

http::Router files_api_router(std::shared_ptr<const http_door::DoorState> door) {
  return files_api_router(std::make_shared<const FilesApiState>(
      FilesApiState{std::move(door), std::make_shared<session::SteadyAdmissionClock>()}));
}

}  // namespace kavro::files_api
