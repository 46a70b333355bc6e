// The pack API route lookup, which runs on every pack API request, over a
// module of 50 installed packs (a book, a pack row and a folder with
// audience.json each), beside a raw read of the same files (the books, the
// rows and the folder's audience.json: the bytes the lookup cannot avoid).
// Prints both times per request and the lookup's ratio to the raw read.
//
//   build/services/lib/bench/pack_route_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pack/api_audiences.hpp"
#include "temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr int kPacks = 50;
constexpr int kRounds = 400;

void put(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void build_module(const stdfs::path& root) {
  for (int i = 0; i < kPacks; ++i) {
    const auto id = fmt::format("pack{}", i);
    const auto prefix = fmt::format("p{}", i);
    put(root / ".kavro/packs" / (id + ".json"),
        fmt::format(R"({{"id":"{0}","name":"{0}","declared_prefix":"{1}","bound_prefix":"{1}","repository":"",)"
                    R"("source_ref":"","commit":"","version":"1.0.0","installed_at":"","objects":[],"depends":[],)"
                    R"("web":null,"touches":{{}},"rewritten":false}})",
                    id, prefix));
    put(root / ".kavro/pack-install" / (id + ".json"),
        fmt::format(R"({{"name":"{}","audience_override":[{{"kind":"api","name":"/{}/over","audience":"member"}}]}})",
                    id, prefix));
    put(root / "system/packs" / id / "pack.json", "{}");
    std::string rows;
    for (int r = 0; r < 8; ++r) {
      rows += fmt::format(R"({}{{"path":"/{}/api{}","audience":"member"}})", r == 0 ? "" : ",", prefix, r);
    }
    put(root / "system/packs" / id / "audience.json", fmt::format(R"({{"apis":[{}]}})", rows));
  }
}

std::size_t raw_read(const stdfs::path& root, int pack) {
  std::size_t bytes = 0;
  for (const auto* folder : {".kavro/packs", ".kavro/pack-install"}) {
    for (const auto& entry : stdfs::directory_iterator(root / folder)) bytes += slurp(entry.path()).size();
  }
  for (const auto& entry : stdfs::directory_iterator(root / "system/packs")) (void)entry;
  bytes += slurp(root / "system/packs" / fmt::format("pack{}", pack) / "audience.json").size();
  return bytes;
}

}  // namespace

int main() {
  kavro::test::TempDir dir;
  build_module(dir.path());
  using Clock = std::chrono::steady_clock;
  Clock::duration route_time{};
  Clock::duration raw_time{};
  std::size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int pack = (round * 7) % kPacks;
    const auto path = fmt::format("/p{}/api{}", pack, round % 8);
    // Interleaved, so both see the same cache and machine load.
    auto t0 = Clock::now();
    auto answer = kavro::pack::resolve_pack_api_route(dir.path(), path);
    auto t1 = Clock::now();
    sink += raw_read(dir.path(), pack);
    auto t2 = Clock::now();
    if (!answer || answer->value_or("") != "member") {
      std::fprintf(stderr, "unexpected answer for %s\n", path.c_str());
      return 1;
    }
    route_time += t1 - t0;
    raw_time += t2 - t1;
  }
  const auto per = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / kRounds; };
  std::printf("pack API route over %d installed packs: %.1f us per request\n", kPacks, per(route_time));
  std::printf("raw read of the same files:             %.1f us per request\n", per(raw_time));
  std::printf("ratio (route / raw read): %.2f   (%zu bytes read)\n", per(route_time) / per(raw_time), sink);
  return 0;
}
