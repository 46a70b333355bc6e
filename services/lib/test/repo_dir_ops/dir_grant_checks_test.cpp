// Proving the grant checks of a folder operation on the real database: the
// kernel's grant rules for ordinary callers and administrators, the root
// refusal, chunking and the failure of the question itself.

#include "repo/dir_grant_checks.hpp"

#include <gtest/gtest.h>

#include "dir_fs_fixture.hpp"
#include "dir_ops_world.hpp"
#include "run_awaitable.hpp"

namespace kavro::repo {
namespace {

using Kind = RepoErrorCode::Kind;
using Checks = std::vector<DirectoryGrantCheck>;

std::string outcome(const request::RequestSession& s, Checks checks) {
  auto r = test::run(check_directory_grants(s, std::move(checks)));
  return r ? std::string("ok") : std::string(r.error().code());
}

TEST(DirectoryGrantProof, KernelRules) {
  testing::ScratchRoot scratch;
  auto alice = test::session_as("alice", scratch.root());
  auto reader = test::session_as("reader", scratch.root());
  auto boss = test::session_as("boss", scratch.root());

  const Checks move_docs_to_archive = {{"docs/a/", true, false},
                                       {"archive/b/", true, false},
                                       {"docs/a/x.md", false, true},
                                       {"archive/b/x.md", false, false}};
  const Checks root_directory = {{"docs/a/", true, false}, {"", true, false}};
  const Checks outside = {{"docs/a/x.md", false, true}, {"other/x.md", false, false}};

  EXPECT_EQ(outcome(alice, move_docs_to_archive), "ok");
  EXPECT_EQ(outcome(alice, root_directory), "forbidden");
  EXPECT_EQ(outcome(alice, outside), "forbidden");
  // Reading is not enough to delete or move.
  EXPECT_EQ(outcome(reader, {{"docs/a/x.md", false, true}}), "forbidden");
  EXPECT_EQ(outcome(boss, move_docs_to_archive), "ok");
  EXPECT_EQ(outcome(boss, root_directory), "ok");
  EXPECT_EQ(outcome(boss, outside), "ok");
}

TEST(DirectoryGrantProof, EmptyListAsksNothing) {
  testing::ScratchRoot scratch;
  auto alice = test::session_as("alice", scratch.root());
  alice.uncertain->store(true);
  EXPECT_EQ(outcome(alice, {}), "ok");
  // A session that refuses statements cannot prove anything.
  EXPECT_EQ(outcome(alice, {{"docs/a/", true, false}}), "unavailable");
}

TEST(DirectoryGrantProof, ChunksRunInOrderAndStopAtTheFirstRefusal) {
  // A grant function that throws for one path shows whether the statement
  // holding it ran, and refuses reading below secret/.
  const auto where = test::fresh_dir_ops_database();
  test::expect_ok(test::root_sql(where, R"(
    DEFINE FUNCTION OVERWRITE fn::has_grant($path: string, $need: string) -> bool {
      IF $path = 'boom' { THROW 'second statement ran' };
      RETURN $need = 'write' OR !string::starts_with($path, 'secret/');
    } PERMISSIONS FULL;
  )"));
  testing::ScratchRoot scratch;
  auto session = [&] { return test::session_as(where, "alice", scratch.root()); };

  Checks granted(kGrantCheckChunk, DirectoryGrantCheck{"docs/x.md", false, true});
  const DirectoryGrantCheck boom{"boom", false, false};

  Checks second_runs = granted;
  second_runs.push_back(boom);
  EXPECT_EQ(outcome(session(), second_runs), "unavailable");

  Checks second_skipped = granted;
  second_skipped.front() = DirectoryGrantCheck{"secret/x.md", false, true};
  second_skipped.push_back(boom);
  EXPECT_EQ(outcome(session(), second_skipped), "forbidden");

  // The read flag asks for the file grant as well.
  EXPECT_EQ(outcome(session(), {{"secret/x.md", false, false}}), "ok");
  EXPECT_EQ(outcome(session(), {{"secret/x.md", false, true}}), "forbidden");
}

}  // namespace
}  // namespace kavro::repo
