// Reads bound to the caller's read grant, asked of the real kernel schema
// through a signed-in request session, before and after the bytes are read.

#include "repo/granted_read.hpp"

#include <gtest/gtest.h>

#include "file_world.hpp"
#include "fs/fault_injection.hpp"
#include "run_awaitable.hpp"

namespace kavro::repo {
namespace {

using test::run;

// "bytes:<content>", "absent" or the error's text.
std::string read_outcome(const request::RequestSession& s, std::string path, std::uint64_t max_bytes = 1024) {
  auto r = run(read_granted_file(s, std::move(path), max_bytes));
  if (!r) return r.error().text();
  return *r ? "bytes:" + **r : "absent";
}

class GrantedRead : public ::testing::Test {
 protected:
  void TearDown() override { fs::set_fault_hook({}); }
};

TEST_F(GrantedRead, AdministratorsAndCoveringFileGrantsRead) {
  test::FileWorld world;
  world.put_file("docs/a.md", "alpha");
  world.put_file("docs/deep/b.md", "beta");
  world.put_file("notes.md", "notes");
  const auto boss = world.session_as("boss");
  const auto alice = world.session_as("alice");

  EXPECT_EQ(read_outcome(boss, "docs/a.md"), "bytes:alpha");
  EXPECT_EQ(read_outcome(alice, "docs/a.md"), "target record is not authorized to read: docs/a.md");

  // A listing grant is below a read; a disabled read grant counts for nothing.
  const auto summary = world.grant("docs/", "summary");
  EXPECT_EQ(read_outcome(alice, "docs/a.md"), "target record is not authorized to read: docs/a.md");
  world.revoke(summary);
  const auto disabled = world.grant("docs/", "file");
  world.sql("UPDATE " + disabled + " SET enabled = false;");
  EXPECT_EQ(read_outcome(alice, "docs/a.md"), "target record is not authorized to read: docs/a.md");
  world.sql("UPDATE " + disabled + " SET enabled = true;");

  EXPECT_EQ(read_outcome(alice, "docs/a.md"), "bytes:alpha");
  EXPECT_EQ(read_outcome(alice, "docs/deep/b.md"), "bytes:beta");
  EXPECT_EQ(read_outcome(alice, "docs/missing.md"), "absent");
  EXPECT_EQ(read_outcome(alice, "notes.md"), "target record is not authorized to read: notes.md");
  // A write grant is above a read.
  world.grant("notes.md", "write");
  EXPECT_EQ(read_outcome(alice, "notes.md"), "bytes:notes");

  // An administrator disabled after signing in: the access turns the token
  // away at the next check, so nothing is read.
  world.sql("UPDATE user:boss SET enabled = false;");
  const auto refused = run(read_granted_file(boss, "docs/a.md", 1024));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RepoCommitError::Kind::kAuthorizationCheckFailed) << refused.error().text();
}

TEST_F(GrantedRead, GrantRevokedDuringTheReadHandsOutNothing) {
  const auto& world = test::shared_file_world();
  world.put_file("revoked/a.md", "secret");
  world.put_file("revoked/big.md", std::string(64, 'x'));
  const auto alice = world.session_as("alice");

  // The grant goes while the file is being opened: between the two proofs.
  auto revoke_on_open = [&](std::string id) {
    fs::set_fault_hook([&world, id](fs::Op op, std::string_view name) {
      if (op == fs::Op::kOpenFile && name.ends_with(".md")) world.revoke(id);
      return 0;
    });
  };

  revoke_on_open(world.grant("revoked/", "file"));
  EXPECT_EQ(read_outcome(alice, "revoked/a.md"), "target record is not authorized to read: revoked/a.md");

  // The held outcome is dropped even when it was an error of its own.
  revoke_on_open(world.grant("revoked/", "file"));
  EXPECT_EQ(read_outcome(alice, "revoked/big.md", 10), "target record is not authorized to read: revoked/big.md");

  // Unchanged grants hand out what was read, the read's own error included.
  fs::set_fault_hook({});
  world.grant("revoked/", "file");
  EXPECT_EQ(read_outcome(alice, "revoked/a.md"), "bytes:secret");
  EXPECT_EQ(read_outcome(alice, "revoked/big.md", 64), "bytes:" + std::string(64, 'x'));
  EXPECT_EQ(read_outcome(alice, "revoked/big.md", 63), "upload exceeded maximum size of 63 bytes");
}

TEST_F(GrantedRead, UncertainSessionFailsTheCheckAndOpensNothing) {
  const auto& world = test::shared_file_world();
  world.put_file("uncertain/a.md", "a");
  const auto boss = world.session_as("boss");
  boss.uncertain->store(true);
  int opened = 0;
  fs::set_fault_hook([&](fs::Op op, std::string_view) {
    if (op == fs::Op::kOpenFile || op == fs::Op::kOpenDirectory) ++opened;
    return 0;
  });
  EXPECT_EQ(read_outcome(boss, "uncertain/a.md"),
            "target authorization check failed: target module operation "
            "failed: request session has an uncertain "
            "prior operation");
  EXPECT_EQ(run(check_read_grant(boss, "uncertain/a.md")).error().kind(),
            RepoCommitError::Kind::kAuthorizationCheckFailed);
  EXPECT_EQ(opened, 0);
}

TEST_F(GrantedRead, OnlyTheBooleanTrueGrants) {
  // The grant function is replaced here, so this world is the test's own.
  test::FileWorld world;
  world.put_file("a.md", "a");
  const auto alice = world.session_as("alice");
  struct Case {
    std::string_view answer;
    bool granted;
  };
  const Case cases[] = {{"true", true}, {"false", false}, {"NONE", false},  {"NULL", false},
                        {"0", false},   {"1", false},     {"'true'", false}};
  for (const auto& c : cases) {
    world.sql(
        "DEFINE FUNCTION OVERWRITE fn::has_grant($path: string, $need: "
        "string) { RETURN " +
        std::string(c.answer) + "; } PERMISSIONS FULL;");
    EXPECT_EQ(read_outcome(alice, "a.md"), c.granted ? "bytes:a" : "target record is not authorized to read: a.md")
        << c.answer;
  }

  // A grant question the database refuses to answer is a failed check; the
  // refusal changed nothing, so the session stays usable.
  world.sql(
      "DEFINE FUNCTION OVERWRITE fn::has_grant($path: string, $need: "
      "string) { THROW 'grant store offline'; } "
      "PERMISSIONS FULL;");
  const auto failed = run(check_read_grant(alice, "a.md"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), RepoCommitError::Kind::kAuthorizationCheckFailed);
  EXPECT_TRUE(failed.error().text().starts_with("target authorization check failed: database: "))
      << failed.error().text();
  EXPECT_NE(failed.error().text().find("grant store offline"), std::string::npos);
  EXPECT_FALSE(alice.is_uncertain());
}

}  // namespace
}  // namespace kavro::repo
