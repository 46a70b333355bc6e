// The launcher's version check against small launcher scripts and the real
// bwrap, the fixed sandbox arguments, and the network-enabled sandbox.

#include "module_web_app/sandbox.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "../config/env_guard.hpp"
#include "proc/child_process.hpp"
#include "proc/process_runner.hpp"
#include "temp_dir.hpp"
#include "toolchain_fixture.hpp"

namespace kavro::module_web_app {
namespace {
using namespace std::chrono_literals;

// The text holds only while the floor is the default 0.12.0, because the message names the floor
// in force. Tests that compare against it must first unset KAVRO_BWRAP_MIN_VERSION.
const std::string kRefusal =
    "Web App builds require bubblewrap 0.12.0 or newer; vulnerable older launchers are refused";

// Writes an executable shell script that prints the report byte for byte and exits with the given
// status, then returns its path for use as a launcher. Using '%s' as the printf format keeps
// percent signs and backslashes in the report from being interpreted.
std::string launcher(const test::TempDir& dir, const std::string& name, const std::string& report, int status) {
  const auto path = dir.path() / name;
  std::string quoted;
  // A single quote cannot appear inside a single-quoted shell word, so each one closes the word,
  // adds an escaped quote and reopens it: a'b becomes a'\''b.
  for (char c : report) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  test::write_text(path, "#!/bin/sh\nprintf '%s' '" + quoted + "'\nexit " + std::to_string(status) + "\n", true);
  return path.native();
}

// Each row is a launcher's output, its exit status and whether it passes the default floor. The
// floor is unset first so that a value in the environment of the test run cannot shift the
// results.
TEST(BubblewrapVersion, Table) {
  test::EnvGuard floor;
  floor.unset("KAVRO_BWRAP_MIN_VERSION");
  test::TempDir dir;
  struct Case {
    std::string report;
    int status;
    bool accepted;
  };
  // The accepted rows show that blanks around the whole report and plus signs before numbers are
  // tolerated. The refused ones cover two-part versions, a suffix, a different case, a doubled
  // inner space and a failing exit despite a good version. 4294967296 is 2^32, one more than 32
  // unsigned bits can hold. The row with 112 blanks is 17 + 112 = 129 bytes long and is refused,
  // although a short run of trailing blanks is fine.
  const std::vector<Case> cases = {
      {"bubblewrap 0.12.0", 0, true},
      {"bubblewrap 1.0.0", 0, true},
      {"bubblewrap 0.12.0\n", 0, true},
      {"  bubblewrap 0.13.7 \n", 0, true},
      {"bubblewrap +0.+12.+0", 0, true},
      {"bubblewrap 0.11.9", 0, false},
      {"bubblewrap 0.12", 0, false},
      {"bubblewrap 1.0", 0, false},
      {"bubblewrap 0.12.0-rc1", 0, false},
      {"bubblewrap 0.12.4294967296", 0, false},
      {"bubblewrap 0.12.0", 1, false},
      {"Bubblewrap 0.12.0", 0, false},
      {"bubblewrap  0.12.0", 0, false},
      {"bubblewrap 0.12.0" + std::string(112, ' '), 0, false},
      {"", 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives every row its own script file, so no row runs a launcher left by an
    // earlier one.
    const auto path = launcher(dir, "bwrap" + std::to_string(n++), c.report, c.status);
    auto r = check_bubblewrap_version(path);
    EXPECT_EQ(r.has_value(), c.accepted) << "'" << c.report << "' exit " << c.status;
    // Unreadable reports and failing exits must give the same refusal as an old version, not the
    // separate "Cannot inspect" error kept for launchers that could not be run to their end.
    if (!r) {
      EXPECT_EQ(r.error(), kRefusal) << c.report;
    }
  }
}

TEST(BubblewrapVersion, TheFloorIsASettingAndTheRealLauncherIsJudgedByIt) {
  const std::string installed = test::installed_bwrap_version();
  ASSERT_FALSE(installed.empty());
  {
    test::EnvGuard floor;
    floor.unset("KAVRO_BWRAP_MIN_VERSION");
    auto r = check_bubblewrap_version("/usr/bin/bwrap");
    const auto numbers = parse_bwrap_version_numbers(installed);
    ASSERT_TRUE(numbers) << installed;
    // The installed version depends on the machine, so the refusal is demanded only when it is
    // below 0.12.0. A newer launcher leaves this block with nothing further to check.
    if (*numbers < BwrapVersion{0, 12, 0}) {
      ASSERT_FALSE(r) << installed;
      EXPECT_EQ(r.error(), kRefusal);
    }
  }
  {
    test::EnvGuard floor;
    // The floor equals the installed version exactly, which shows that the comparison is
    // inclusive: a launcher at the floor passes.
    floor.set("KAVRO_BWRAP_MIN_VERSION", installed);
    EXPECT_TRUE(check_bubblewrap_version("/usr/bin/bwrap"));
  }
  {
    // The refusal names the floor in force; a floor that is not a.b.c is the default.
    test::TempDir dir;
    test::EnvGuard floor;
    floor.set("KAVRO_BWRAP_MIN_VERSION", "0.8.0");
    // 0.7.9 is just under the configured 0.8.0, and the expected message carries 0.8.0 instead of
    // the default.
    auto r = check_bubblewrap_version(launcher(dir, "old", "bubblewrap 0.7.9", 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Web App builds require bubblewrap 0.8.0 or newer; vulnerable older launchers are refused");
    test::EnvGuard bad;
    // Two parts are not enough for a floor, so 0.8 is ignored and the default text comes back, not
    // the 0.8.0 set above.
    bad.set("KAVRO_BWRAP_MIN_VERSION", "0.8");
    EXPECT_EQ(bwrap_min_version_text(), "0.12.0");
  }
}

TEST(BubblewrapVersion, ALauncherThatNeverExitsOrCannotRunIsNotInspected) {
  test::TempDir dir;
  const auto hanging = dir.path() / "hanging";
  // The exec replaces the shell with sleep, so the process that hits the time limit is the sleeper
  // itself and no separate child is left behind.
  test::write_text(hanging, "#!/bin/sh\necho bubblewrap 0.12.0\nexec sleep 600\n", true);
  // Stopped at the limit (the launcher would sleep ten minutes), and a
  // version it printed before is not trusted.
  auto r = check_bubblewrap_version(hanging.native(), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot inspect Web App bubblewrap version");
  // A path that does not exist ends in the same error as a launcher that hangs: both mean that no
  // version could be obtained.
  auto missing = check_bubblewrap_version((dir.path() / "missing").native());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot inspect Web App bubblewrap version");
}

// Starts from an empty command, so the returned list is exactly what push_sandbox_base_args adds,
// in order.
std::vector<std::string> base_args(bool isolated) {
  proc::Command c;
  push_sandbox_base_args(c, isolated);
  return c.args;
}

// Compares the whole list, so an added, missing or moved argument fails the test. Any change to
// the base arguments has to be repeated here.
TEST(SandboxBaseArgs, FixedHeadInBothForms) {
  std::vector<std::string> expected = {"--unshare-user",
                                       "--unshare-ipc",
                                       "--unshare-pid",
                                       "--unshare-net",
                                       "--unshare-uts",
                                       "--unshare-cgroup",
                                       "--uid",
                                       "0",
                                       "--gid",
                                       "0",
                                       "--disable-userns",
                                       "--die-with-parent",
                                       "--new-session",
                                       "--cap-drop",
                                       "ALL",
                                       "--clearenv",
                                       "--ro-bind",
                                       "/lib",
                                       "/lib"};
  // Not every host has /lib64, so the expected mount follows the machine on which the test runs.
  if (std::filesystem::is_directory("/lib64")) {
    expected.insert(expected.end(), {"--ro-bind", "/lib64", "/lib64"});
  }
  // Single programs are mounted instead of all of /usr/bin, and dash takes the place of /bin/sh
  // inside the sandbox.
  expected.insert(expected.end(), {"--ro-bind", "/usr/bin/env", "/usr/bin/env", "--ro-bind", "/usr/bin/dash", "/bin/sh",
                                   "--ro-bind", "/usr/bin/dirname", "/usr/bin/dirname", "--ro-bind", "/usr/bin/sed",
                                   "/usr/bin/sed", "--ro-bind", "/usr/bin/uname", "/usr/bin/uname"});
  EXPECT_EQ(base_args(true), expected);
  // Index 3 is --unshare-net. Removing it alone gives the second expected list, so the two forms
  // may differ in network isolation and nothing else.
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(base_args(false), expected);
}

// Looks for seq as an unbroken run, so an option is matched together with its own values: a, b, c
// contains b, c but not a, c. Where the run stands in the list is not checked.
bool has_sequence(const std::vector<std::string>& args, const std::vector<std::string>& seq) {
  return std::search(args.begin(), args.end(), seq.begin(), seq.end()) != args.end();
}

TEST(NetworkSandbox, StoreAndCertificateMounts) {
  test::accept_installed_bwrap();
  test::TempDir dir;
  auto toolchain = test::real_toolchain();
  const auto ca = dir.path() / "proxy-ca.pem";
  // Building the command must succeed with this text in place of a real certificate, since only
  // the path is used.
  test::write_text(ca, "not parsed here");
  test::EnvGuard registry;
  registry.set("KAVRO_NPM_REGISTRY", "https://registry.example.test/");
  {
    test::EnvGuard node_ca;
    node_ca.set("NODE_EXTRA_CA_CERTS", ca.native());
    test::EnvGuard ssl_ca;
    ssl_ca.unset("SSL_CERT_FILE");
    auto c = network_sandbox_command(toolchain, dir.path(), dir.path() / "store");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->program, "/usr/bin/bwrap");
    // Settings for the programs inside travel as --setenv arguments, not through the environment
    // of the launcher process.
    EXPECT_TRUE(c->env.empty());
    // The network form must leave out --unshare-net, or package downloads would have no route out.
    EXPECT_FALSE(has_sequence(c->args, {"--unshare-net"}));
    EXPECT_TRUE(has_sequence(c->args, {"--bind", (dir.path() / "store").native(), "/store"}));
    // The certificate is mounted at its own host path, so the value of NODE_EXTRA_CA_CERTS means
    // the same file inside the sandbox as outside.
    EXPECT_TRUE(has_sequence(c->args, {"--ro-bind", ca.native(), ca.native()}));
    EXPECT_TRUE(has_sequence(c->args, {"--setenv", "NODE_EXTRA_CA_CERTS", ca.native()}));
    EXPECT_TRUE(has_sequence(c->args, {"--setenv", "npm_config_registry", "https://registry.example.test/"}));
    EXPECT_TRUE(has_sequence(c->args, {"--ro-bind", dir.path().native(), "/inputs"}));
    EXPECT_EQ(c->stdin_data, kSandboxPasswdLine);
    EXPECT_EQ(kSandboxPasswdLine.size(), 42u);
  }
  {
    // A file inside a mounted certificate folder is reachable as it is.
    test::EnvGuard node_ca;
    node_ca.unset("NODE_EXTRA_CA_CERTS");
    test::EnvGuard ssl_ca;
    ssl_ca.set("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    auto c = network_sandbox_command(toolchain, dir.path(), std::nullopt);
    ASSERT_TRUE(c) << c.error();
    // Without a store folder, /store becomes an in-memory file system of 1073741824 bytes, which
    // is 1 GiB. The order matters because bwrap applies --size to the --tmpfs that follows it.
    EXPECT_TRUE(has_sequence(c->args, {"--size", "1073741824", "--tmpfs", "/store"}));
    EXPECT_TRUE(has_sequence(c->args, {"--setenv", "SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"}));
    EXPECT_FALSE(has_sequence(c->args, {"--ro-bind", "/etc/ssl/certs/ca-certificates.crt"}));
    // A variable that is unset on the host must not show up inside at all, not even with an empty
    // value.
    EXPECT_FALSE(has_sequence(c->args, {"--setenv", "NODE_EXTRA_CA_CERTS"}));
  }
  {
    test::EnvGuard floor;
    // A floor far above the installed version shows that network_sandbox_command runs the version
    // check itself and passes its error on unchanged.
    floor.set("KAVRO_BWRAP_MIN_VERSION", "99.0.0");
    auto c = network_sandbox_command(toolchain, dir.path(), std::nullopt);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "Web App builds require bubblewrap 99.0.0 or newer; vulnerable older launchers are refused");
  }
}

// A registry behind a proxy with its own authority, played by an https
// server on 127.0.0.1 whose self-signed certificate only NODE_EXTRA_CA_CERTS
// makes trusted. The sandbox shares the host's network, loopback included.
TEST(NetworkSandbox, NodeInsideTrustsTheHostsExtraAuthority) {
  test::accept_installed_bwrap();
  test::require_real_toolchain();
  test::TempDir dir;
  const auto key = dir.path() / "key.pem";
  const auto cert = dir.path() / "cert.pem";
  proc::Command openssl;
  openssl.program = "openssl";
  openssl.env = proc::base_environment();
  // The address goes into subjectAltName as an IP entry because Node matches an IP host against
  // those entries, not against the common name. With -nodes the key is written unencrypted, so the
  // server can load it without a passphrase.
  openssl.args = {"req",     "-x509",      "-newkey",       "rsa:2048",    "-nodes",
                  "-keyout", key.native(), "-out",          cert.native(), "-days",
                  "1",       "-subj",      "/CN=127.0.0.1", "-addext",     "subjectAltName=IP:127.0.0.1"};
  auto made = proc::run(openssl);
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().detail);

  const auto port_file = dir.path() / "port";
  proc::Command server;
  server.program = test::host_node().native();
  // Under node -e the extra arguments start at argv index 1, hence slice(1). Port 0 lets the
  // system pick a free port. The number is written to a temporary name and then renamed, so the
  // polling loop below cannot read a half-written port.
  server.args = {"-e",
                 "const fs = require('fs');"
                 "const [key, cert, portFile] = process.argv.slice(1);"
                 "const s = require('https').createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) },"
                 " (q, r) => r.end('registry-ok ' + q.url));"
                 "s.listen(0, '127.0.0.1', () => {"
                 " fs.writeFileSync(portFile + '.tmp', String(s.address().port));"
                 " fs.renameSync(portFile + '.tmp', portFile); });",
                 key.native(), cert.native(), port_file.native()};
  auto running = proc::ChildProcess::spawn(server, dir.path() / "server.log");
  ASSERT_TRUE(running) << running.error().detail;
  std::string port;
  // Tries for up to 3000 x 20 ms, about a minute. The file is reopened on each turn, and while it
  // is missing the read fails and port stays empty.
  for (int i = 0; i < 3000 && port.empty(); ++i) {  // node starts slowly on a busy machine
    std::ifstream in(port_file);
    std::getline(in, port);
    if (port.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(port.empty()) << "the https server did not start";

  test::EnvGuard registry;

  registry.set("KAVRO_NPM_REGISTRY", "https://127.0.0.1:" + port + "/");
  test::EnvGuard ssl_ca;
  ssl_ca.unset("SSL_CERT_FILE");
  // The command is built anew on each call, so it picks up whatever NODE_EXTRA_CA_CERTS holds at
  // that moment. Both blocks below depend on this.
  const auto fetch = [&]() {
    auto c = network_sandbox_command(test::real_toolchain(), dir.path(), std::nullopt);
    EXPECT_TRUE(c);
    // The -- ends bwrap's own options, and what follows is the program to run inside. A rejected
    // fetch exits with 3, which sets it apart from Node's ordinary failure status of 1.
    c->args.insert(c->args.end(),
                   {"--", "/bin/node", "-e",
                    "fetch(process.env.npm_config_registry).then((r) => r.text()).then((t) => process.stdout.write(t),"
                    " (e) => { console.error(String(e.cause || e)); process.exit(3); });"});
    c->timeout = 60s;
    auto out = proc::run(*c);
    EXPECT_TRUE(out);
    return *out;
  };
  {
    test::EnvGuard node_ca;
    node_ca.set("NODE_EXTRA_CA_CERTS", cert.native());
    const auto out = fetch();
    EXPECT_EQ(out.exit_code, 0) << out.err;
    // The server echoes the request path, and the registry address ends in a slash, so the path is
    // "/".
    EXPECT_EQ(out.out, "registry-ok /");
  }
  {
    // Without the host's setting the same fetch is refused: the authority is what made it work.
    test::EnvGuard node_ca;
    node_ca.unset("NODE_EXTRA_CA_CERTS");
    const auto out = fetch();
    EXPECT_EQ(out.exit_code, 3) << out.out;
  }
  // The server has to outlive the second fetch too: a refused connection would also exit with 3
  // and hide whether the certificate was the cause.
  running->stop(SIGTERM, 2s);
}

}  // namespace
}  // namespace kavro::module_web_app
