#pragma once
// The shape of a JSON POST route of the web and bots APIs: the caller's
// session as the bearer gate attached it, the body read strictly into the
// route's record, then the handler with (state, user session, headers,
// body), so a refused body costs no module session. Record readers build
// on the field getters below, which count null as absent where a member is
// optional and word their faults as the body reader's 422 detail.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/header_map.hpp"
#include "http/json_body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http_door/http_door.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "sealing/user_session.hpp"

namespace kavro::web_api {

using SharedDoor = std::shared_ptr<const http_door::DoorState>;

template <class Body>
using BodyHandler = std::function<boost::asio::awaitable<http::Response>(
    const http_door::DoorState& state, sealing::UserSession user, http::HeaderMap headers, Body body)>;

template <class Body>
[[nodiscard]] boost::asio::awaitable<http::Response> serve_json_route(SharedDoor state, http::Request& request,
                                                                      http::JsonBodyDecoder<Body> decode,
                                                                      BodyHandler<Body> handle) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  auto reading = http::read_json_body_as<Body>(request, std::move(decode));
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  http::HeaderMap headers = request.headers();
  auto handling = handle(*state, std::move(*user), std::move(headers), std::move(*body));
  auto answer = co_await std::move(handling);
  co_return answer;
}

// Mounts POST `path`; the body is left for the reader, so the gate answers
// before any of it is buffered.
template <class Body>
void post_json_route(http::Router& router, std::string_view path, SharedDoor state, http::JsonBodyDecoder<Body> decode,
                     BodyHandler<Body> handle) {
  router.post(
      path,
      [state = std::move(state), decode = std::move(decode), handle = std::move(handle)](http::Request& request) {
        return serve_json_route<Body>(state, request, decode, handle);
      },
      http::RouteOptions{{}, true});
}

// Appends one member to an object under construction.
void put_member(std::vector<json::Member>& members, std::string_view name, json::Value value);

// The members of an object body in the shape's order (null where absent);
// the fault's text otherwise. The body reader has already refused repeats.
[[nodiscard]] std::expected<json::Fields, std::string> body_fields(const json::Value& body,
                                                                   const json::RecordShape& shape);

// A required string member: null is the wrong type.
[[nodiscard]] std::expected<std::string, std::string> required_text(const json::Value* member, std::string_view name);
// Optional members: absent or null give nothing.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(const json::Value* member,
                                                                                   std::string_view name);
// A signed 64-bit integer: a fraction, an exponent or a value out of range
// is the wrong type.
[[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> optional_i64(const json::Value* member,
                                                                                   std::string_view name);
[[nodiscard]] std::expected<std::optional<bool>, std::string> optional_bool(const json::Value* member,
                                                                            std::string_view name);

}  // namespace kavro::web_api
