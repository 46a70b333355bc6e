#pragma once
// What the pack git tests share: a private directory, the test's own git for
// building scratch repositories, and the HTTPS remotes served by
// `git http-backend` under names mapped to 127.0.0.1 through the pack git
// resolver, with private destinations allowed as the local stack does.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git_http_server.hpp"
#include "pack/pack_git.hpp"
#include "proc/process_runner.hpp"
#include "scoped_env.hpp"
#include "scratch_git.hpp"
#include "temp_dir.hpp"

namespace kavro::pack::testing {

inline constexpr const char* kPackHost = "packs.example.test";
inline constexpr const char* kOtherHost = "other.example.test";
inline constexpr const char* kToken = "tok-3f9a1c77e2b4";

// The test's own git (never the runner under test): a fixed author, in `dir`.
inline std::string scratch_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.cwd = dir;
  cmd.env = proc::base_environment();
  proc::set_env(cmd.env, "HOME", dir.string());
  proc::set_env(cmd.env, "GIT_CONFIG_NOSYSTEM", "1");
  proc::set_env(cmd.env, "GIT_CONFIG_GLOBAL", "/dev/null");
  test::set_scratch_git_env(cmd.env, "Scratch", "scratch@example.test");
  auto out = proc::run(cmd);
  EXPECT_TRUE(out && out->success()) << (out ? out->err : out.error().detail);
  if (!out) return {};
  std::string text = std::move(out->out);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using test::ScopedEnv;

// Two HTTPS git servers: `packs` wants the token as x-access-token, `other`
// wants an account of its own, so a token sent its way would show in its
// transcript. Both serve bare repositories under their own folders.
class PackGitRemotes : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = temp_.path() / "certs";
    std::filesystem::create_directories(certs_);
    module_git::testing::make_test_certificate(certs_, {kPackHost, kOtherHost});
    ca_ = std::make_unique<ScopedEnv>("GIT_SSL_CAINFO", (certs_ / "cert.pem").string());
    private_ = std::make_unique<ScopedEnv>("KAVRO_OUTBOUND_ALLOW_PRIVATE", "1");
    std::filesystem::create_directories(packs_root());
    std::filesystem::create_directories(other_root());
    packs_ = std::make_unique<module_git::testing::GitHttpServer>(
        packs_root(), std::vector<module_git::testing::GitHttpServer::Account>{{"x-access-token", kToken, true}},
        module_git::testing::GitHttpServer::Tls{certs_ / "cert.pem", certs_ / "key.pem", kPackHost});
    other_ = std::make_unique<module_git::testing::GitHttpServer>(
        other_root(), std::vector<module_git::testing::GitHttpServer::Account>{{"guard", "guard-pass", true}},
        module_git::testing::GitHttpServer::Tls{certs_ / "cert.pem", certs_ / "key.pem", kOtherHost});
    network_ = std::make_unique<ScopedPackGitNetwork>(
        PackGitNetwork{[](std::string_view host) -> std::expected<std::vector<std::string>, std::string> {
                         if (host == kPackHost || host == kOtherHost) return std::vector<std::string>{"127.0.0.1"};
                         return std::unexpected(std::string("unknown test host"));
                       },
                       kPackGitTimeLimit});
  }

  [[nodiscard]] std::filesystem::path root() const { return temp_.path(); }
  [[nodiscard]] std::filesystem::path packs_root() const { return temp_.path() / "packs-srv"; }
  [[nodiscard]] std::filesystem::path other_root() const { return temp_.path() / "other-srv"; }

  // A bare repository `name`.git on a server, filled from a scratch clone with
  // one commit holding `files`; returns the commit.
  std::string make_remote(const std::filesystem::path& server_root, const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& files) {
    const auto bare = server_root / (name + ".git");
    std::filesystem::create_directories(bare);
    scratch_git(bare, {"init", "--bare", "-b", "main", "."});
    scratch_git(bare, {"config", "http.receivepack", "true"});
    const auto work = temp_.path() / ("seed-" + name + "-" + std::to_string(seeds_++));
    std::filesystem::create_directories(work);
    scratch_git(work, {"init", "-b", "main", "."});
    for (const auto& [path, text] : files) write_file(work / path, text);
    scratch_git(work, {"add", "-A"});
    scratch_git(work, {"commit", "-m", "first"});
    scratch_git(work, {"push", bare.string(), "main"});
    return scratch_git(work, {"rev-parse", "HEAD"});
  }

  // Commits `files` on top of `branch` of the bare repository directly.
  std::string commit_on_remote(const std::filesystem::path& bare, const std::string& branch,
                               const std::vector<std::pair<std::string, std::string>>& files) {
    const auto work = temp_.path() / ("edit-" + std::to_string(seeds_++));
    scratch_git(temp_.path(), {"clone", "-q", "--branch", branch, bare.string(), work.string()});
    for (const auto& [path, text] : files) write_file(work / path, text);
    scratch_git(work, {"add", "-A"});
    scratch_git(work, {"commit", "-m", "remote change"});
    scratch_git(work, {"push", "-q", "origin", "HEAD:" + branch});
    return scratch_git(work, {"rev-parse", "HEAD"});
  }

  test::TempDir temp_;
  std::filesystem::path certs_;
  std::unique_ptr<ScopedEnv> ca_;
  std::unique_ptr<ScopedEnv> private_;
  std::unique_ptr<module_git::testing::GitHttpServer> packs_;
  std::unique_ptr<module_git::testing::GitHttpServer> other_;
  std::unique_ptr<ScopedPackGitNetwork> network_;
  int seeds_ = 0;
};

}  // namespace kavro::pack::testing
