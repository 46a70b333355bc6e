// A large upload through the built kavro_mcp's /api/files/upload (bearer
// gate, admission, the streaming multipart reader, the bound write: a
// temporary file beside the target, SHA-256, storage cap, fsync, grant,
// no-replace rename) against the same bytes written by the raw
// open/write/fsync/rename loop of fs_publish_bench, alternating in one run,
// into the same folder, and against a copy of the source file (read from
// the file curl sends, written, fsynced and renamed in the same way). curl
// sends the form. Prints the median time of each and the upload's
// throughput as a share of each baseline's, for each size given. Run by hand
// in an optimised build:
//
//   build-opt/services/mcp/bench/files_upload_bench [MiB[,MiB...]] [rounds]
//
// Starts its own front (the stack's storage, test::bench_storage), database and service; only
// 127.0.0.1 is contacted.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db_front.hpp"
#include "file_helpers.hpp"
#include "kernel_fixture.hpp"
#include "node_peer.hpp"
#include "oauth_world.hpp"
#include "proc/process_runner.hpp"
#include "root_world.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"

namespace {

namespace test = kavro::test;
namespace stdfs = std::filesystem;

// The piece size of the raw loop's writes: what the server hands the
// upload in.
constexpr std::size_t kPiece = 1024 * 1024;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "files_upload_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double upload_seconds(const std::string& origin, const std::string& token, const stdfs::path& source,
                      const std::string& name) {
  kavro::proc::Command c;
  c.program = "curl";
  c.args = {"-sS",
            "-o",
            "-",
            "-w",
            "\n%{http_code}",
            "-H",
            "authorization: Bearer " + token,
            "-F",
            "folder=bench",
            "-F",
            "intent=create",
            "-F",
            "file=@" + source.string() + ";filename=" + name,
            origin + "/api/files/upload"};
  c.env = kavro::proc::base_environment();
  c.timeout = std::chrono::minutes(5);
  const auto start = std::chrono::steady_clock::now();
  auto out = kavro::proc::run(c);
  const auto took = seconds_since(start);
  check(out && out->success() && out->out.ends_with("\n201"),
        "upload failed: " + (out ? out->out + out->err : out.error().detail));
  return took;
}

// fs_publish_bench's raw loop, for a large file: open, write in pieces,
// fsync, rename. With `source`, each piece is first read from that file
// (a copy); without, the pieces come from `bytes` in memory.
double raw_seconds(const stdfs::path& dir, const std::string& bytes, const std::string& name,
                   const stdfs::path* source = nullptr) {
  const auto temp = (dir / (name + ".tmp")).string();
  const auto target = (dir / name).string();
  std::string piece(source != nullptr ? kPiece : 0, '\0');
  const auto start = std::chrono::steady_clock::now();
  const int in = source != nullptr ? ::open(source->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && (source == nullptr || in >= 0);
  for (std::size_t at = 0; ok && at < bytes.size(); at += kPiece) {
    const auto n = std::min(kPiece, bytes.size() - at);
    const char* from = bytes.data() + at;
    if (source != nullptr) {
      ok = ::read(in, piece.data(), n) == static_cast<ssize_t>(n);
      from = piece.data();
    }
    ok = ok && ::write(fd, from, n) == static_cast<ssize_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (in >= 0) ::close(in);
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  const auto took = seconds_since(start);
  check(ok, "raw publication failed");
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  {
    std::string list = argc > 1 ? argv[1] : "256";
    for (std::size_t at = 0; at <= list.size();) {
      const auto comma = std::min(list.find(',', at), list.size());
      if (comma > at) sizes.push_back(std::max(1, std::atoi(list.substr(at, comma - at).c_str())));
      at = comma + 1;
    }
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  test::TempDir dir;
  test::use_db_front_storage(test::bench_storage(dir.path() / "db"));
  // The root module's namespace: the service admits every API call there.
  const test::TestDatabase where{"root", "filesbench"};
  kavro::bench::place_root_with_administrator(where, dir.path(), "alice", "alice@example.org", "alice password");

  const int port = test::free_port();
  const auto origin = fmt::format("http://127.0.0.1:{}", port);
  auto env = test::service_env(dir.path(), port, where);
  env["KAVRO_PUBLIC_ORIGIN"] = origin;
  env["MCP_OAUTH_CLIENT_ID"] = test::kTestClient;
  test::ServiceProcess service(KAVRO_MCP_PROGRAM, {}, env, dir.path().string());
  check(service.wait_for("KAVRO MCP OAuth SSE server started"), "service start: " + service.output());
  const auto signed_in =
      test::run_node_peer("mcp-peer", "sdk-sign-in.mjs", {origin + "/mcp", "alice@example.org", "alice password"});
  check(signed_in.contains("access_token"), "sign-in: " + signed_in.dump());
  const std::string token = signed_in["access_token"];
  // The raw loop writes beside the uploads, on the same file system.
  const auto raw_dir = dir.path() / "bench";
  stdfs::create_directories(raw_dir);

  for (const int mib : sizes) {
    std::string bytes(static_cast<std::size_t>(mib) << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
    const auto source = dir.path() / fmt::format("source-{}.bin", mib);
    test::write_file(source, bytes);

    upload_seconds(origin, token, source, fmt::format("warm-{}.bin", mib));
    raw_seconds(raw_dir, bytes, fmt::format("warm-raw-{}.bin", mib));
    std::vector<double> ours;
    std::vector<double> base;
    std::vector<double> copied;
    for (int i = 0; i < rounds; ++i) {
      ours.push_back(upload_seconds(origin, token, source, fmt::format("upload-{}-{}.bin", mib, i)));
      base.push_back(raw_seconds(raw_dir, bytes, fmt::format("raw-{}-{}.bin", mib, i)));
      copied.push_back(raw_seconds(raw_dir, bytes, fmt::format("copy-{}-{}.bin", mib, i), &source));
    }
    const auto ours_median = median(ours);
    const auto base_median = median(base);
    const auto copy_median = median(copied);
    std::printf("files_upload_bench: %d rounds of %d MiB\n", rounds, mib);
    std::printf("  /api/files/upload (curl -F)       median %.4f s (%.0f MiB/s)\n", ours_median, mib / ours_median);
    std::printf("  raw open/write/fsync/rename       median %.4f s (%.0f MiB/s)\n", base_median, mib / base_median);
    std::printf("  copy read/write/fsync/rename      median %.4f s (%.0f MiB/s)\n", copy_median, mib / copy_median);
    std::printf("  throughput upload : raw           %.2f\n", base_median / ours_median);
    std::printf("  throughput upload : copy          %.2f\n", copy_median / ours_median);
    std::fflush(stdout);
  }
  test::stop_db_front();
  return 0;
}
