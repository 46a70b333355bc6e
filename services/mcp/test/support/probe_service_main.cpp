// kavro_mcp as the tests run it: the drain deadline given as the one
// argument in milliseconds, and two probe routes that stand in for the
// handlers still to come, so a test can hold a request open through a
// drain and meet a per-route body limit.
//   POST /probe/hold     logs PROBE_HOLD_STARTED, then answers "held" once
//                        the whole body has arrived (it reads it itself)
//   PUT  /probe/limited  a buffered body of at most 16384 bytes

#include <chrono>
#include <cstdlib>

#include "http/response.hpp"
#include "log/logger.hpp"
#include "service/service_main.hpp"

namespace {

namespace asio = boost::asio;
using kavro::http::Request;
using kavro::http::Response;

asio::awaitable<Response> hold(Request& req) {
  kavro::log::info("kavro_mcp", "PROBE_HOLD_STARTED");
  for (;;) {
    auto chunk = co_await req.read_chunk();
    if (!chunk) co_return Response::text(400, "body failed");
    if (!*chunk) break;
  }
  co_return Response::text(200, "held");
}

asio::awaitable<Response> limited(Request& req) { co_return Response::text(200, std::to_string(req.body().size())); }

}  // namespace

int main(int argc, char** argv) {
  kavro::service::ServiceOptions options;
  if (argc > 1) options.drain_deadline = std::chrono::milliseconds(std::atol(argv[1]));
  options.add_routes = [](kavro::service::AppRoutes& routes) {
    kavro::http::Router probes;
    probes.post("/probe/hold", hold, {kavro::http::BodyLimit::inherit(), true});
    probes.put("/probe/limited", limited, {kavro::http::BodyLimit::of(16384)});
    routes.app.merge(std::move(probes));
  };
  return kavro::service::run_service(options);
}
