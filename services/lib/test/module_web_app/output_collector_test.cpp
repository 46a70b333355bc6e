// The collector script under the real node in a bubblewrap sandbox, with a
// host folder the test fills bound at /output.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "module_web_app/output_frame.hpp"
#include "module_web_app/sandbox.hpp"
#include "proc/process_runner.hpp"
#include "temp_dir.hpp"
#include "toolchain_fixture.hpp"

namespace kavro::module_web_app {
namespace {

// Runs the collector over a host folder and hands back its exit code and both streams. The limits
// become part of the script text, so each call builds its own script. A failed start is reported
// with EXPECT, since ASSERT cannot be used in a function that returns a value, and the caller then
// gets an empty Output.
proc::Output collect(const std::filesystem::path& output, std::uint64_t max_files, std::uint64_t max_bytes) {
  proc::Command c;
  c.program = "/usr/bin/bwrap";
  push_sandbox_base_args(c, true);
  // The base arguments have to be in place already, because everything after "--" belongs to the
  // command inside the sandbox. Node is bound read-only under the fixed name /bin/node, which the
  // command then starts.
  c.args.insert(c.args.end(),
                {"--ro-bind", test::host_node().native(), "/bin/node", "--bind", output.native(), "/output", "--proc",
                 "/proc", "--dev", "/dev", "--", "/bin/node", "-e", output_collector_script(max_files, max_bytes)});
  auto out = proc::run(c);
  EXPECT_TRUE(out) << out.error().detail;
  return out ? *out : proc::Output{};
}

TEST(OutputCollector, WritesEveryFileAsOneFrame) {
  test::TempDir dir;
  const auto output = dir.path() / "output";
  test::write_text(output / "index.html", "<p>");
  test::write_text(output / "__web_app" / "g" / "assets" / "a.js", std::string("\0\xff", 2));
  test::write_text(output / "B.txt", "");
  std::filesystem::create_directories(output / "empty");
  // Both limits are met exactly: three files, and 3 + 2 + 0 = 5 bytes. The empty folder adds no
  // entry. 'B' sorts before '_' and '_' before 'i' by byte value, which gives the order below.
  const auto out = collect(output, 3, 5);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // Names sorted, paths before data, compact, no final line feed.
  EXPECT_EQ(out.out, R"({"files":[{"path":"B.txt","data":""},{"path":"__web_app/g/assets/a.js","data":"AP8="},)"
                     R"({"path":"index.html","data":"PHA+"}]})");
  // The same limits go to the decoder, so this checks that the script and the decoder agree on the
  // format, including bytes that are not valid UTF-8.
  auto files = decode_output_frame(out.out, 3, 5);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->at("__web_app/g/assets/a.js"), std::string("\0\xff", 2));
  EXPECT_LE(out.out.size(), frame_limit(3, 5));

  const auto empty = dir.path() / "nothing";
  std::filesystem::create_directories(empty);
  // The collector itself accepts an empty folder and writes a valid frame. It is the decoder that
  // insists on at least one file.
  const auto none = collect(empty, 3, 5);
  EXPECT_EQ(none.out, R"({"files":[]})");
  EXPECT_EQ(decode_output_frame(none.out, 3, 5).error(), "Web App output file count is outside its limit");
}

TEST(OutputCollector, RefusesWhatIsNotAPlainFileWithinTheLimits) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> fill;
    std::uint64_t max_files, max_bytes;
    std::string text;
  };
  // Links, pipes and exceeded counts or sizes share this one message, so the case name is what
  // tells a failure apart.
  const std::string limits = "Build output exceeds regular-file limits";
  // Every case starts from one three-byte index.html and adds a single offence. With a limit of
  // one file, the added "b" is the second; with a limit of 3 bytes, its one byte makes 4.
  const std::vector<Case> cases = {
      {"symbolic link", [](const auto& o) { std::filesystem::create_symlink("index.html", o / "link"); }, 10, 100,
       limits},
      {"hard link", [](const auto& o) { std::filesystem::create_hard_link(o / "index.html", o / "again.html"); }, 10,
       100, limits},
      {"pipe", [](const auto& o) { ::mkfifo((o / "fifo").c_str(), 0600); }, 10, 100, limits},
      {"one file too many", [](const auto& o) { test::write_text(o / "b", "x"); }, 1, 100, limits},
      {"one byte too many", [](const auto& o) { test::write_text(o / "b", "x"); }, 10, 3, limits},
      {"backslash", [](const auto& o) { test::write_text(o / "a\\b", "x"); }, 10, 100, "Invalid build output path"},
      {"long path",
       [](const auto& o) {
         // Each part has 255 bytes, which common file systems still allow, but the whole is 4 *
         // 255 + 4 slashes + 1 = 1025 bytes, one more than the 1024 the frame decoder takes.
         test::write_text(
             o / std::string(255, 'a') / std::string(255, 'b') / std::string(255, 'c') / std::string(255, 'd') / "e",
             "x");
       },
       10, 100, "Build output path too long"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto output = dir.path() / "output";
    test::write_text(output / "index.html", "<p>");
    c.fill(output);
    const auto out = collect(output, c.max_files, c.max_bytes);
    EXPECT_EQ(out.exit_code, 1) << c.name;
    // Node prints a stack trace around the message, so the text is searched for and not compared
    // whole.
    EXPECT_NE(out.err.find("Error: " + c.text), std::string::npos) << c.name << ": " << out.err;
    // Nothing may reach standard output before the refusal, or a reader could take a partial frame
    // for a result.
    EXPECT_EQ(out.out, "") << c.name;
  }
}

}  // namespace
}  // namespace kavro::module_web_app
