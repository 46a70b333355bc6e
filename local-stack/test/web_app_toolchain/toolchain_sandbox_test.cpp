/*
 * Runs short shell scripts inside the real bwrap sandbox and reads what they saw out of the error
 * message: a script that exits non-zero has its stderr and stdout folded into that text.
 * run_script builds the preparer's command, puts the test's script behind it and runs it; the
 * tests then compare the message, mostly after cutting kPrefix. The last two tests start no
 * sandbox and check the script text, the appended arguments and the failure text directly.
 */
#include "web_app_toolchain/toolchain_sandbox.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;
using testing::scratch_tree;

// The tests cut kPrefix.size() bytes off a message to reach the script's output, so this has to
// match the real wording to the byte.
constexpr std::string_view kPrefix = "trusted Web App dependency preparation failed or exceeded 300 seconds: ";

// The real launcher and node with a script of the test's own in place of
// the fetch script.
std::expected<void, error::ContextError> run_script(const stdfs::path& staging, const std::string& script) {
  // Creates staging as well as inputs, since a test may pass a staging path that does not exist
  // yet.
  stdfs::create_directories(staging / "inputs");
  auto command = web_app_toolchain::build_preparer_command("/usr/bin/bwrap", "/usr/bin/node",
                                                           testing::pinned_pnpm_package(), staging, staging / "inputs");
  // The -- ends bwrap's own options; the rest is the program to start inside the sandbox.
  for (std::string_view a : {"--", "/bin/sh", "-c"}) command.args.emplace_back(a);
  command.args.push_back(script);
  // sh -c takes the first argument after the script as $0, so this name does not take the place of
  // $1.
  command.args.emplace_back("prepare-web-app-toolchain");
  return web_app_toolchain::run_toolchain_preparer(std::move(command));
}

TEST(ToolchainSandbox, FailureGivesErrorTailFirstWithoutControlCharacters) {
  auto tree = scratch_tree("sandbox");
  auto ran = run_script(tree.path(), "echo out-line; printf '\\033[31mred\\r\\n' >&2; exit 3");
  // stderr comes first although echo ran first. Of the colour sequence only the escape byte is
  // dropped, which leaves [31m. Of the two line feeds after red, one is the stream's own and one
  // separates the streams.
  ASSERT_FALSE(ran.has_value());
  // The carriage return goes, its line feed stays.
  EXPECT_EQ(ran.error().message(), std::string(kPrefix) + "[31mred\n\nout-line\n");
  EXPECT_TRUE(ran.error().causes().empty());
}

TEST(ToolchainSandbox, EmptyOutputsEndInOneLineFeed) {
  auto tree = scratch_tree("sandbox");
  auto ran = run_script(tree.path(), "exit 1");
  ASSERT_FALSE(ran.has_value());
  // The separator is written even between two empty streams.
  EXPECT_EQ(ran.error().message(), std::string(kPrefix) + "\n");
}

TEST(ToolchainSandbox, KeepsTheTailOfALongStream) {
  auto tree = scratch_tree("sandbox");
  // 2,000 three-byte characters: the 4,096-byte tail starts inside one.
  auto ran = run_script(tree.path(), "/bin/node -e 'process.stderr.write(\"\\u20ac\".repeat(2000))'; exit 2");
  ASSERT_FALSE(ran.has_value());
  const std::string text = ran.error().message().substr(kPrefix.size());
  // The stream is 6,000 bytes, so its last 4,096 start at offset 1,904 = 634 * 3 + 2, on the third
  // byte of a character. That lone byte turns into one U+FFFD (ef bf bd), and the 4,095 bytes
  // after it are 1,365 whole characters.
  EXPECT_TRUE(text.starts_with("\xef\xbf\xbd")) << text.substr(0, 8);
  std::string want_rest;
  for (int i = 0; i < 1365; ++i) want_rest += "\xe2\x82\xac";
  EXPECT_EQ(text, "\xef\xbf\xbd" + want_rest + "\n");
}

// Lines of `text` in byte order.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A closing line feed adds no empty last line, because start then equals the size.
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    // Without this break, npos + 1 would wrap to 0 and the loop would start over from the first
    // line.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::ranges::sort(lines);
  return lines;
}

TEST(ToolchainSandbox, SeesOnlyItsOwnEnvironmentAndMounts) {
  auto tree = scratch_tree("sandbox");
  test::EnvGuard env;
  env.set("KAVRO_NPM_REGISTRY", "http://127.0.0.1:9/npm/");
  // Certificate settings are handed on to the sandbox, so one left in the caller's environment
  // could add entries to the exact list compared below.
  env.unset("NODE_EXTRA_CA_CERTS");
  env.unset("SSL_CERT_FILE");
  auto ran = run_script(tree.path(),
                        "/bin/node -e '"
                        "const fs = require(\"node:fs\");"
                        "for (const [k, v] of Object.entries(process.env)) console.error(k + \"=\" + v);"
                        "fs.writeFileSync(\"/toolchain/written\", \"x\");"
                        "try { fs.writeFileSync(\"/inputs/x\", \"x\"); } catch { console.log(\"inputs-read-only\"); }"
                        "process.stdout.write(fs.readFileSync(\"/etc/passwd\", \"utf8\"));"
                        "'; exit 9");
  ASSERT_FALSE(ran.has_value());
  const std::string text = ran.error().message().substr(kPrefix.size());
  // The last variable's line feed and the separator together make the first blank line, which is
  // where stderr ends and stdout begins.
  const auto split = text.find("\n\n");
  ASSERT_NE(split, std::string::npos) << text;
  // dash exports the PWD it starts in.
  EXPECT_EQ(
      sorted_lines(text.substr(0, split)),
      (std::vector<std::string>{"CI=1", "COREPACK_DEFAULT_TO_LATEST=0", "COREPACK_ENABLE_DOWNLOAD_PROMPT=0",
                                "COREPACK_HOME=/toolchain/corepack", "COREPACK_NPM_REGISTRY=http://127.0.0.1:9/npm",
                                "PATH=/bin:/usr/bin", "PWD=/inputs"}));
  EXPECT_EQ(text.substr(split + 2), "inputs-read-only\nbuilder:x:0:0:Builder:/build-home:/bin/sh\n");
  // /toolchain is the staging directory mounted writable, so the file appears on the host. The
  // inputs directory lies inside staging, yet writing to it through /inputs fails.
  EXPECT_TRUE(stdfs::exists(tree.path() / "written"));
}

TEST(ToolchainSandbox, PassesTheHostTrustStoreThrough) {
  auto tree = scratch_tree("sandbox");
  // The file lies beside the staging directory, not in it, so the script can read it only if the
  // sandbox exposes it separately.
  deployment::testing::write(tree.path() / "proxy-ca.pem", "not a certificate\n");
  test::EnvGuard env;
  env.set("NODE_EXTRA_CA_CERTS", (tree.path() / "proxy-ca.pem").native());
  env.unset("SSL_CERT_FILE");
  auto ran = run_script(tree.path() / "staging",
                        "/bin/node -e '"
                        "const fs = require(\"node:fs\");"
                        "console.log(process.env.NODE_OPTIONS);"
                        "process.stdout.write(fs.readFileSync(process.env.NODE_EXTRA_CA_CERTS, \"utf8\"));"
                        "'; exit 1");
  ASSERT_FALSE(ran.has_value());
  const std::string text = ran.error().message().substr(kPrefix.size());
  // Only the end is compared, because node may warn on stderr about the unusable certificate and
  // stderr comes first.
  EXPECT_TRUE(text.ends_with("\n--use-openssl-ca\nnot a certificate\n")) << text;
}

TEST(ToolchainSandbox, PreparerScriptReadsAsWritten) {
  test::EnvGuard env;
  env.set("KAVRO_NPM_REGISTRY", "https://registry.example.invalid/");
  const std::string script = web_app_toolchain::preparer_script();
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 4);
  EXPECT_FALSE(script.ends_with('\n'));
  // The line feeds at both ends pin the whole line, so an option added or moved anywhere in it
  // fails the test.
  EXPECT_NE(script.find("\n/bin/node \"$2\" fetch --ignore-scripts --ignore-pnpmfile "
                        "--config.manage-package-manager-versions=false --store-dir /toolchain/store "
                        "--registry=https://registry.example.invalid/ --reporter append-only &&\n"),
            std::string::npos);
  proc::Command command;
  web_app_toolchain::append_preparer_script(command, "/bootstrap/dist/pnpm.js", "corepack/v1/pnpm/10.34.6");
  ASSERT_EQ(command.args.size(), 7u);
  // With the arguments laid out as in run_script, index 4 is $0, so these two are $1 and $2; the
  // fetch line above runs $2.
  EXPECT_EQ(command.args[5], "/bootstrap/dist/pnpm.js");
  EXPECT_EQ(command.args[6], "/toolchain/corepack/v1/pnpm/10.34.6/bin/pnpm.cjs");
}

TEST(ToolchainSandbox, FailureTextIsBoundedAtACharacterBoundary) {
  const std::string err(8190, 'e');
  const std::string text = web_app_toolchain::preparer_failure_text(err, "\xc3\xa9\xc3\xa9");
  // 8,190 + line feed = 8,191; the next two-byte character would pass 8,192.
  EXPECT_EQ(text, err + "\n");
  // 0x01, 0x7f and the two-byte U+0085 are dropped while the tab stays; losing its escape byte
  // leaves [0m as plain text.
  EXPECT_EQ(web_app_toolchain::preparer_failure_text("a\x01\x7f\xc2\x85\tb", "\x1b[0m"), "a\tb\n[0m");
}

}  // namespace
}  // namespace kavro::place
