// The memory and disk a pack preview takes from a hostile remote: a
// repository served by git http-backend whose pack.json is 4 GiB of spaces
// (a few MiB once compressed), beside an ordinary small pack as the
// baseline. Both go through the preview's own road (fetch_and_check_pack);
// the program prints each refusal, this process's peak resident memory
// before and after each preview, and the bytes the refused fetch left in its
// folder. The server runs in a child process, so the figures are the
// fetching side's alone.
//
//   build/services/lib/bench/pack_fetch_bench [GiB, default 4]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git_http_server.hpp"
#include "pack/pack_git.hpp"
#include "pack/pack_git_repository.hpp"
#include "pack/pack_install.hpp"
#include "proc/process_runner.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using kavro::proc::Command;

constexpr const char* kHost = "packs.example.test";

std::string git(const stdfs::path& dir, std::vector<std::string> args, std::string input = {}) {
  Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.cwd = dir;
  cmd.env = kavro::proc::base_environment();
  kavro::proc::set_env(cmd.env, "HOME", dir.string());
  kavro::proc::set_env(cmd.env, "GIT_CONFIG_NOSYSTEM", "1");
  kavro::proc::set_env(cmd.env, "GIT_CONFIG_GLOBAL", "/dev/null");
  for (const char* who : {"GIT_AUTHOR", "GIT_COMMITTER"}) {
    kavro::proc::set_env(cmd.env, std::string(who) + "_NAME", "Bench");
    kavro::proc::set_env(cmd.env, std::string(who) + "_EMAIL", "bench@example.test");
  }
  cmd.stdin_data = std::move(input);
  cmd.timeout = std::chrono::minutes(30);
  auto out = kavro::proc::run(cmd);
  if (!out || !out->success()) {
    std::fprintf(stderr, "git %s failed: %s\n", cmd.args.front().c_str(), out ? out->err.c_str() : "spawn");
    std::exit(1);
  }
  std::string text = std::move(out->out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A bare repository whose one commit holds pack.json of `bytes` spaces,
// written as a blob straight from a stream so no file of that size exists.
void make_spaces_remote(const stdfs::path& bare, std::uint64_t bytes) {
  stdfs::create_directories(bare);
  git(bare, {"init", "-q", "--bare", "-b", "main", "."});
  const auto fed = bare / "feed.sh";
  std::ofstream(fed) << "head -c " << bytes << " /dev/zero | tr '\\0' ' ' | git -c core.loosecompression=1 "
                     << "hash-object -w --stdin\n";
  Command sh;
  sh.program = "sh";
  sh.args = {fed.string()};
  sh.cwd = bare;
  sh.env = kavro::proc::base_environment();
  kavro::proc::set_env(sh.env, "GIT_DIR", bare.string());
  sh.timeout = std::chrono::minutes(30);
  auto made = kavro::proc::run(sh);
  if (!made || !made->success()) {
    std::fprintf(stderr, "blob failed\n");
    std::exit(1);
  }
  std::string id = made->out;
  while (!id.empty() && id.back() == '\n') id.pop_back();
  const auto tree = git(bare, {"mktree"}, fmt::format("100644 blob {}\tpack.json\n", id));
  const auto commit = git(bare, {"commit-tree", tree, "-m", "huge"});
  git(bare, {"update-ref", "refs/heads/main", commit});
  // Packed as a server keeps it, so the fetch sends the compressed bytes.
  git(bare, {"-c", "pack.compression=1", "repack", "-a", "-d", "-q"});
}

void make_small_remote(const stdfs::path& bare, const stdfs::path& scratch) {
  stdfs::create_directories(bare);
  git(bare, {"init", "-q", "--bare", "-b", "main", "."});
  stdfs::create_directories(scratch);
  git(scratch, {"init", "-q", "-b", "main", "."});
  std::ofstream(scratch / "pack.json")
      << R"({"id":"small","name":"small","version":"1.0.0","prefix":"small","kavro":"*"})"
      << "\n";
  std::ofstream(scratch / "README.md") << "small\n";
  git(scratch, {"add", "-A"});
  git(scratch, {"commit", "-q", "-m", "small"});
  git(scratch, {"push", "-q", bare.string(), "main"});
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::uintmax_t bytes_under(const stdfs::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

void preview(const char* label, const std::string& url, const stdfs::path& module, const stdfs::path& fetch_dir) {
  const long before = peak_rss_kib();
  const auto started = std::chrono::steady_clock::now();
  auto fetched = kavro::pack::fetch_and_check_pack(module, url, std::nullopt, std::nullopt);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long after = peak_rss_kib();
  std::printf("%s preview: %s\n", label, fetched ? "accepted" : fetched.error().c_str());
  std::printf("%s peak RSS: %.1f MiB before, %.1f MiB after (%+.1f MiB), %.1f s\n", label, before / 1024.0,
              after / 1024.0, (after - before) / 1024.0, took);
  // The same fetch into a folder that is kept, for the bytes it wrote.
  auto cloned = kavro::pack::clone_pack_source(url, std::nullopt, fetch_dir, kavro::pack::PackCloneDepth::kLatestOnly);
  std::printf("%s fetch folder: %.2f MiB written (%s)\n", label, bytes_under(fetch_dir) / 1048576.0,
              cloned ? "checked out" : "refused before checkout");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
  kavro::test::TempDir dir;
  const auto certs = dir.path() / "certs";
  stdfs::create_directories(certs);
  kavro::module_git::testing::make_test_certificate(certs, {kHost});
  const kavro::test::ScopedEnv ca("GIT_SSL_CAINFO", (certs / "cert.pem").string());
  const kavro::test::ScopedEnv allow("KAVRO_OUTBOUND_ALLOW_PRIVATE", "1");
  const auto served = dir.path() / "srv";
  std::printf("building a %llu GiB pack.json remote...\n", static_cast<unsigned long long>(gib));
  make_spaces_remote(served / "huge.git", gib << 30);
  make_small_remote(served / "small.git", dir.path() / "small-work");
  std::printf("huge.git on disk: %.2f MiB\n", bytes_under(served / "huge.git") / 1048576.0);
  // The server runs in a process of its own, so what this process holds is
  // the service's side of the fetch alone.
  int port_pipe[2];
  int stop_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) return 1;
  const pid_t server_pid = ::fork();
  if (server_pid == 0) {
    ::close(port_pipe[0]);
    ::close(stop_pipe[1]);
    kavro::module_git::testing::GitHttpServer server(
        served, {}, kavro::module_git::testing::GitHttpServer::Tls{certs / "cert.pem", certs / "key.pem", kHost});
    const int port = server.port();
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
    char byte = 0;
    while (::read(stop_pipe[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(stop_pipe[0]);
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
  const auto url = [&](const char* name) { return fmt::format("https://{}:{}/{}", kHost, port, name); };
  const kavro::pack::ScopedPackGitNetwork network(
      kavro::pack::PackGitNetwork{[](std::string_view host) -> std::expected<std::vector<std::string>, std::string> {
                                    if (host == kHost) return std::vector<std::string>{"127.0.0.1"};
                                    return std::unexpected(std::string("unknown host"));
                                  },
                                  kavro::pack::kPackGitTimeLimit});
  const auto module = dir.path() / "module";
  stdfs::create_directories(module / "system");
  preview("small", url("small.git"), module, dir.path() / "fetch-small");
  preview("huge", url("huge.git"), module, dir.path() / "fetch-huge");
  ::close(stop_pipe[1]);
  int status = 0;
  ::waitpid(server_pid, &status, 0);
  return 0;
}
