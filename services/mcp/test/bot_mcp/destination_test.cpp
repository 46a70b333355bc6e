// The destination rule of outbound connections: the URL check by text and the
// outbound HTTP client, which applies the same rule to IP literals and to
// every address an (injected) resolver gives, before it connects.

#include "bot_mcp/destination.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bot_mcp/outbound_http.hpp"
#include "env_guard.hpp"
#include "fake_http_server.hpp"
#include "json/reader.hpp"
#include "run_awaitable.hpp"

namespace kavro::bot_mcp {
namespace {

using test::FakeHttpServer;

// The operator's local-server switch; the guard restores it after the test.
void operator_allows_private(test::EnvGuard& env, bool on) {
  if (on) {
    env.set("KAVRO_OUTBOUND_ALLOW_PRIVATE", "1");
  } else {
    // Unsetting is needed even for "off": the variable may come from the environment the tests run
    // in, or from an earlier call in the same test.
    env.unset("KAVRO_OUTBOUND_ALLOW_PRIVATE");
  }
}

// The check returns a refusal text, or nullopt when it has nothing against the URL, so has_value()
// being true means refused.
TEST(McpDestination, TheUrlCheckByHost) {
  struct Case {
    std::string host;
    bool refused;            // without allowances
    bool refused_with_both;  // allow_private and the operator setting
  };
  const std::vector<Case> cases{
      // Spellings the URL parser normalises to a loopback address first.
      {"127.0.0.1:8080", true, false},
      {"127.1", true, false},
      {"2130706433", true, false},
      {"0x7f.1", true, false},
      {"LocalHost", true, false},
      {"[::1]", true, false},
      {"0.0.0.0", true, true},
      {"10.1.2.3", true, false},
      {"172.31.0.1", true, false},
      {"192.168.1.1", true, false},
      {"[fd00::1]", true, false},
      {"[::ffff:10.0.0.1]", true, false},
      // Never, whatever the allowances say.
      {"169.254.169.254", true, true},
      {"100.100.100.200", true, true},
      {"100.64.0.1", true, true},
      {"224.0.0.1", true, true},
      {"240.0.0.1", true, true},
      {"198.18.0.1", true, true},
      {"[64:ff9b::a9fe:a9fe]", true, true},
      {"[fe80::1]", true, true},
      {"[fec0::1]", true, true},
      {"[ff02::1]", true, true},
      {"[2001:db8::1]", true, true},
      {"[::127.0.0.1]", true, false},
      // Public literals and names pass the text check.
      {"8.8.8.8", false, false},
      {"172.32.0.1", false, false},
      {"[2a01::1]", false, false},
      {"[::ffff:8.8.8.8]", false, false},
      {"localhost.", false, false},
      {"api.localhost", false, false},
      {"mcp.example.com", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string url = "http://" + c.host + "/mcp";
    // A new guard for each host keeps the setting of one case from reaching the next.
    test::EnvGuard env;
    operator_allows_private(env, false);
    // Either allowance alone must change nothing: first the connection's flag is on with the
    // operator's setting off, then the reverse. Only the third check, with both on, may give
    // another result.
    EXPECT_EQ(check_mcp_destination(url, true, std::nullopt).has_value(), c.refused);
    operator_allows_private(env, true);
    EXPECT_EQ(check_mcp_destination(url, false, std::nullopt).has_value(), c.refused);
    EXPECT_EQ(check_mcp_destination(url, true, std::nullopt).has_value(), c.refused_with_both);
  }
}

TEST(McpDestination, RefusalTextsAndWhatIsNoUrl) {
  test::EnvGuard env;
  operator_allows_private(env, false);
  EXPECT_EQ(check_mcp_destination("https://127.0.0.1/", false, "docs"),
            "mcp connection docs destination is not allowed");
  // Without a connection's name: the words of the Connections page.
  EXPECT_EQ(check_mcp_destination("https://127.0.0.1/", false, std::nullopt),
            "The server address is on a private or local network: to connect there, tick Allow a private address "
            "(the operator must allow private addresses too). Link-local, multicast and reserved addresses are never "
            "reached.");
  // Text that does not parse, or a URL without a host to judge, gives nullopt. That result
  // therefore means "not refused" and does not show that the text is a usable server address.
  EXPECT_EQ(check_mcp_destination("not a url at all", false, "docs"), std::nullopt);
  EXPECT_EQ(check_mcp_destination("mailto:someone", false, "docs"), std::nullopt);

  // The flag decides, not the wording. When it is true the whole text is replaced, so the "request
  // failed" prefix and the "(x)" detail are gone; when it is false the text comes back unchanged.
  EXPECT_EQ(name_destination_refusal("docs", true, "request failed: mcp destination is not allowed (x)"),
            "mcp connection docs destination is not allowed");
  EXPECT_EQ(name_destination_refusal("docs", false, "request timed out"), "request timed out");
  // A server's own words that read like the refusal are passed on as they are.
  EXPECT_EQ(name_destination_refusal("docs", false, "MCP error -32000: mcp destination is not allowed"),
            "MCP error -32000: mcp destination is not allowed");
}

TEST(McpDestination, HostClassification) {
  struct Case {
    std::string host;
    HostClass want;
  };
  // This classification takes the text as it stands, without the URL parser's normalising, so
  // 127.1 is a name here although the URL check above refuses it as loopback. Surrounding blanks
  // and brackets are removed first. kName only says that the text was not read as a literal: the
  // empty host and an address with a zone land there too, so it must not be taken to mean public.
  const std::vector<Case> cases{
      {"8.8.8.8", HostClass::kPublic},       {" [[2a01::1]] ", HostClass::kPublic},
      {"0", HostClass::kRestricted},         {"LOCALHOST", HostClass::kRestricted},
      {"127.0.0.1", HostClass::kRestricted}, {"[::ffff:127.0.0.1]", HostClass::kRestricted},
      {"127.1", HostClass::kName},  // not a standard literal
      {"010.0.0.1", HostClass::kName},       {"fe80::1%eth0", HostClass::kName},
      {"example.com", HostClass::kName},     {"", HostClass::kName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(classify_host_address(c.host), c.want);
  }
}

TEST(McpDestination, TheFlagOfALoadedConnection) {
  // Only the JSON value true grants the allowance. A string, a number, null or a missing key reads
  // as false, so a badly stored flag leaves private addresses closed.
  const auto flag = [](std::string_view text) { return connection_allows_private(*json::read(text)); };
  EXPECT_TRUE(flag(R"({"allow_private":true})"));
  EXPECT_FALSE(flag(R"({"allow_private":"true"})"));
  EXPECT_FALSE(flag(R"({"allow_private":1})"));
  EXPECT_FALSE(flag(R"({"allow_private":null})"));
  EXPECT_FALSE(flag(R"({})"));
}

// A resolver table: each name maps to the addresses it gives, or to a failure.
NameLookup table_lookup(std::vector<std::pair<std::string, std::vector<std::string>>> table,
                        std::shared_ptr<int> asked = std::make_shared<int>(0)) {
  // The counter is held by a shared pointer so that copies of this function object add to the same
  // number the test reads. The coroutine reaches table and asked through the closure, not through
  // its own frame, so the function object must outlive a lookup in progress.
  return
      [table, asked](std::string host) -> boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
        // Counting comes before the search, so names that fail to resolve are counted as well.
        ++*asked;
        for (const auto& [name, addresses] : table) {
          if (name == host) co_return addresses;
        }
        co_return std::unexpected("failed to resolve " + host + ": Name or service not known");
      };
}

// Expects a URL that parse_http_url accepts, since the parts are read from its result: first the
// origin to connect to, then the request target.
http::ClientRequest get(std::string_view url) {
  auto target = http::parse_http_url(url);
  EXPECT_TRUE(target.has_value()) << url;
  http::ClientRequest r;
  r.origin = target->first;
  r.target = target->second;
  return r;
}

// The listener is real and counts its connections. A refusal is thus shown by an unchanged count
// as well as by its message, which alone could not tell whether a connection had been opened
// first.
TEST(McpOutboundClient, RefusesBeforeTheServerSeesAConnection) {
  FakeHttpServer server([](const auto&) { return FakeHttpServer::Reply{200, "reached"}; });
  const std::string port = std::to_string(server.port());
  // The mixed name lists its forbidden address first, so the client must go on to the second
  // instead of giving up. An empty address list is a successful lookup with nothing to connect to,
  // and ends as a refusal, while unknown.test is left out of the table and gets the lookup's own
  // failure text.
  const auto lookup = table_lookup({{"intranet.test", {"10.0.0.5"}},
                                    {"loop.test", {"127.0.0.1"}},
                                    {"mixed.test", {"169.254.169.254", "127.0.0.1"}},
                                    {"nothing.test", {}}});
  struct Case {
    std::string url;
    bool allow_private, operator_on;
    std::string want;  // "" reached
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:" + port + "/", false, false, "mcp destination is not allowed"},
      {"http://127.0.0.1:" + port + "/", true, false, "mcp destination is not allowed"},
      {"http://127.0.0.1:" + port + "/", false, true, "mcp destination is not allowed"},
      {"http://intranet.test:" + port + "/", false, false, "mcp destination is not allowed"},
      {"http://loop.test:" + port + "/", false, true, "mcp destination is not allowed"},
      {"http://nothing.test:" + port + "/", true, true, "mcp destination is not allowed"},
      {"http://unknown.test:" + port + "/", true, true, "failed to resolve unknown.test: Name or service not known"},
      // With both allowances loopback is reached: the link-local address of
      // the mixed name is skipped, its loopback one used.
      {"http://127.0.0.1:" + port + "/", true, true, ""},
      {"http://loop.test:" + port + "/", true, true, ""},
      {"http://mixed.test:" + port + "/", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.allow_private ? " allow_private" : "") + (c.operator_on ? " operator" : ""));
    test::EnvGuard env;
    // The setting is in place before the client is built and stays until the answer is in, so the
    // outcome holds whichever of the two steps reads it.
    operator_allows_private(env, c.operator_on);
    auto client = build_outbound_http_client(c.allow_private, lookup);
    ASSERT_TRUE(client.has_value());
    // One server serves all the cases and its count keeps growing, so each case compares with the
    // count at its own start.
    const int before = server.connections();
    auto res = test::run((*client)->send(get(c.url)));
    if (c.want.empty()) {
      ASSERT_TRUE(res.has_value()) << res.error().message;
      EXPECT_EQ(res->body, "reached");
      EXPECT_EQ(server.connections(), before + 1);
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message, c.want);
      EXPECT_EQ(server.connections(), before);
    }
  }
}

TEST(McpOutboundClient, EveryRequestResolvesAndChecksAgain) {
  FakeHttpServer server([](const auto&) { return FakeHttpServer::Reply{200, "ok"}; });
  test::EnvGuard env;
  operator_allows_private(env, true);
  auto asked = std::make_shared<int>(0);
  auto client = build_outbound_http_client(true, table_lookup({{"loop.test", {"127.0.0.1"}}}, asked));
  ASSERT_TRUE(client.has_value());
  const std::string url = "http://loop.test:" + std::to_string(server.port()) + "/";
  // All three requests go through the same client. If it kept a connection for reuse, fewer than
  // three connections would be counted.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::run((*client)->send(get(url))).has_value());
  // No connection stays idle, so a renamed host cannot ride an old one.
  EXPECT_EQ(*asked, 3);
  EXPECT_EQ(server.connections(), 3);
}

TEST(McpOutboundClient, RedirectsAreHandedBackNotFollowed) {
  FakeHttpServer server([](const auto& r) {
    FakeHttpServer::Reply reply{302, ""};
    // The target is refused even with both allowances on. A client that followed the redirect
    // could not come back with this 302, so the status below shows that the choice is left to the
    // caller.
    reply.headers.emplace_back("Location", "http://169.254.169.254/latest/meta-data/");
    (void)r;
    return reply;
  });
  test::EnvGuard env;
  operator_allows_private(env, true);
  // With an empty table any name lookup fails, so a good answer also shows that the server's
  // literal address needed none.
  auto client = build_outbound_http_client(true, table_lookup({}));
  ASSERT_TRUE(client.has_value());
  auto res = test::run((*client)->send(get(server.url("/"))));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 302u);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace kavro::bot_mcp
