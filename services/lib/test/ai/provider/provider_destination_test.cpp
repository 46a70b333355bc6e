#include <cstdlib>

#include <gtest/gtest.h>

#include "../http_client/fake_http_server.hpp"
#include "ai/provider/endpoints.hpp"
#include "ai/provider/provider_exchange.hpp"
#include "run_awaitable.hpp"

namespace kavro::ai::provider {
namespace {

using kavro::test::FakeHttpServer;

// A local model server on loopback, through the shared client with the rule
// its endpoint gets: reached only while the operator allows it.
TEST(AiProviderDestination, ALocalModelServerOnLoopbackNeedsTheOperatorSetting) {
  FakeHttpServer server([](const auto&) { return FakeHttpServer::Reply{200, R"({"models":[]})"}; });
  const std::string endpoint = server.url("/api/tags");
  auto client = shared_ai_http_client();
  ASSERT_TRUE(client.has_value());
  for (const bool allowed : {false, true}) {
    if (allowed) {
      ::setenv("KAVRO_OUTBOUND_ALLOW_PRIVATE", "1", 1);
    } else {
      ::unsetenv("KAVRO_OUTBOUND_ALLOW_PRIVATE");
    }
    auto target = http::parse_http_url(endpoint);
    ASSERT_TRUE(target.has_value());
    http::ClientRequest req;
    req.origin = target->first;
    req.target = target->second;
    req.destination = endpoint_outbound_rule("ollama", endpoint);
    auto res = test::run((*client)->send(req));
    EXPECT_EQ(res.has_value(), allowed) << (res ? "" : res.error().message);
    // A hosted adapter pointed at the same address never gets there.
    req.destination = endpoint_outbound_rule("gemini", endpoint);
    EXPECT_FALSE(test::run((*client)->send(req)).has_value());
  }
  ::unsetenv("KAVRO_OUTBOUND_ALLOW_PRIVATE");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace kavro::ai::provider
