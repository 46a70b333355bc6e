/*
 * Checks which addresses an outgoing request may reach, first on the address rule alone and then
 * through a real client talking to a loopback server. The rule travels in each ClientRequest, and
 * the client can carry a rule of its own that requests cannot loosen. Refusals are proved by
 * counters as well as by the error, because a refused request must leave no connection behind. The
 * operator setting lives in the process environment, so the test that changes it also clears it at
 * the end.
 */
#include "http/outbound_destination.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "fake_http_server.hpp"
#include "http/http_client.hpp"
#include "run_awaitable.hpp"

namespace kavro::http {
namespace {

using test::FakeHttpServer;

TEST(OutboundDestination, AddressRanges) {
  // Each address under the public rule and under the public-or-private one.
  struct Case {
    // An address in text form, as the rule receives it; text that is not an address is a case too.
    std::string ip;
    bool pub, priv;
  };
  const std::vector<Case> cases{
      {"93.184.216.34", true, true},
      {"8.8.8.8", true, true},
      {"127.0.0.1", false, true},
      {"127.255.0.9", false, true},
      {"10.0.0.1", false, true},
      {"172.16.0.1", false, true},
      {"172.32.0.1", true, true},
      {"192.168.1.1", false, true},
      {"100.64.0.1", false, false},  // shared carrier space: never a local server
      {"100.127.255.254", false, false},
      {"192.0.0.8", false, false},
      {"192.31.196.1", false, false},
      {"198.51.100.7", false, false},
      {"203.0.113.9", false, false},
      {"100.100.100.200", false, false},  // metadata
      {"169.254.169.254", false, false},  // metadata, link-local
      {"169.254.1.1", false, false},
      {"0.0.0.0", false, false},
      {"224.0.0.1", false, false},
      {"239.255.255.250", false, false},
      {"255.255.255.255", false, false},
      {"240.0.0.1", false, false},
      {"192.0.2.1", false, false},
      {"198.18.0.1", false, false},
      {"::1", false, true},
      {"::", false, false},
      {"::ffff:127.0.0.1", false, true},
      {"::ffff:169.254.169.254", false, false},
      {"::ffff:8.8.8.8", true, true},
      {"::127.0.0.1", false, true},  // IPv4-compatible: judged as 127.0.0.1
      {"::a9fe:a9fe", false, false},
      {"::8.8.8.8", true, true},
      {"64:ff9b:1::a00:1", false, false},  // local-use NAT64
      {"2002:0a00:0001::1", false, true},  // 6to4 of 10.0.0.1
      {"fec0::1", false, false},           // site-local
      {"3fff::1", false, false},
      {"100::1", false, false},
      {"2001::1", false, false},
      {"2001:1ff::1", false, false},
      {"2001:200::1", true, true},
      {"64:ff9b::a9fe:a9fe", false, false},  // NAT64 of the metadata address
      {"64:ff9b::808:808", true, true},
      {"2002:a9fe:a9fe::1", false, false},  // 6to4 of the metadata address
      {"fd00:ec2::254", false, false},
      {"fd12:3456::1", false, true},
      {"fe80::1", false, false},
      {"ff02::1", false, false},
      {"2001:db8::1", false, false},
      {"2606:4700::1111", true, true},
      {"4000::1", false, false},
      {"not-an-ip", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outbound_address_allowed(c.ip, OutboundRule::kPublic), c.pub) << c.ip;
    EXPECT_EQ(outbound_address_allowed(c.ip, OutboundRule::kPublicOrPrivate), c.priv) << c.ip;
    // kTrusted lets everything through, even the empty string and "not-an-ip", so it amounts to no
    // address check.
    EXPECT_TRUE(outbound_address_allowed(c.ip, OutboundRule::kTrusted)) << c.ip;
  }
}

TEST(OutboundDestination, TheOperatorSettingOpensLocalServers) {
  struct Case {
    // A null pointer stands for an unset variable, which is a different case from one set to the
    // empty string.
    const char* value;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{nullptr, false},
                                         {"", false},
                                         {"0", false},
                                         {"off", false},
                                         {"1", true},
                                         {"true", true},
                                         {"ON", true},
                                         {"yes", true}}) {
    // setenv needs a real string, so the null case has to go through unsetenv.
    if (c.value == nullptr) {
      ::unsetenv("KAVRO_OUTBOUND_ALLOW_PRIVATE");
    } else {
      ::setenv("KAVRO_OUTBOUND_ALLOW_PRIVATE", c.value, 1);
    }
    // The setting must be read afresh on each call, since the loop changes it between calls within
    // one process.
    EXPECT_EQ(outbound_private_allowed(), c.on) << (c.value ? c.value : "unset");
    // The rule for local servers follows the same switch: on adds private addresses to the public
    // ones, off leaves the public ones only.
    EXPECT_EQ(local_server_rule(), c.on ? OutboundRule::kPublicOrPrivate : OutboundRule::kPublic);
  }
  ::unsetenv("KAVRO_OUTBOUND_ALLOW_PRIVATE");
}

ClientRequest to(std::string_view url, OutboundRule rule) {
  auto target = parse_http_url(url);
  EXPECT_TRUE(target.has_value()) << url;
  ClientRequest r;
  r.origin = target->first;
  r.target = target->second;
  // Without this line the request would carry the default rule and the cases would not test what
  // they name.
  r.destination = rule;
  r.timeout = std::chrono::seconds(60);
  return r;
}

TEST(OutboundDestination, TheClientRefusesBeforeConnecting) {
  FakeHttpServer server([](const auto&) { return FakeHttpServer::Reply{200, "reached"}; });
  const std::string port = std::to_string(server.port());
  HttpClient client;
  struct Case {
    std::string url;
    OutboundRule rule;
    bool reached;
  };
  const std::vector<Case> cases{
      // Literals never leave the machine: the check refuses them first.
      {"http://10.0.0.1:" + port + "/", OutboundRule::kPublic, false},
      {"http://169.254.169.254/latest/meta-data/", OutboundRule::kPublic, false},
      {"http://169.254.169.254/latest/meta-data/", OutboundRule::kPublicOrPrivate, false},
      {"http://[::ffff:127.0.0.1]:" + port + "/", OutboundRule::kPublic, false},
      // Other spellings of a loopback address.
      {"http://2130706433:" + port + "/", OutboundRule::kPublic, false},
      {"http://0x7f.1:" + port + "/", OutboundRule::kPublic, false},
      // A name that resolves to loopback (from the hosts file).
      {"http://localhost:" + port + "/", OutboundRule::kPublic, false},
      {"http://127.0.0.1:" + port + "/", OutboundRule::kPublic, false},
      {"http://127.0.0.1:" + port + "/", OutboundRule::kPublicOrPrivate, true},
      {"http://localhost:" + port + "/", OutboundRule::kPublicOrPrivate, true},
      {"http://127.0.0.1:" + port + "/", OutboundRule::kTrusted, true},
  };
  for (const auto& c : cases) {
    // The server and the client are shared by all cases, so counts are compared with their values
    // just before the request, not with zero.
    const int before = server.connections();
    const std::size_t opened = client.connections_opened();
    auto req = to(c.url, c.rule);
    auto res = test::run(client.send(req));
    if (c.reached) {
      ASSERT_TRUE(res.has_value()) << c.url << ": " << res.error().message;
      EXPECT_EQ(res->body, "reached");
    } else {
      ASSERT_FALSE(res.has_value()) << c.url;
      EXPECT_EQ(res.error().kind, HttpErrc::kDestinationRefused) << c.url;
      EXPECT_EQ(res.error().message, kDestinationRefused);
      EXPECT_EQ(server.connections(), before) << c.url;
      EXPECT_EQ(client.connections_opened(), opened) << c.url;
    }
  }
}

TEST(OutboundDestination, ACheckedRequestNeverReusesAnUncheckedConnection) {
  FakeHttpServer server([](const auto&) { return FakeHttpServer::Reply{200, "ok"}; });
  HttpClient client;
  const std::string url = server.url("/");
  // Both requests run in one coroutine, the second straight after the first answer, so a
  // connection kept open for this origin would be at hand to reuse.
  auto res = test::run([&]() -> boost::asio::awaitable<std::expected<ClientResponse, HttpError>> {
    auto trusted = to(url, OutboundRule::kTrusted);
    auto first = co_await client.send(trusted);
    EXPECT_TRUE(first.has_value());
    auto checked = to(url, OutboundRule::kPublic);
    co_return co_await client.send(checked);
  }());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message, kDestinationRefused);
  // Only the kTrusted request arrived; the kPublic one was refused although its origin had just
  // been reached.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(OutboundDestination, TheResolverHookIsCheckedToo) {
  FakeHttpServer server([](const auto&) { return FakeHttpServer::Reply{200, "ok"}; });
  HttpClientOptions options;
  options.resolve = [](std::string,
                       std::uint16_t) -> boost::asio::awaitable<std::expected<std::vector<std::string>, HttpError>> {
    // The refused address comes first on purpose: the client has to go on to the second entry, not
    // give up at the first. Under kPublic neither entry is allowed, so the request fails.
    co_return std::vector<std::string>{"169.254.169.254", "127.0.0.1"};
  };
  HttpClient client(options);
  // Names under .invalid do not exist in DNS, so the addresses can come only from the hook.
  const std::string url = "http://models.invalid:" + std::to_string(server.port()) + "/";
  auto refused = test::run(client.send(to(url, OutboundRule::kPublic)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kDestinationRefused);
  // The metadata address is skipped; loopback, allowed here, is reached.
  auto reached = test::run(client.send(to(url, OutboundRule::kPublicOrPrivate)));
  ASSERT_TRUE(reached.has_value()) << reached.error().message;
  // One connection in total: the refused request opened none.
  EXPECT_EQ(server.connections(), 1);
}

TEST(OutboundDestination, TheClientsFloorChecksRequestsThatAskForLess) {
  FakeHttpServer server([](const auto&) { return FakeHttpServer::Reply{200, "ok"}; });
  HttpClientOptions options;
  // This is a minimum for the whole client. A request's own rule counts only where it is stricter.
  options.destination = OutboundRule::kPublic;
  options.destination_refusal = "not here";
  HttpClient client(options);
  // All three rules end up as kPublic, so loopback is refused each time, with the client's own
  // text in place of kDestinationRefused.
  for (const auto rule : {OutboundRule::kTrusted, OutboundRule::kPublicOrPrivate, OutboundRule::kPublic}) {
    auto res = test::run(client.send(to(server.url("/"), rule)));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, HttpErrc::kDestinationRefused);
    EXPECT_EQ(res.error().message, "not here");
  }
  EXPECT_EQ(server.connections(), 0);
  // From strict to loose the order is kPublic, kPublicOrPrivate, kTrusted.
  EXPECT_EQ(stricter_rule(OutboundRule::kTrusted, OutboundRule::kPublicOrPrivate), OutboundRule::kPublicOrPrivate);
  EXPECT_EQ(stricter_rule(OutboundRule::kPublic, OutboundRule::kPublicOrPrivate), OutboundRule::kPublic);
}

}  // namespace
}  // namespace kavro::http
