// The checks of an upload-pack body against a real bare repository (wants
// among the advertised ids, the object bound) and the decoding of gzip
// bodies through the real gzip.

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosted_git_backend/upload_checks.hpp"
#include "proc/process_runner.hpp"
#include "scratch_git_run.hpp"
#include "temp_dir.hpp"

namespace kavro::hosted_git_backend {
namespace {

using Kind = UploadRefusal::Kind;

std::string pkt(const std::string& payload) {
  char length[5];
  std::snprintf(length, sizeof length, "%04zx", payload.size() + 4);
  return std::string(length) + payload;
}

std::string gzip_of(const std::string& bytes) {
  proc::Command c;
  c.program = "/usr/bin/gzip";
  c.args = {"-c"};
  c.env = proc::base_environment();
  c.stdin_data = bytes;
  c.output_cap = 64 << 20;
  auto out = proc::run(c);
  EXPECT_TRUE(out && out->success());
  return out ? out->out : std::string();
}

// A bare repository with one commit of `files` files on main.
struct BareRepo {
  test::TempDir dir;
  std::filesystem::path git_dir = dir.path() / "repo.git";
  std::string head;

  explicit BareRepo(int files) {
    const auto work = dir.path() / "work";
    std::filesystem::create_directories(work);
    test::scratch_git(work, {"init", "-q", "-b", "main"});
    for (int i = 0; i < files; ++i) {
      std::ofstream(work / ("f" + std::to_string(i))) << "file " << i << "\n";
    }
    test::scratch_git(work, {"add", "-A"});
    test::scratch_git(work, {"commit", "-q", "-m", "one"});
    test::scratch_git(dir.path(), {"clone", "-q", "--bare", work.string(), git_dir.string()});
    head = test::scratch_git(work, {"rev-parse", "HEAD"});
  }
};

TEST(WantIds, PktLinesAreReadStrictly) {
  const std::string id(40, 'a');
  EXPECT_EQ(read_want_ids("0000").value(), std::vector<std::string>{});
  EXPECT_EQ(read_want_ids("").value(), std::vector<std::string>{});
  const auto body = pkt("want " + std::string(40, 'A') + " multi_ack\n") + pkt("have " + id + "\n") + "0001" +
                    pkt("want " + std::string(64, 'b') + "\r\n") + "0000" + pkt("done\n");
  EXPECT_EQ(read_want_ids(body).value(), (std::vector<std::string>{std::string(40, 'a'), std::string(64, 'b')}));
  const std::vector<std::string> refused = {
      "000",                                // stray bytes
      "0000ab",                             //
      "0002",                               // a length of 2
      "zzzz",                               // not hexadecimal
      "-004",                               //
      "0100want",                           // runs past the body
      pkt("want " + std::string(39, 'a')),  // a short id
      pkt("want"),                          // no id
      pkt("want \xff"),                     // not UTF-8
  };
  for (const auto& bad : refused) {
    SCOPED_TRACE(bad);
    ASSERT_FALSE(read_want_ids(bad));
    EXPECT_EQ(read_want_ids(bad).error().kind, Kind::kWantNotAdvertised);
  }
}

TEST(ObjectCounts, CountAndInPackAreAdded) {
  EXPECT_EQ(counted_objects("count: 10\nsize: 4\nin-pack: 20\npacks: 1\nsize-pack: 9\n"), 30U);
  EXPECT_EQ(counted_objects("count: +3\r\nin-pack:  4 \r\n"), 7U);
  EXPECT_EQ(counted_objects("count: x\n"), std::nullopt);
  EXPECT_EQ(counted_objects("count:\nin-pack: 2\n"), std::nullopt);
  EXPECT_EQ(counted_objects("size: 9\nin-pack: 2\ncount\n"), 2U);
  EXPECT_EQ(
      advertised_ids(std::string(40, 'A') + " HEAD\r\n" + std::string(40, 'b') + " refs/heads/main\nnot-an-id x\n"),
      (std::vector<std::string>{std::string(40, 'a'), std::string(40, 'b')}));
}

TEST(HostedObjects, WantsMustBeAdvertisedAndTheRepositoryWithinTheBound) {
  BareRepo repo(2);  // a commit, a tree, two blobs
  const auto want = pkt("want " + repo.head + "\n") + "0000" + pkt("done\n");
  EXPECT_TRUE(check_hosted_objects(repo.git_dir, want, 4));
  EXPECT_TRUE(check_hosted_objects(repo.git_dir, "", 4));
  EXPECT_EQ(check_hosted_objects(repo.git_dir, "", 3).error().kind, Kind::kTooManyObjects);
  // Upper case is read as the same id.
  std::string upper = repo.head;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(check_hosted_objects(repo.git_dir, pkt("want " + upper + "\n"), 4));
  const auto tree =
      test::scratch_git(repo.dir.path(), {"--git-dir", repo.git_dir.string(), "rev-parse", "HEAD^{tree}"});
  EXPECT_EQ(check_hosted_objects(repo.git_dir, pkt("want " + tree + "\n"), 4).error().kind, Kind::kWantNotAdvertised);
  // No refs at all: every want is refused.
  test::scratch_git(repo.dir.path(), {"--git-dir", repo.git_dir.string(), "update-ref", "-d", "refs/heads/main"});
  EXPECT_EQ(check_hosted_objects(repo.git_dir, want, 4).error().kind, Kind::kWantNotAdvertised);
  // Not a repository: git's failure is the text.
  const auto missing = check_hosted_objects(repo.dir.path() / "none.git", want, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::kCheckFailed);
  EXPECT_NE(missing.error().text.find("not a git repository"), std::string::npos) << missing.error().text;
}

TEST(UploadBody, SizeAndEncodingBounds) {
  const std::string limit(kRequestLimit, 'a');
  EXPECT_EQ(decode_upload_body(limit, std::nullopt).value().size(), kRequestLimit);
  EXPECT_EQ(decode_upload_body(limit + "a", std::nullopt).error(), (BodyFailure{true, false}));
  EXPECT_EQ(decode_upload_body(limit + "a", "gzip").error(), (BodyFailure{true, true}));
  EXPECT_EQ(decode_upload_body("x", "x-gzip").error(), (BodyFailure{false, false}));
  EXPECT_EQ(decode_upload_body("x", "GZIP").error(), (BodyFailure{false, false}));

  EXPECT_EQ(decode_upload_body(gzip_of("0000"), "gzip").value(), "0000");
  EXPECT_EQ(decode_upload_body(gzip_of(limit), "gzip").value().size(), kRequestLimit);
  // Small on the wire, over the limit once decoded.
  EXPECT_EQ(decode_upload_body(gzip_of(limit + "a"), "gzip").error(), (BodyFailure{true, true}));
  auto truncated = gzip_of(std::string(100000, 'q'));
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(decode_upload_body(truncated, "gzip").error(), (BodyFailure{false, true}));
  EXPECT_EQ(decode_upload_body("not gzip at all", "gzip").error(), (BodyFailure{false, true}));
}

// A gzip bomb: 64 MiB of zeros in a body of about 64 KiB. gzip is stopped
// once its output passes the limit, so the stand-in around it never gets to
// note that gzip ran to the end.
TEST(UploadBody, AGzipBombIsStoppedAtTheLimit) {
  test::TempDir dir;
  const auto marker = dir.path() / "gzip-ran-to-its-end-QZXW";
  const auto wrapper = dir.path() / "gzip";
  {
    std::ofstream out(wrapper);
    out << "#!/bin/sh\n" << kGzipProgram << " \"$@\"\necho done > '" << marker.native() << "'\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms(0755));
  const auto bomb = gzip_of(std::string(std::size_t{64} << 20, '\0'));
  ASSERT_LT(bomb.size(), kRequestLimit);
  EXPECT_EQ(decode_upload_body(bomb, "gzip", wrapper.native()).error(), (BodyFailure{true, true}));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The same stand-in on a body within the limit runs to its end.
  EXPECT_EQ(decode_upload_body(gzip_of("0000"), "gzip", wrapper.native()).value(), "0000");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace kavro::hosted_git_backend
