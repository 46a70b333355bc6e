// Host and API path scanning of pack sources, and the touches lists that
// come from a pack's folders.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "pack/computed_touches.hpp"
#include "pack/source_scan.hpp"
#include "temp_dir.hpp"

namespace kavro::pack::touch_scan_test {
namespace {

namespace stdfs = std::filesystem;
using test::write_file;

// The scanners append to a vector owned by the caller, and hosts_of gives each table row a new one
// so that rows cannot mix. The first two tests feed text straight to the host and API path
// readers, then scan a small folder to see which files are read at all. The touches tests go one
// level up: front matter and tool file names first, then compute_pack_touches on a whole pack
// whose links lead back into it and out of it.
std::vector<std::string> hosts_of(std::string_view text) {
  std::vector<std::string> hosts;
  extract_url_hosts(text, hosts);
  return hosts;
}

TEST(PackSourceScan, HostTable) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"fetch(\"https://api.example.com/v1/items?x=1\")", {"api.example.com"}},
      {"see http://user:pw@a@Host.Example.com:8443/x", {"Host.Example.com:8443"}},
      {"HTTPS://LOUD.example.com, then", {"LOUD.example.com"}},
      {"ends a sentence https://end.example.com.", {"end.example.com"}},
      {"const u = \"https://\" + \"cdn.example.net\";", {"cdn.example.net"}},
      {"const u = 'https://' + `${host}`;", {}},
      {"const u = 'https://' + 'a b';", {}},
      {"const u = 'https://' ; 'x'", {}},
      {"https://${host}/x", {}},
      {"https://a.example.com\r\n", {"a.example.com\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hosts_of(c.text), c.want);
  }
}

TEST(PackSourceScan, ApiPathsComeFromScreensOnly) {
  std::vector<std::string> apis;
  // A query or fragment is cut off before the path is kept. Dropped are single segments ("/x",
  // "/api"), empty segments, a trailing slash, "..", and a path with a space.
  collect_api_path_literals(
      "'/api/app/orders?id=1' \"/x\" '//cdn/x' '/a//b' '/a/b/' '/a/../b' '/api' `/api/v1/x#frag` '/a b/c'", apis);
  EXPECT_EQ(apis, (std::vector<std::string>{"/api/app/orders", "/api/v1/x"}));
  apis.clear();
  // The second literal has no closing quote and yields nothing, without losing the one before it.
  collect_api_path_literals("'/api/one' \"/unclosed/path and https://later.example.com", apis);
  EXPECT_EQ(apis, std::vector<std::string>{"/api/one"});

  test::TempDir dir;
  // The extension matches in any letter case. Every file below must stay unread: a foreign
  // extension, no extension, ".ts", which std::filesystem treats as a name without extension, and
  // a link. Each holds a different host, so a failure shows which one was read.
  write_file(dir.path() / "ui/App.TSX", "fetch('/api/app/orders')");
  write_file(dir.path() / "ui/notes.TXT", "https://txt.example.com");
  write_file(dir.path() / "ui/Makefile", "https://make.example.com");
  write_file(dir.path() / "ui/.ts", "https://dot.example.com");
  write_file(dir.path() / "elsewhere.ts", "https://linked.example.com");
  stdfs::create_symlink("../elsewhere.ts", dir.path() / "ui/link.ts");
  std::vector<std::string> hosts;
  ASSERT_FALSE(scan_pack_sources(dir.path() / "ui", hosts, apis, true).has_value());
  EXPECT_EQ(hosts, std::vector<std::string>{});
  // The vector still held "/api/one" when it was passed in, so only the last entry is checked.
  EXPECT_EQ(apis.back(), "/api/app/orders");
}

TEST(PackTouches, HeartbeatsAndTools) {
  EXPECT_EQ(heartbeat_run_as("---\n  run_as: 'ops'  \n---\n"), "ops");
  EXPECT_EQ(heartbeat_run_as("---\r\nrun_as: \"ops\"\r\n---\r\n"), "ops");
  EXPECT_EQ(heartbeat_run_as("no front matter"), "none");
  EXPECT_EQ(heartbeat_run_as("---\nrun_as:\n---\n"), "none");
  // The key is well formed, but the front matter is never closed, so it does not count.
  EXPECT_EQ(heartbeat_run_as("---\nrun_as: ops\n"), "none");

  test::TempDir dir;
  // The readme is skipped in any letter case, whereas the ".md" extension must be lowercase, so
  // upper.MD is no tool.
  write_file(dir.path() / "tools/README.md", "");
  write_file(dir.path() / "tools/ReadMe.md", "");
  write_file(dir.path() / "tools/search.md", "");
  write_file(dir.path() / "tools/upper.MD", "");
  std::set<std::string> names;
  ASSERT_FALSE(collect_tool_names(dir.path() / "tools", names).has_value());
  EXPECT_EQ(names, std::set<std::string>{"search"});
}

TEST(PackTouches, ScreenWalkStaysInsideThePack) {
  test::TempDir dir;
  const auto pack = dir.path() / "system/packs/shop";
  write_file(pack / "ui/index.tsx", "");
  write_file(pack / "ui/inner/list.tsx", "");
  write_file(dir.path() / "secret/host.txt", "");
  // From ui/inner the target "../.." is the pack folder itself, so a walk that followed it would
  // meet ui again.
  stdfs::create_directory_symlink("../..", pack / "ui/inner/up");  // a cycle back into the pack
  stdfs::create_directory_symlink(dir.path() / "secret", pack / "ui/out");
  Manifest manifest;
  manifest.name = "shop";
  manifest.web = Web{};
  manifest.web->screens = "ui";
  // The unsorted list with a duplicate shows that declared tables come back sorted and unique.
  manifest.touches.tables = {"z", "a", "z"};
  auto touches = compute_pack_touches(dir.path(), pack, manifest, {}, {});
  ASSERT_TRUE(touches.has_value()) << touches.error();
  EXPECT_EQ(touches->pages, (std::vector<std::string>{"ui/index.tsx", "ui/inner/list.tsx"}));
  EXPECT_EQ(touches->tables, (std::vector<std::string>{"a", "z"}));
}

}  // namespace
}  // namespace kavro::pack::touch_scan_test
