// The discovery documents, byte for byte: members in name order, endpoints
// under the issuer, the MCP resource address with one slash before "mcp".

#include <gtest/gtest.h>

#include "auth_server/handlers/metadata.hpp"

namespace kavro::auth_server::handlers {
namespace {

// Takes both strings by value, so each call's temporaries are moved into the config rather than
// copied. The two client fields get fixed text that neither test expects to see as a value in a
// document.
OAuthConfig config_with(std::string issuer, std::string public_origin) {
  OAuthConfig c;
  c.issuer = std::move(issuer);
  c.public_origin = std::move(public_origin);
  c.client_id = "client";
  c.client_secret = "secret";
  return c;
}

TEST(MetadataDocuments, AuthorizationServerDocumentListsEveryEndpointUnderTheIssuer) {
  const auto c = config_with("https://auth.example", "https://kavro.example//");
  EXPECT_EQ(authorization_server_metadata(c),
            R"({"authorization_endpoint":"https://auth.example/authorize",)"
            R"("authorization_response_iss_parameter_supported":true,)"
            R"("code_challenge_methods_supported":["S256"],)"
            R"("grant_types_supported":["authorization_code","refresh_token"],)"
            R"("issuer":"https://auth.example",)"
            R"("registration_endpoint":"https://auth.example/register",)"
            R"("response_types_supported":["code"],)"
            R"("revocation_endpoint":"https://auth.example/revoke",)"
            R"("scopes_supported":["https://kavro.example/mcp","offline_access"],)"
            R"("token_endpoint":"https://auth.example/token",)"
            R"("token_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post","none"]})");
}

TEST(MetadataDocuments, TheTwoResourceDocumentsDifferOnlyInTheResourceTheyName) {
  const auto c = config_with("https://auth.example", "https://kavro.example/");
  EXPECT_EQ(resource_metadata_for_origin(c),
            R"({"authorization_servers":["https://auth.example"],"bearer_methods_supported":["header"],)"
            R"("resource":"https://kavro.example/","scopes_supported":["https://kavro.example/mcp"]})");
  // Here the slash is replaced by "/mcp", while the scope stays the same in both.
  EXPECT_EQ(resource_metadata_for_mcp(c),
            R"({"authorization_servers":["https://auth.example"],"bearer_methods_supported":["header"],)"
            R"("resource":"https://kavro.example/mcp","scopes_supported":["https://kavro.example/mcp"]})");
}

}  // namespace
}  // namespace kavro::auth_server::handlers
