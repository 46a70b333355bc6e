// A second service process for the refresh rotation tests: rotates one
// refresh credential against the same database as the test, holding just
// before its rotation transaction until told to go, so two processes can be
// made to race for one credential.
//
// Usage: oauth_rotation_peer <public origin> <client id>; the credential
// comes on the first line of standard input, the database and client secret
// in the environment (SURREAL_ENDPOINT, SURREAL_NAMESPACE, SURREAL_DATABASE,
// SURREAL_USER, SURREAL_PASS, MCP_OAUTH_CLIENT_SECRET). Writes "READY" when
// holding, waits for a line, then writes "OK <refresh token>" or
// "ERR <InvalidGrant|Unavailable>".

#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/connection.hpp"
#include "oauth/refresh_rotation.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

boost::asio::awaitable<void> hold_until_told() {
  std::cout << "READY" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  co_return;
}

boost::asio::awaitable<int> run(std::string origin, std::string client_id, std::string token) {
  kavro::config::EnvConfig config;
  config.surreal_endpoint = env("SURREAL_ENDPOINT");
  config.surreal_namespace = env("SURREAL_NAMESPACE");
  config.surreal_database = env("SURREAL_DATABASE");
  config.surreal_user = env("SURREAL_USER");
  config.surreal_pass = env("SURREAL_PASS");
  auto client = co_await kavro::db::connect_database(config);
  if (!client) {
    std::cout << "ERR connect " << client.error().text() << std::endl;
    co_return 1;
  }
  kavro::oauth::AuthorizationSettings settings;
  settings.issuer = origin;
  settings.public_origin = origin;
  settings.client_id = client_id;
  settings.client_secret = env("MCP_OAUTH_CLIENT_SECRET");
  const auto state = kavro::oauth::build_authorization_state(std::move(settings), config, std::move(*client));
  kavro::oauth::RotationSeams seams;
  seams.before_record = hold_until_told;
  auto rotated = co_await kavro::oauth::rotate_refresh_credential(state, token, client_id, seams);
  if (!rotated) {
    std::cout << "ERR " << kavro::oauth::to_string(rotated.error()) << std::endl;
    co_return 0;
  }
  std::cout << "OK " << rotated->refresh_token << std::endl;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: oauth_rotation_peer <public origin> <client id>\n";
    return 2;
  }
  std::string token;
  std::getline(std::cin, token);
  boost::asio::io_context io;
  int status = 1;
  boost::asio::co_spawn(io, run(argv[1], argv[2], token), [&](std::exception_ptr e, int s) { status = e ? 1 : s; });
  io.run();
  return status;
}
