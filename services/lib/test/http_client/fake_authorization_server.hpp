/*
 * Keeps the state of a scripted sign-in behind one mutex, because answer() runs on the HTTP
 * server's connection threads while a test calls the public methods from its own. approve() files
 * the code challenge under the code it hands out, and the token request must then bring a verifier
 * that hashes to that challenge. Refresh requests are counted, and refused once revoke() has run.
 */
#pragma once
// A scripted OAuth 2 authorization server on 127.0.0.1 for the outbound
// sign-in tests: metadata (with the issuer response parameter), dynamic
// registration, a token endpoint that checks PKCE, the refresh grant and
// revocation. approve() plays the browser: it reads the authorization URL
// and gives the redirected one.

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_http_server.hpp"
#include "oauth_client/oauth_client.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace kavro::test {

// The authorization server: metadata, registration, the token endpoint
// with PKCE checks, refresh and revocation.
class FakeAuthorizationServer {
 public:
  FakeAuthorizationServer() : server_([this](const FakeHttpServer::Request& r) { return answer(r); }) {}

  // Takes no lock, because approve() and answer() call it while they hold mutex_, which is not
  // recursive.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  FakeHttpServer& http() { return server_; }

  // What the browser does: approve the authorization URL, giving the redirect.
  std::string approve(const std::string& authorization_url) {
    const auto parsed = url::parse(authorization_url);
    std::map<std::string, std::string> q;
    // A repeated parameter keeps its last value.
    for (auto& [k, v] : url::parse_form_urlencoded(parsed->query.value_or(""))) q[k] = v;
    std::lock_guard lock(mutex_);
    // Copied before the lookups below, since operator[] adds an empty entry for a missing name and
    // the test would see parameters that were not sent.
    last_authorization_ = q;
    // The code is the same for each approval, so a new one replaces the challenge of the one
    // before.
    challenges_["code-1"] = q["code_challenge"];
    return q["redirect_uri"] + "?code=code-1&state=" + q["state"] + "&iss=" + origin();
  }

  std::map<std::string, std::string> last_authorization() {
    std::lock_guard lock(mutex_);
    return last_authorization_;
  }
  nlohmann::json registration() {
    std::lock_guard lock(mutex_);
    return registration_;
  }
  int refresh_grants() {
    std::lock_guard lock(mutex_);
    return refresh_grants_;
  }
  // Affects the refresh grant alone; an authorization code can still be exchanged afterwards.
  void revoke() {
    std::lock_guard lock(mutex_);
    revoked_ = true;
  }

 private:
  FakeHttpServer::Reply json_reply(unsigned status, const nlohmann::json& body) {
    FakeHttpServer::Reply reply{status, body.dump()};
    reply.headers.emplace_back("Content-Type", "application/json");
    return reply;
  }

  FakeHttpServer::Reply answer(const FakeHttpServer::Request& r) {
    std::lock_guard lock(mutex_);
    if (r.target == "/.well-known/oauth-authorization-server") {
      return json_reply(200, {{"issuer", origin()},
                              {"authorization_endpoint", origin() + "/authorize"},
                              {"token_endpoint", origin() + "/token"},
                              {"registration_endpoint", origin() + "/register"},
                              {"code_challenge_methods_supported", {"S256"}},
                              {"authorization_response_iss_parameter_supported", true}});
    }
    if (r.target == "/register" && r.method == "POST") {
      // With exceptions off, a malformed body is stored as a discarded value and does not throw on
      // the connection thread.
      registration_ = nlohmann::json::parse(r.body, nullptr, false);
      return json_reply(201, {{"client_id", "cid-1"}});
    }
    if (r.target == "/token" && r.method == "POST") {
      std::map<std::string, std::string> form;
      for (auto& [k, v] : url::parse_form_urlencoded(r.body)) form[k] = v;
      if (form["client_id"] != "cid-1") return json_reply(401, {{"error", "invalid_client"}});
      if (form["grant_type"] == "authorization_code") {
        // An unknown code yields an empty challenge, so it is refused by the same check as an
        // approval that carried no challenge.
        const auto challenge = challenges_[form["code"]];
        if (challenge.empty() || oauth_client::s256_challenge(form["code_verifier"]) != challenge) {
          return json_reply(400, {{"error", "invalid_grant"}});
        }
        // A code works once. A wrong verifier returns earlier and leaves the code usable.
        challenges_.erase(form["code"]);
        return json_reply(200, {{"access_token", "at-kvleak-qwzmtrpx-1"},
                                {"token_type", "Bearer"},
                                {"expires_in", 3600},
                                {"refresh_token", "rt-1"}});
      }
      if (form["grant_type"] == "refresh_token") {
        // Counted before the check, so refused refreshes are included.
        ++refresh_grants_;
        if (revoked_ || form["refresh_token"] != "rt-1") return json_reply(400, {{"error", "invalid_grant"}});
        // No new refresh token is given, so rt-1 keeps working until revoke().
        return json_reply(200,
                          {{"access_token", "at-kvleak-qwzmtrpx-2"}, {"token_type", "Bearer"}, {"expires_in", 36000}});
      }
    }
    return {404, ""};
  }

  std::mutex mutex_;
  std::map<std::string, std::string> challenges_;
  std::map<std::string, std::string> last_authorization_;
  nlohmann::json registration_;
  int refresh_grants_ = 0;
  bool revoked_ = false;
  // Must stay last: its constructor starts the thread whose handler uses the members above, and
  // its destructor joins the threads while those members still exist.
  FakeHttpServer server_;
};

}  // namespace kavro::test
