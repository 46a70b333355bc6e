#include "small_disk.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "proc/process_runner.hpp"

namespace kavro::test {

SmallDisk small_disk(const std::filesystem::path& folder, int mib) {
  std::filesystem::create_directories(folder);
  const std::map<std::string, std::string> env{
      {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"}};
  SmallDisk disk;
  // The holder keeps the mount until its parent, this program, has gone and
  // it became another's child: a test that crashed leaves no mount behind,
  // and the parent's number, which may be a stranger's by then, keeps
  // nothing.
  const auto holds = "mount -t tmpfs -o size=" + std::to_string(mib) +
                     "m,mode=0700 tmpfs \"$0\" && echo mounted && "
                     "while [ \"$(cut -d' ' -f4 /proc/$$/stat)\" = \"$PPID\" ]; do sleep 1; done";
  disk.holder =
      std::make_unique<ServiceProcess>("/usr/bin/unshare",
                                       std::vector<std::string>{"--user", "--map-root-user", "--mount", "--propagation",
                                                                "private", "sh", "-c", holds, folder.string()},
                                       env, folder.string());
  EXPECT_TRUE(disk.holder->wait_for("mounted", std::chrono::seconds(60))) << disk.holder->output();
  const auto pid = std::to_string(disk.holder->pid());
  disk.inside = folder;
  disk.outside = std::filesystem::path("/proc/" + pid + "/root") / folder.relative_path();
  disk.enter = {"/usr/bin/nsenter", "--target", pid, "--user", "--mount", "--preserve-credentials"};
  return disk;
}

void fill_at_full_speed(const std::filesystem::path& file) {
  proc::Command c;
  c.program = "dd";
  c.args = {"if=/dev/zero", "of=" + file.string(), "bs=1M"};
  c.env = proc::base_environment();
  c.timeout = std::chrono::minutes(2);
  auto out = proc::run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->err.find("No space left on device"), std::string::npos) << out->err;
}

}  // namespace kavro::test
