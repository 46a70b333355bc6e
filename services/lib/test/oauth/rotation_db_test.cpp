// Refresh rotation against the database front with the kernel schema: two
// overlapping presentations in one process and in two processes, reuse of
// a rotated credential, and a leader dropped mid-flight.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/notifier.hpp"
#include "crypto/sha256.hpp"
#include "db_client_fixture.hpp"
#include "kernel_fixture.hpp"
#include "oauth/refresh_rotation.hpp"
#include "oauth/token_issue.hpp"
#include "oauth/user_sessions.hpp"
#include "oauth_world.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

// Needed for nothing but the declaration of the C library's environment pointer, which POSIX
// leaves to the program to declare.
extern char** environ;

namespace kavro::oauth {
namespace {

namespace asio = boost::asio;
using Rotated = std::expected<TokenResponse, RefreshRotationError>;

// A refresh token of a fresh root-module account.
std::string first_refresh_token(const AuthorizationState& state, std::string_view id) {
  const std::string email = std::string(id) + "@example.org";
  test::add_person(test::oauth_world().root, id, email, "pw");
  auto session = test::run(sign_in_user(state, email, "pw", std::nullopt));
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles only
  // in a function returning void.
  EXPECT_TRUE(session.has_value());
  return issue_token_pair(state, *session, test::kTestClient).refresh_token;
}

// Passes no seams and runs the rotation to its end before returning, so two calls in a row never
// overlap. The second of two calls with one token is therefore a reuse and not a shared flight.
Rotated rotate(const AuthorizationState& state, const std::string& token) {
  return test::run(rotate_refresh_credential(state, token, test::kTestClient));
}

// Rows recording the rotation of `token`, and rows naming `token` as a successor.
std::size_t rotation_rows(const std::string& token) {
  // The row's record id is built from the SHA-256 hex of the token, not from the token itself. An
  // id names at most one row, so the count is 0 while no rotation is recorded and 1 afterwards.
  const auto hash = crypto::sha256_hex(token);
  auto rows = test::expect_ok(test::root_sql(test::oauth_world().root,
                                             "SELECT successor_hash FROM refresh_rotation WHERE id = "
                                             "type::record('refresh_rotation', '" +
                                                 hash + "');"));
  // The results come one per statement, so back() is the row list of the last statement sent.
  return rows.back().size();
}

// Looks for the revocation row by the token's hash. RETURN gives a bare boolean instead of a row
// list, so a token that was never revoked reads as false and not as an empty result.
bool revoked(const std::string& token) {
  auto rows = test::expect_ok(test::root_sql(
      test::oauth_world().root,
      "RETURN record::exists(type::record('refresh_revocation', '" + crypto::sha256_hex(token) + "'));"));
  return rows.back().get<bool>();
}

TEST(RefreshRotation, TwoOverlappingTasksShareOneRotation) {
  const auto state = test::world_state();
  const auto r0 = first_refresh_token(state, "tasks");

  // The leader holds before its transaction until the other presentation has
  // joined its flight, so the two overlap for certain.
  async::Notifier follower_joined;
  // The test owns the flight table, so that both presentations surely use the same one and its
  // size can be checked at the end.
  RotationFlights flights;
  RotationSeams seams;
  seams.flights = &flights;
  // The hook learns whether its caller leads the flight or joined one. Only a follower wakes the
  // leader; if the leader's own joining did so, it could go on before there was any overlap.
  seams.joined = [&](bool leader) {
    if (!leader) follower_joined.notify_one();
  };
  // Suspends the coroutine instead of blocking the thread. Both presentations run on the one
  // thread inside io.run(), so a blocking wait here would keep the follower from ever joining.
  seams.before_record = [&]() -> asio::awaitable<void> { co_await follower_joined.notified(); };

  asio::io_context io;
  std::optional<Rotated> a;
  std::optional<Rotated> b;
  // co_spawn only queues the work here; neither presentation starts before io.run(). Both get the
  // same token, client and seams, and whichever joins first becomes the leader.
  asio::co_spawn(io, rotate_refresh_credential(state, r0, test::kTestClient, seams),
                 [&](std::exception_ptr, Rotated r) { a = std::move(r); });
  asio::co_spawn(io, rotate_refresh_credential(state, r0, test::kTestClient, seams),
                 [&](std::exception_ptr, Rotated r) { b = std::move(r); });
  io.run();

  // An optional that is still empty means its coroutine never completed, which is a different
  // failure from a rotation that completed with an error. Both are ruled out before the values are
  // read.
  ASSERT_TRUE(a && a->has_value());
  ASSERT_TRUE(b && b->has_value());
  // What the two share is the rotation, not the whole response: the successor refresh token is the
  // same, while each presentation gets an access token of its own.
  EXPECT_EQ((*a)->refresh_token, (*b)->refresh_token);
  EXPECT_NE((*a)->access_token, (*b)->access_token);
  EXPECT_NE((*a)->refresh_token, r0);
  // One row for two successful answers shows that the follower took the leader's result and
  // recorded no second rotation.
  EXPECT_EQ(rotation_rows(r0), 1u);
  // A finished flight has to leave the table, or a later presentation of the same token could join
  // a result that is long over.
  EXPECT_EQ(flights.size(), 0u);

  // The shared successor is the active grant and rotates in turn.
  auto next = rotate(state, (*a)->refresh_token);
  ASSERT_TRUE(next.has_value());
}

// Builds the chain c0 to c1 to c2 and then presents c0 again. The rows lead from c0 to c1 and from
// c1 to c2, and c2 has no row of its own, so c2 is the active end and the one to revoke.
TEST(RefreshRotation, ReplayOfARotatedTokenRevokesTheActiveEndOfItsChain) {
  const auto state = test::world_state();
  const auto c0 = first_refresh_token(state, "chain");
  auto c1 = rotate(state, c0);
  ASSERT_TRUE(c1.has_value());
  auto c2 = rotate(state, c1->refresh_token);
  ASSERT_TRUE(c2.has_value());

  EXPECT_EQ(rotate(state, c0), std::unexpected(RefreshRotationError::kInvalidGrant));
  EXPECT_TRUE(revoked(c2->refresh_token));
  // c1 gets no revocation row. Its own rotation row already marks it as spent, so revoking c2 is
  // enough to end the chain.
  EXPECT_FALSE(revoked(c1->refresh_token));
  auto c1_row = test::expect_ok(test::root_sql(test::oauth_world().root,
                                               "SELECT successor FROM refresh_rotation WHERE id = "
                                               "type::record('refresh_rotation', '" +
                                                   crypto::sha256_hex(c1->refresh_token) + "');"));
  // The row of c1 must still be there after the replay, since it is what marks c1 as used.
  ASSERT_EQ(c1_row.back().size(), 1u);
  // The row may no longer hold a readable successor. A missing key and a value that is not a
  // string, such as null, both pass; contains() runs first so that the key is looked up only when
  // it exists.
  EXPECT_FALSE(c1_row.back()[0].contains("successor") && c1_row.back()[0]["successor"].is_string());

  // c2 was never rotated, so the refusal here comes from its revocation.
  EXPECT_EQ(rotate(state, c2->refresh_token), std::unexpected(RefreshRotationError::kInvalidGrant));
}

// The shortest chain, with one link. The first rotation has ended before the second call starts,
// so the repeat is treated as reuse however soon it comes, unlike two presentations that overlap.
TEST(RefreshRotation, ReplayRightAfterRotationRevokesTheSuccessor) {
  const auto state = test::world_state();
  const auto r0 = first_refresh_token(state, "replay");
  auto r1 = rotate(state, r0);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(rotate(state, r0), std::unexpected(RefreshRotationError::kInvalidGrant));
  EXPECT_TRUE(revoked(r1->refresh_token));
  EXPECT_EQ(rotate(state, r1->refresh_token), std::unexpected(RefreshRotationError::kInvalidGrant));
}

TEST(RefreshRotation, RowsWrittenBeforeRotationTimesKeepTheirSuccessor) {
  const auto state = test::world_state();
  const auto r0 = first_refresh_token(state, "legacy");
  auto r1 = rotate(state, r0);
  ASSERT_TRUE(r1.has_value());
  // Takes the time out of the recorded row but leaves the row itself, which gives the shape of a
  // rotation stored without a time.
  test::expect_ok(test::root_sql(test::oauth_world().root, "UPDATE type::record('refresh_rotation', '" +
                                                               crypto::sha256_hex(r0) + "') SET rotated_at = NONE;"));
  // The old token is refused all the same, because its row exists. What the missing time changes
  // is the consequence: the successor is not revoked and still rotates below.
  EXPECT_EQ(rotate(state, r0), std::unexpected(RefreshRotationError::kInvalidGrant));
  EXPECT_FALSE(revoked(r1->refresh_token));
  EXPECT_TRUE(rotate(state, r1->refresh_token).has_value());
}

// The refusals use one token in turn. None of them may spend it, or the later ones would fail as
// reuse and prove nothing about the client or the epoch.
TEST(RefreshRotation, RefusesTokensThatAreNotLiveGrants) {
  const auto state = test::world_state();
  const auto r0 = first_refresh_token(state, "refuse");
  EXPECT_EQ(test::run(rotate_refresh_credential(state, r0, "another-client")),
            std::unexpected(RefreshRotationError::kInvalidGrant));
  // Carries the prefix of a refresh token but no sealed content that could open.
  EXPECT_EQ(rotate(state, "kavro-rt.garbage"), std::unexpected(RefreshRotationError::kInvalidGrant));
  // A raised key epoch ends the grant at its next rotation.
  test::expect_ok(test::root_sql(test::oauth_world().root, "UPDATE user:refuse SET key_epoch = 9;"));
  // The token was sealed with the epoch the account had at sign-in, and the row now says 9. The
  // token is otherwise unspent and presented by its own client, so the epoch is what refuses it.
  EXPECT_EQ(rotate(state, r0), std::unexpected(RefreshRotationError::kInvalidGrant));
  // Counts over all the refusals above: none left a rotation row behind.
  EXPECT_EQ(rotation_rows(r0), 0u);
}

// Control passes back and forth on one thread: the leader reaches its hook and starts the
// follower, the follower joins and cancels the leader, and the leader's end must then wake the
// follower with an error instead of leaving it waiting.
TEST(RefreshRotation, DroppedLeaderStillPublishesToItsFollowers) {
  const auto state = test::world_state();
  const auto r0 = first_refresh_token(state, "dropped");

  RotationFlights flights;
  // Nothing notifies this one, so cancellation is the leader's only way out of its hook.
  async::Notifier never;
  asio::cancellation_signal drop_leader;
  asio::io_context io;
  std::optional<Rotated> follower;

  // Once the follower has joined, the leader's request is dropped.
  RotationSeams follower_seams;
  follower_seams.flights = &flights;
  follower_seams.joined = [&](bool leader) {
    // Emitted from inside the follower's own join, so the leader is dropped at a moment when
    // somebody is surely waiting on its flight. A coroutine started by co_spawn reacts to terminal
    // cancellation by default, but not to the weaker kinds.
    if (!leader) drop_leader.emit(asio::cancellation_type::terminal);
  };
  auto run_follower = [&]() -> asio::awaitable<void> {
    auto r = co_await rotate_refresh_credential(state, r0, test::kTestClient, follower_seams);
    follower = std::move(r);
  };
  // The leader starts the follower once it holds, and then holds for ever.
  RotationSeams leader_seams;
  leader_seams.flights = &flights;
  leader_seams.before_record = [&]() -> asio::awaitable<void> {
    // Starting the follower from the leader's hook fixes the roles: the flight already has its
    // leader when the second presentation arrives.
    asio::co_spawn(io, run_follower(), asio::detached);
    co_await never.notified();
  };

  bool leader_ended = false;
  // The slot is bound to the completion handler, which is where co_spawn looks for it. Without the
  // binding the emit would reach nobody and the leader would stay suspended.
  asio::co_spawn(
      io, rotate_refresh_credential(state, r0, test::kTestClient, leader_seams),
      asio::bind_cancellation_slot(drop_leader.slot(), [&](std::exception_ptr, Rotated) { leader_ended = true; }));
  io.run();

  EXPECT_TRUE(leader_ended);
  ASSERT_TRUE(follower.has_value());
  // The follower hears that the service could not answer, not that its grant is invalid. The token
  // was never judged, and a client told of an invalid grant would give up a credential that still
  // works.
  EXPECT_EQ(*follower, std::unexpected(RefreshRotationError::kUnavailable));
  EXPECT_EQ(flights.size(), 0u);
  // The leader was dropped in before_record, ahead of its transaction, so no row may exist.
  EXPECT_EQ(rotation_rows(r0), 0u);
  // Nothing was recorded, so the credential still rotates.
  EXPECT_TRUE(rotate(state, r0).has_value());
}

// Uses one session with three app targets in turn. A new pair is issued for each, so no refusal
// can come from a token that an earlier step has spent.
TEST(RefreshRotation, GrantsWithAnAppTargetAreBoundToTheirModuleFirst) {
  const auto state = test::world_state();
  const auto& w = test::oauth_world();
  test::add_person(w.docs, "app", "app@example.org", "pw");
  auto session = test::run(sign_in_user(state, "app@example.org", "pw", std::string_view("docs")));
  ASSERT_TRUE(session.has_value());
  // Reads the incarnation the module has now, since a target must name that very one. The cast
  // makes it a plain string in the result, and the backquotes are needed because the id contains a
  // hyphen.
  const auto incarnation = test::expect_ok(test::root_sql(w.root, "RETURN <string>module:`docs-mod`.incarnation;"))
                               .back()
                               .get<std::string>();

  session->app_target = sealing::AppTarget{"docs-mod", w.root.db, incarnation};
  auto bound = rotate(state, issue_token_pair(state, *session, test::kTestClient).refresh_token);
  ASSERT_TRUE(bound.has_value()) << to_string(bound.error());
  EXPECT_EQ(bound->surrealdb_token, "");

  // Module and database are right and only the incarnation differs, as for a grant that belongs to
  // another life of a module with the same name.
  session->app_target = sealing::AppTarget{"docs-mod", w.root.db, "0b7e1a6c-3c5b-4d8e-9d0a-2f4b5c6d7e8f"};
  EXPECT_EQ(rotate(state, issue_token_pair(state, *session, test::kTestClient).refresh_token),
            std::unexpected(RefreshRotationError::kInvalidGrant));
  // Here the incarnation is right again and the database name is wrong, so that part is checked on
  // its own.
  session->app_target = sealing::AppTarget{"docs-mod", "other", incarnation};
  EXPECT_EQ(rotate(state, issue_token_pair(state, *session, test::kTestClient).refresh_token),
            std::unexpected(RefreshRotationError::kInvalidGrant));
}

TEST(RefreshRotation, DefinesItsTablesOnFirstUseInAStrictDatabase) {
  // A strict database refuses statements on tables it does not define, as
  // the databases the system creates do.
  const test::TestDatabase where{"ns_oauth_strict", "db"};
  // OVERWRITE makes the database strict even if it is already defined, which IF NOT EXISTS would
  // leave as it was.
  test::expect_ok(test::root_sql(where,
                                 "DEFINE NAMESPACE IF NOT EXISTS ns_oauth_strict; USE NS ns_oauth_strict; "
                                 "DEFINE DATABASE OVERWRITE db STRICT;"));
  // Static, so the directory stays until the process ends and not just until the test returns.
  static test::TempDir root_dir;
  test::load_kernel(where, root_dir.path());
  // Removes the two tables after the kernel is loaded, so that the rotation has to define them
  // itself. With the tables in place the test would pass without showing anything.
  test::expect_ok(test::root_sql(where, "REMOVE TABLE refresh_rotation; REMOVE TABLE refresh_revocation;"));

  const auto state = test::state_over(test::test_env_config(where), test::connect_test_client(where));
  test::add_person(where, "strict", "strict@example.org", "pw");
  auto session = test::run(sign_in_user(state, "strict@example.org", "pw", std::nullopt));
  ASSERT_TRUE(session.has_value());
  const auto r0 = issue_token_pair(state, *session, test::kTestClient).refresh_token;

  // The first rotation has to define refresh_rotation before it can write its row; on a strict
  // database the write would otherwise be refused.
  auto r1 = rotate(state, r0);
  ASSERT_TRUE(r1.has_value()) << to_string(r1.error());
  // Reuse retires the successor, defining the revocation table on the way.
  EXPECT_EQ(rotate(state, r0), std::unexpected(RefreshRotationError::kInvalidGrant));
  EXPECT_EQ(rotate(state, r1->refresh_token), std::unexpected(RefreshRotationError::kInvalidGrant));
  // Two statements give two results: info[0] describes the rotation table and info[1] the
  // revocation table. Checking a field in each shows that the tables were defined with their
  // columns and not just by name.
  auto info = test::expect_ok(test::root_sql(where,
                                             "INFO FOR TABLE refresh_rotation; INFO FOR TABLE "
                                             "refresh_revocation;"));
  EXPECT_TRUE(info[0]["fields"].contains("rotated_at"));
  EXPECT_TRUE(info[1]["fields"].contains("expires_at"));
}

// One peer process, talking through its standard input and output.
class Peer {
 public:
  // Starts the peer with its standard input and output on two pipes and sends it the token as its
  // first line. Returning does not mean that the peer is ready; the caller waits for that with
  // line().
  Peer(const std::string& token, const test::OAuthWorld& w) {
    int in[2];
    int out[2];
    // Close-on-exec keeps a second peer from inheriting the pipe ends held for the first. An
    // inherited write end would keep the first peer's input open after this process closed it, and
    // that peer would never see end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 at descriptors 0 and 1 do not carry the close-on-exec flag, so they
    // survive into the peer while the original descriptors close.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The peer gets exactly this list and inherits no other variable. It names the same database
    // and client secret as this process uses, so both work on the same rows and tokens.
    std::vector<std::string> env_store = {"SURREAL_ENDPOINT=" + w.settings.surreal_endpoint,
                                          "SURREAL_NAMESPACE=" + w.settings.surreal_namespace,
                                          "SURREAL_DATABASE=" + w.settings.surreal_database,
                                          "SURREAL_USER=" + w.settings.surreal_user,
                                          "SURREAL_PASS=" + w.settings.surreal_pass,
                                          std::string("MCP_OAUTH_CLIENT_SECRET=") + test::kTestSecret,
                                          "KAVRO_LOG=off"};
    // Holds pointers into env_store, which must therefore stay unchanged until posix_spawn has
    // returned. The null at the end marks the end of the list.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = KAVRO_ROTATION_PEER;
    std::string origin = test::kTestOrigin;
    std::string client = test::kTestClient;
    // argv wants pointers to writable characters, which is why the constants are copied into
    // strings first. The program name takes place 0 by convention.
    char* argv[] = {program.data(), origin.data(), client.data(), nullptr};
    // posix_spawn returns the error number itself and not -1, so anything but zero is a failure.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      throw std::runtime_error("posix_spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The peer's ends are closed on this side by now. Were out[1] still open here, reading from a
    // peer that has exited would block instead of reaching end of file.
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    say(token);
  }
  // The order matters: closing to_ gives a peer that still waits for a line its end of file, so it
  // can finish. Waiting for the process first could hang for ever. waitpid also collects the exit
  // status, so no zombie is left.
  ~Peer() {
    if (to_ != nullptr) fclose(to_);
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  // A stream on a pipe is fully buffered, so without the flush the line would stay in this process
  // while both sides wait for each other.
  void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }
  // Blocks until the peer writes a line.
  std::string line() {
    // End of file ends the line as a newline does. A peer that died gives an empty or partial
    // string, and the caller's comparison fails instead of the test hanging.
    std::string out;
    // c is an int so that EOF stays distinct from a byte of value 255. The newline is consumed but
    // not returned.
    for (int c = std::fgetc(from_); c != EOF && c != '\n'; c = std::fgetc(from_)) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The in-process flight table cannot help here, since each peer has its own memory. Agreement on
// one successor has to come through the database.
TEST(RefreshRotation, TwoProcessesRacingForOneTokenHandOutOneSuccessor) {
  const auto state = test::world_state();
  const auto r0 = first_refresh_token(state, "processes");
  Peer first(r0, test::oauth_world());
  Peer second(r0, test::oauth_world());
  // Both have read no row and hold before their transactions.
  ASSERT_EQ(first.line(), "READY");
  ASSERT_EQ(second.line(), "READY");
  // Both are released before either answer is read. Waiting for the first answer before the second
  // "go" would let one rotation finish ahead of the other.
  first.say("go");
  second.say("go");
  const auto a = first.line();
  const auto b = second.line();
  ASSERT_TRUE(a.starts_with("OK kavro-rt.")) << a;
  // Compares the whole lines, so both peers must report success and the same successor.
  EXPECT_EQ(a, b);
  EXPECT_EQ(rotation_rows(r0), 1u);

  // The successor they share rotates once more; the old token is reuse.
  const auto successor = a.substr(3);
  // This comes before the replay of r0 on purpose: a replay revokes the active end of the chain,
  // which would still be this successor if it had not been rotated yet.
  EXPECT_TRUE(rotate(state, successor).has_value());
  EXPECT_EQ(rotate(state, r0), std::unexpected(RefreshRotationError::kInvalidGrant));
}

}  // namespace
}  // namespace kavro::oauth
