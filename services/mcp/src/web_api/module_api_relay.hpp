#pragma once
// The relay to the API endpoints a module's database declares (and those its
// packs bring): /api/web/module-api/{*path} on every method. The request's
// form is checked here, the caller admitted, a pack API's audience applied
// (administrators unless the pack opens it to members), and the API invoked
// in the caller's module session; its status and body become the reply.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "http_door/http_door.hpp"
#include "json/value.hpp"
#include "web_api/json_route.hpp"

namespace kavro::web_api {

// Sent exactly as written: the database's own API dispatch does the rest.
inline constexpr std::string_view kModuleApiRelaySql =
    "RETURN {\n"
    "LET $response = api::invoke($args.path, {\n"
    "    method: $args.method,\n"
    "    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },\n"
    "    body: encoding::base64::decode($args.body),\n"
    "    query: $args.query\n"
    "});\n"
    "RETURN {\n"
    "    status: $response.status,\n"
    "    body: IF type::is_bytes($response.body) THEN <string>$response.body ELSE $response.body END\n"
    "};\n"
    "};";

inline constexpr std::string_view kNameModuleApiPath = "Name a module API path.";
inline constexpr std::string_view kUseKnownMethod = "Use GET, POST, PUT, PATCH, or DELETE.";
inline constexpr std::string_view kQueryTooLarge = "The query string is too large.";
inline constexpr std::string_view kQueryNotUsable = "The query string is not usable.";
inline constexpr std::string_view kModuleApiBodyTooLarge = "The module API body is too large.";
inline constexpr std::string_view kModuleApiBodyNotJson = "The module API body must be JSON.";
inline constexpr std::string_view kAdministratorApi = "An administrator has to call this module API.";
inline constexpr std::string_view kModuleApiUnavailable = "The module API is unavailable.";
inline constexpr std::string_view kModuleApiFailed = "The module API failed.";
// 256 KiB: a module API call is a request, not an upload.
inline constexpr std::size_t kMaxModuleApiBodyBytes = 262144;

// The capture without "/" at its ends, with one leading "/": 1 to 200
// bytes, segments neither empty nor "." nor "..", characters ASCII letters,
// digits and "-._/". kNameModuleApiPath otherwise.
[[nodiscard]] std::expected<std::string, http_door::WebRefusal> module_api_path(std::string_view capture);
// The method in lower case when it is GET, POST, PUT, PATCH or DELETE.
[[nodiscard]] std::expected<std::string, http_door::WebRefusal> module_api_method(std::string_view method);
// The query string as an object of strings: at most 2000 bytes, at most 20
// names, names of 1 to 80 bytes, values of at most 200 bytes, no control
// character or U+FFFD; a repeated name keeps its last value.
[[nodiscard]] std::expected<json::Value, http_door::WebRefusal> module_api_query(std::string_view query);
// The reply body member of an answer below 500: null for none, the JSON a
// text holds when it holds one, else the text; other values unchanged.
[[nodiscard]] json::Value module_api_body_value(const json::Value* body);
// The (status, reply body) of the statement's value: the object, or the
// first element of an array that starts with one, with a status from 100 to
// 599; nothing otherwise. From 500 the body is the fixed failure object.
struct ModuleApiAnswer {
  int status = 0;
  json::Value body;
};
[[nodiscard]] std::optional<ModuleApiAnswer> module_api_answer(const json::Value& value);

// Any method on /module-api/{*path} of the /api/web router.
void add_module_api_relay(http::Router& router, const SharedDoor& state);

}  // namespace kavro::web_api
