/*
 * Drives resolve_package_change from a manifest and lists of added and removed packages to either
 * a new package.json and lock or an exact error text. The fixture puts a shell script in the
 * launcher's place: launcher_printing prepares its output, change makes the call, and
 * args_after_separator reads back the command line the script recorded, so they run in that order.
 * They share one temporary directory, where each launcher run overwrites the recorded arguments.
 * Two tests go without the fixture: one checks text helpers directly, the other runs the removal
 * and emit scripts with real tools.
 */
#include "module_web_app/package_change.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "module_web_app/build_workspace.hpp"
#include "module_web_app/package_checks.hpp"
#include "module_web_app/package_fetch.hpp"
#include "module_web_app/sandbox.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"
#include "toolchain_fixture.hpp"

namespace kavro::module_web_app {
namespace {

namespace stdfs = std::filesystem;

// 23 bytes including the newline; the size limit checks below depend on that count.
constexpr std::string_view kChangeLock = "lockfileVersion: '9.0'\n";

std::string resolver_output(std::string_view package_json, std::string_view lock) {
  return nlohmann::json{{"package", codec::base64_encode(package_json)}, {"lock", codec::base64_encode(lock)}}.dump();
}

// A stand-in launcher: it answers the version check, keeps the arguments it
// was given one per line and prints a prepared resolver output.
class PackageChangeTest : public ::testing::Test {
 protected:
  // The script reports version 9.9.9, well above this minimum. TearDown unsets the variable so
  // that it does not reach later tests in the same process.
  void SetUp() override { ::setenv("KAVRO_BWRAP_MIN_VERSION", "0.1.0", 1); }
  void TearDown() override { ::unsetenv("KAVRO_BWRAP_MIN_VERSION"); }

  // The script drains its input before answering, because a caller still writing could otherwise
  // hit a closed pipe. An argument that held a newline would read back as several lines and upset
  // the counts the tests expect.
  void launcher_printing(const std::string& output) {
    test::write_text(dir_.path() / "output", output);
    test::write_text(dir_.path() / "bwrap",
                     "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'bubblewrap 9.9.9'; exit 0; fi\n"
                     "cat > /dev/null\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                         (dir_.path() / "args").native() + "'\ncat '" + (dir_.path() / "output").native() + "'\n");
    stdfs::permissions(dir_.path() / "bwrap", stdfs::perms(0755));
  }
  [[nodiscard]] std::vector<std::string> args_after_separator() const {
    std::vector<std::string> out;
    const auto text = test::read_file(dir_.path() / "args");
    std::size_t pos = 0;
    bool after = false;
    while (pos < text.size()) {
      const auto end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      // Pushing before looking for the separator keeps the first "--" itself out of the result.
      if (after) out.push_back(line);
      if (line == "--") after = true;
    }
    return out;
  }
  // The manifest goes in twice, as file text and as parsed JSON, and both must describe the same
  // content. The node path is never run here, since the script merely records its arguments.
  auto change(const nlohmann::json& manifest, std::vector<std::string> add, std::vector<std::string> remove,
              std::uint64_t limit = 1 << 20) {
    BuildToolchain toolchain{.format = "",
                             .bwrap = (dir_.path() / "bwrap").native(),
                             .node = "/usr/bin/node",
                             .pnpm_dir = dir_.path().native(),
                             .store = dir_.path().native()};
    WebAppFiles files{{"package.json", manifest.dump()}, {"pnpm-lock.yaml", std::string(kChangeLock)}};
    return test::run(resolve_package_change(toolchain, files, manifest, std::move(add), std::move(remove), limit));
  }

  test::TempDir dir_;
};

TEST_F(PackageChangeTest, AddedPackagesFollowTheScriptsInOrderAndTheResultPassesTheChecks) {
  const std::string new_manifest = "{\n  \"dependencies\": {\n    \"react\": \"^18.2.0\"\n  }\n}\n";
  launcher_printing(resolver_output(new_manifest, kChangeLock));
  auto got = change(nlohmann::json::parse(R"({"dependencies":{"Bad":"1","left-pad":"1"}})"), {"react@^18.2.0", "vite"},
                    {"left-pad"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->package_json, new_manifest);
  EXPECT_TRUE(
      check_package_files({{"package.json", got->package_json}, {"pnpm-lock.yaml", got->lock}}, "registry.npmjs.org"));
  const auto args = args_after_separator();
  // Six fixed arguments plus one per added package: 6 + 2 = 8. After "sh -c script", the next word
  // becomes $0, so the removal script is $1, the emit script $2 and the packages start at $3.
  ASSERT_EQ(args.size(), 8U);
  EXPECT_EQ(args[0], "/bin/sh");
  EXPECT_EQ(args[2], resolver_script(true));
  EXPECT_EQ(args[3], "web-app-packages");
  EXPECT_EQ(args[4], removal_script({"left-pad"}));
  EXPECT_EQ(args[5], emit_script());
  EXPECT_EQ(args[6], "react@^18.2.0");
  EXPECT_EQ(args[7], "vite");
}

TEST_F(PackageChangeTest, ForeignTarballInTheResolvedLockWritesNothing) {
  launcher_printing(
      resolver_output("{}", "packages:\n  a@1:\n    resolution: {tarball: 'https://evil.example/a.tgz'}\n"));
  auto got = change(nlohmann::json::object(), {}, {"a"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "pnpm-lock.yaml a@1 names 'https://evil.example/a.tgz', which is not https://registry.npmjs.org Nothing "
            "was written.");
  // The recorded arguments prove that the launcher did run, so the refusal comes from checking its
  // output. With nothing added, the six fixed arguments remain.
  EXPECT_EQ(args_after_separator().size(), 6U);
}

TEST_F(PackageChangeTest, RefusedInputsAndUnusableOutput) {
  // The prepared output is usable, so the first refusal can only stem from the manifest handed in.
  launcher_printing(resolver_output("{}", kChangeLock));
  EXPECT_EQ(change(nlohmann::json::parse(R"({"dependencies":{"a":"file:../a"}})"), {"b"}, {}).error(),
            "package.json dependencies.a names 'file:../a', which is not https://registry.npmjs.org Nothing was "
            "fetched.");
  launcher_printing("not json");
  EXPECT_EQ(change(nlohmann::json::object(), {"b"}, {}).error(), "resolver returned no package list");
  launcher_printing(nlohmann::json{{"package", codec::base64_encode("{}")}, {"lock", ""}}.dump());
  EXPECT_EQ(change(nlohmann::json::object(), {"b"}, {}).error(), "resolver returned an unusable lock");
  launcher_printing(resolver_output("{}", kChangeLock));
  // The limit is inclusive: 23 bytes pass at a limit of 23 and fail at 22, the number the message
  // shows.
  EXPECT_TRUE(change(nlohmann::json::object(), {"b"}, {}, kChangeLock.size()));
  EXPECT_EQ(change(nlohmann::json::object(), {"b"}, {}, kChangeLock.size() - 1).error(),
            "generated pnpm-lock.yaml exceeds Settings → Files → Text edit (22 bytes); raise that setting before "
            "retrying. Nothing was written.");
}

TEST(PackageChangeParts, SanitizedManifestAndToolTexts) {
  WebAppFiles files;
  // The uppercase name is dropped from dependencies but kept in peerDependencies. The text ends
  // without a newline, unlike what the emit script produces in the sandbox test below.
  sanitize_package_json(
      files, nlohmann::json::parse(R"({"dependencies":{"Bad":"1","ok":"1"},"peerDependencies":{"Peer":"1"}})"));
  EXPECT_EQ(
      files.at("package.json"),
      "{\n  \"dependencies\": {\n    \"ok\": \"1\"\n  },\n  \"peerDependencies\": {\n    \"Peer\": \"1\"\n  }\n}");
  EXPECT_EQ(packages_package_json_error("{").error(),
            "web_app_packages: system/web-app/package.json is not valid JSON");
}

// The removal and emit scripts run by the real node in the real sandbox
// (no package manager, so nothing leaves the machine).
TEST(PackageChangeScripts, RemovalAndEmitRunInTheSandbox) {
  test::accept_installed_bwrap();
  test::require_real_toolchain();
  test::TempDir dir;
  ASSERT_TRUE(stage_file_map(dir.path() / "inputs",
                             {{"package.json", R"({"dependencies":{"a":"1","b":"1"},"devDependencies":{"a":"1"},)"
                                               R"("peerDependencies":{"a":"1"}})"},
                              {"pnpm-lock.yaml", std::string(kChangeLock)}}));
  auto command = network_sandbox_command(test::real_toolchain(), dir.path() / "inputs", std::nullopt);
  ASSERT_TRUE(command) << command.error();
  // "script" fills $0, which makes the removal script $1 and the emit script $2. The && chain lets
  // nothing be emitted unless the copy and the removal succeeded, and the absent name "not-there"
  // must not make the removal fail.
  command->args.insert(command->args.end(),
                       {"--", "/bin/sh", "-c", inputs_copy_command() + " && /bin/node -e \"$1\" && /bin/node -e \"$2\"",
                        "script", removal_script({"a", "not-there"}), emit_script()});
  auto out = test::run(run_package_sandbox(std::move(*command), std::chrono::seconds(60)));
  ASSERT_TRUE(out) << out.error();
  auto decoded = decode_resolver_output(*out, 1 << 20);
  ASSERT_TRUE(decoded) << decoded.error();
  // Removing "a" empties devDependencies but leaves the group in place, and the peer entry for "a"
  // survives.
  EXPECT_EQ(decoded->package_json,
            "{\n  \"dependencies\": {\n    \"b\": \"1\"\n  },\n  \"devDependencies\": {},\n  \"peerDependencies\": {\n"
            "    \"a\": \"1\"\n  }\n}\n");
  EXPECT_EQ(decoded->lock, kChangeLock);
}

}  // namespace
}  // namespace kavro::module_web_app
