#include <algorithm>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack/repository_address.hpp"

namespace kavro::pack {
namespace {

constexpr std::string_view kNotHttps = "a pack repository is an https URL without credentials";
constexpr std::string_view kQuery = "a pack repository URL cannot carry a query or a fragment";
constexpr std::string_view kCredentials =
    "a pack repository URL cannot carry credentials; they would be stored with the install record";
constexpr std::string_view kHost = "a pack repository host cannot be loopback, private, or link-local";

// Sets or clears the private-network switch for one test and puts it back.
class PrivateSwitch {
 public:
  explicit PrivateSwitch(const char* value) {
    if (const char* old = std::getenv(kName)) old_ = old;
    if (value) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~PrivateSwitch() {
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  PrivateSwitch(const PrivateSwitch&) = delete;
  PrivateSwitch& operator=(const PrivateSwitch&) = delete;

 private:
  static constexpr const char* kName = "KAVRO_OUTBOUND_ALLOW_PRIVATE";
  std::optional<std::string> old_;
};

std::string refusal(std::string_view address, const HostResolver& resolve = {}) {
  auto result = validate_pack_repository_url(address, resolve);
  return result ? std::string() : result.error();
}

TEST(RepositoryAddress, AcceptsPlainHttpsAndRefusesEachFormWithItsText) {
  PrivateSwitch off(nullptr);
  const std::string long_tail(2048 - std::string_view("https://host.example/").size(), 'a');
  struct Case {
    std::string address;
    std::string_view expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"https://host.example/p.git", ""},
      {"https://host.example:8443/p.git", ""},
      {"https://[2a00::1]/p.git", ""},
      {"https://[2a00::1]:443/p.git", ""},
      {"https://172.32.0.1/p.git", ""},
      {"https://0127.0.0.1.example/p.git", ""},
      {"https://host.example/" + long_tail, ""},
      {"https://host.example/" + long_tail + "b", kNotHttps},
      {"http://host.example/p.git", kNotHttps},
      {"HTTPS://host.example/p.git", kNotHttps},
      {"git@host.example:owner/p.git", kNotHttps},
      {" https://host.example/p.git", kNotHttps},
      {"https://host.example/p\xC2\xA0.git", kNotHttps},
      {"-https://host.example/p.git", kNotHttps},
      {"", kNotHttps},
      {"https://host.example/p.git?ref=main", kQuery},
      {"https://host.example/p.git#x", kQuery},
      {"https://user:secret@host.example/p.git", kCredentials},
      {"https://user@host.example/p.git", kCredentials},
      {"https:///p.git", kCredentials},
      {"https://:443/p.git", kHost},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.address), c.expected) << c.address.substr(0, 60);
  }
}

TEST(RepositoryAddress, RefusesLocalPrivateAndMetadataHostsInEveryNumericForm) {
  PrivateSwitch off(nullptr);
  for (const std::string host : {"localhost",
                                 "LOCALHOST.",
                                 "localhost.",
                                 "app.localhost",
                                 "127.0.0.1",
                                 "127.0.0.1:8443",
                                 "0177.0.0.1",
                                 "127.1",
                                 "2130706433",
                                 "0x7f000001",
                                 "127.0.0.1.",
                                 "10.1.2.3",
                                 "172.16.0.1",
                                 "172.31.255.255",
                                 "192.168.1.1",
                                 "169.254.169.254",
                                 "0.0.0.0",
                                 "100.64.0.1",
                                 "255.255.255.255",
                                 "[::1]",
                                 "[::]",
                                 "[fe80::1]",
                                 "[febf::1]",
                                 "[fd00::1]",
                                 "[ff02::1]",
                                 "[fe90::1]",
                                 "[::ffff:127.0.0.1]",
                                 "[::ffff:7f00:1]",
                                 "metadata.google.internal",
                                 "Metadata.Google.Internal.",
                                 "x.metadata.google.internal",
                                 "::1"}) {
    EXPECT_EQ(refusal("https://" + host + "/p.git"), kHost) << host;
  }
  for (const std::string_view host : {"127.0.0.1", "0177.0.0.1", "2130706433", "::1", "fe80::1", "localhost."}) {
    EXPECT_TRUE(is_forbidden_repository_host(host)) << host;
  }
  for (const std::string_view host : {"host.example", "2a00::1", "172.32.0.1", "notlocalhost"}) {
    EXPECT_FALSE(is_forbidden_repository_host(host)) << host;
  }
}

TEST(RepositoryAddress, HostOfAuthorityTakesBracketsPortsAndBareIpv6) {
  EXPECT_EQ(host_of_authority("host.example:8443"), "host.example");
  EXPECT_EQ(host_of_authority("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(host_of_authority("[2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(host_of_authority("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(host_of_authority(":443"), "");
}

TEST(RepositoryAddress, ANameResolvingToLoopbackIsRefusedUnlessPrivateNetworksAreAllowed) {
  std::vector<std::string> asked;
  const HostResolver resolver = [&](std::string_view host) -> std::expected<std::vector<std::string>, std::string> {
    asked.emplace_back(host);
    if (host == "inside.example") return std::vector<std::string>{"93.184.216.34", "127.0.0.1"};
    if (host == "gone.example") return std::unexpected(std::string("no such name"));
    return std::vector<std::string>{"93.184.216.34"};
  };
  {
    PrivateSwitch off(nullptr);
    EXPECT_EQ(refusal("https://inside.example/p.git", resolver), kHost);
    EXPECT_EQ(refusal("https://Inside.Example./p.git", resolver), kHost);
    EXPECT_EQ(refusal("https://public.example/p.git", resolver), "");
    // An unresolvable name is left to the connection's own check.
    EXPECT_EQ(refusal("https://gone.example/p.git", resolver), "");
    EXPECT_EQ(refusal("https://127.0.0.1/p.git", resolver), kHost);
  }
  {
    PrivateSwitch on("1");
    EXPECT_EQ(refusal("https://inside.example/p.git", resolver), "");
    // Addresses typed into the URL stay refused: a local pack source is
    // reached by a name.
    for (const char* literal : {"127.0.0.1:9418", "[::1]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "10.1.2.3",
                                "192.168.1.1", "2130706433", "[fd00::1]"}) {
      EXPECT_EQ(refusal(std::string("https://") + literal + "/p.git", resolver), kHost) << literal;
    }
    // Names and ranges no local server uses stay refused.
    EXPECT_EQ(refusal("https://localhost/p.git", resolver), kHost);
    EXPECT_EQ(refusal("https://169.254.169.254/p.git", resolver), kHost);
  }
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "inside.example"), 3);
}

}  // namespace
}  // namespace kavro::pack
