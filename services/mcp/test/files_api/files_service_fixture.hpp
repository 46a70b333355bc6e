/*
 * Sets up one database, one module folder and one running service for a whole suite, and gives its
 * tests HTTP, curl and SQL helpers bound to them. Set-up prepares the database and module first,
 * starts the process next and signs both accounts in last, because sign-in goes through the
 * running service. What a test writes to the folder or the database stays for the tests after it,
 * so a test that changes settings or functions has to put them back. The helpers read the shared
 * state without a check and work only between set-up and tear-down.
 */
#pragma once
// The built kavro_mcp over a root module of its own, with an administrator
// (alice) and a member without grants (bruno) signed in through the official
// MCP SDK, for the /api/files tests.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db_front.hpp"
#include "file_helpers.hpp"
#include "kernel_fixture.hpp"
#include "node_peer.hpp"
#include "oauth_world.hpp"
#include "proc/process_runner.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::files_api {

using njson = nlohmann::json;
namespace stdfs = std::filesystem;

// The service over a root module with an administrator, alice.
class FilesService : public ::testing::Test {
 protected:
  // The static counter gives another database name if the suite is set up again in the same
  // process: filesapi1, then filesapi2.
  static void SetUpTestSuite() {
    static int tests = 0;
    shared_ = std::make_unique<Shared>();
    auto& s = *shared_;
    s.where = test::TestDatabase{"root", "filesapi" + std::to_string(++tests)};
    test::define_strict_database(s.where);
    test::load_kernel(s.where, s.dir.path());
    test::copy_template_declarations(s.dir.path());
    test::expect_ok(test::root_sql(s.where, "CREATE module:root SET name = 'Root', key = 'root';"));
    test::add_person(s.where, "alice", "alice@example.org", "alice password");
    test::add_person(s.where, "bruno", "bruno@example.org", "bruno password");
    test::admit_root_account(s.where, "alice");
    test::admit_root_account(s.where, "bruno");
    test::expect_ok(test::root_sql(s.where, "UPDATE user:alice SET is_admin = true;"));
    s.port = test::free_port();
    // The port is picked before this line because the origin contains it. The service gets the
    // same string as its public origin that the clients connect to.
    s.origin = "http://127.0.0.1:" + std::to_string(s.port);
    auto env = test::service_env(s.dir.path(), s.port, s.where);
    env["KAVRO_PUBLIC_ORIGIN"] = s.origin;
    env["MCP_OAUTH_CLIENT_ID"] = test::kTestClient;
    // Kept so that a restart runs with exactly the environment of the first start.
    s.env = env;
    start_service();
    const auto signed_in =
        test::run_node_peer("mcp-peer", "sdk-sign-in.mjs", {s.origin + "/mcp", "alice@example.org", "alice password"});
    // Without a token the tests could not authenticate, so set-up stops here and carries the
    // peer's answer in the message.
    if (!signed_in.contains("access_token")) throw std::runtime_error("sign-in failed: " + signed_in.dump());
    s.token = signed_in["access_token"];
    const auto member =
        test::run_node_peer("mcp-peer", "sdk-sign-in.mjs", {s.origin + "/mcp", "bruno@example.org", "bruno password"});
    if (!member.contains("access_token")) throw std::runtime_error("sign-in failed: " + member.dump());
    s.member_token = member["access_token"];
  }
  static void TearDownTestSuite() { shared_.reset(); }

  // The service on the suite's module, database and port, as it starts.
  static void start_service() {
    auto& s = *shared_;
    // The new process is created before the assignment drops the old one. On a restart the old one
    // must therefore have exited already, or both would want the same port.
    s.service = std::make_unique<test::ServiceProcess>(KAVRO_MCP_PROGRAM, std::vector<std::string>{}, s.env,
                                                       s.dir.path().string());
    if (!s.service->wait_for("KAVRO MCP OAuth SSE server started")) {
      throw std::runtime_error("service did not start: " + s.service->output());
    }
  }

  // Field order matters: members are destroyed in reverse, so the service goes first, while its
  // module folder still exists.
  struct Shared {
    test::TempDir dir;
    test::TempDir scratch;
    test::TestDatabase where;
    int port = 0;
    std::string origin;
    std::string token;         // alice, an administrator
    std::string member_token;  // bruno, a member without grants
    std::map<std::string, std::string> env;
    std::unique_ptr<test::ServiceProcess> service;
  };
  static inline std::unique_ptr<Shared> shared_;

  const stdfs::path& module_dir() const { return shared_->dir.path(); }
  int port() const { return shared_->port; }
  std::string service_output() const { return shared_->service->output(); }
  std::string bearer() const { return "Bearer " + shared_->token; }

  // Adds alice's token to the given headers. Requests as bruno or without an account go through
  // test::http_call directly.
  test::HttpAnswer call(std::string method, std::string target,
                        std::vector<std::pair<std::string, std::string>> headers, std::string body = {}) {
    headers.emplace_back("authorization", bearer());
    return test::http_call(port(),
                           test::HttpCall{std::move(method), std::move(target), std::move(headers), std::move(body)});
  }
  test::HttpAnswer edit(const njson& input) {
    return call("POST", "/api/files/edit", {{"content-type", "application/json"}}, input.dump());
  }

  // curl's answer: status code and body.
  struct CurlAnswer {
    int status = 0;
    std::string body;
  };
  // The -w option appends a newline and the status after the body, so the last newline is the
  // split: a body {"ok":true} arrives as {"ok":true}, newline, 201. An HTTP refusal is still exit
  // code 0 and comes back as its status; a failed transfer records a test failure and returns
  // status 0.
  CurlAnswer curl(std::vector<std::string> args) {
    proc::Command cmd;
    cmd.program = "curl";
    cmd.args = {"-sS", "-o", "-", "-w", "\n%{http_code}", "-H", "authorization: " + bearer()};
    for (auto& a : args) cmd.args.push_back(std::move(a));
    cmd.env = proc::base_environment();
    cmd.timeout = std::chrono::seconds(120);
    auto out = proc::run(cmd);
    if (!out || out->exit_code != 0) {
      ADD_FAILURE() << "curl failed: " << (out ? out->err : out.error().detail);
      return {};
    }
    const auto nl = out->out.rfind('\n');
    return CurlAnswer{std::stoi(out->out.substr(nl + 1)), out->out.substr(0, nl)};
  }
  CurlAnswer curl_upload(const std::vector<std::string>& fields, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = extra;
    for (const auto& f : fields) {
      args.push_back("-F");
      args.push_back(f);
    }
    args.push_back(shared_->origin + "/api/files/upload");
    return curl(std::move(args));
  }

  // Upload sources live outside the module folder, so they do not mix with what the service writes
  // there.
  stdfs::path scratch_file(const std::string& name, const std::string& bytes) {
    const auto path = shared_->scratch.path() / name;
    test::write_file(path, bytes);
    return path;
  }

  njson sql(const std::string& text) { return test::expect_ok(test::root_sql(shared_->where, text)); }
};

}  // namespace kavro::files_api
