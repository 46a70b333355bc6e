#pragma once
// The database front shared by every test of one test program: started once
// on a free loopback port with memory storage, signed in as root. Each test
// takes a namespace and database of its own from fresh_database().

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavro::test {

struct DbFrontInfo {
  int port = 0;
  std::string endpoint;  // "http://127.0.0.1:PORT"
  std::string user;      // root user
  std::string pass;
  // A root token signed in once at start: Basic credentials would cost a
  // password hash on every request.
  std::string root_token;
};

// The running front; starts it on first use. Fails the test program (throws)
// when the front does not come up.
const DbFrontInfo& db_front();

// The storage the front starts on ("memory" unless set before the first
// db_front()). Benchmarks use stack_storage(): the memory storage's
// transactions grow quadratically with the rows they write.
void use_db_front_storage(std::string storage);
// The storage the local stack runs on (scripts/run-local.sh), in `folder`,
// flushed as `sync` says (KAVRO_DB_SYNC's values; empty: the stack's
// default): what a test or benchmark that stands for the stack starts its
// front on.
std::string stack_storage(const std::filesystem::path& folder, std::string_view sync = {});
// A benchmark's storage in `folder`: the stack's, unless KAVRO_BENCH_STORAGE
// names another kind (`surrealkv`, `rocksdb`), flushed as KAVRO_BENCH_DB_SYNC
// says (the stack's default when unset).
std::string bench_storage(const std::filesystem::path& folder);
// The front's log level ("info" unless set before the first db_front()).
// At "debug" the front logs one line per HTTP request, which the load
// benchmarks count.
void use_db_front_log_level(std::string level);
// The running front's log file.
std::filesystem::path db_front_log();
// The process id of the front started last, and whether it still runs:
// nothing here starts a front that ended by itself again, so the same id
// still running means the front never went down.
int db_front_pid();
bool db_front_running();
// The bytes the running front has read so far, its clients' requests
// among them (rchar of /proc/<pid>/io): what a client sends shows here.
std::uint64_t db_front_bytes_read();
// How many queries the running front has stopped before their next statement
// because their client went away, as its log tells.
std::size_t db_front_stopped_queries();
// Waits up to `deadline` until the front has stopped more than `seen` such
// queries: the moment after which a statement of a query whose connection
// was dropped can no longer run. False when the deadline passed first.
bool wait_for_db_front_stopped_query(std::size_t seen, std::chrono::seconds deadline = std::chrono::seconds(180));

// Stops the shared front, waits `down_for`, and starts it again on the same
// port with the same root credentials and storage, as an operator's restart
// does; the root token is renewed. Only a lasting storage keeps the data.
void restart_db_front(std::chrono::milliseconds down_for);
// The same, running `while_down` (which must not use the front's helpers)
// once the front has exited and before it starts again. The front is
// stopped with `signal`: SIGKILL ends it at once, also when it is frozen,
// and drops every request it holds unanswered.
void restart_db_front(const std::function<void()>& while_down, int signal = SIGTERM);

// Freezes the running front and what it started (SIGSTOP to its group): it
// takes connections and requests from then on and answers none, until it is
// stopped (a restart with SIGKILL) or thawed.
void freeze_db_front();
void thaw_db_front();
// Whether a request has reached the front's port that the front has not
// read (a connection to its port with bytes waiting): with the front
// frozen, a request that is on its way.
bool db_front_holds_unread_request();

// Stops the shared front with SIGSTOP, runs `while_frozen` (which must not
// use the front's helpers) and lets it go on with SIGCONT: a database that
// hangs, its port still accepting connections that nothing answers.
void freeze_db_front(const std::function<void()>& while_frozen);

// A front of one test's own, beside the shared one: on `storage`, with
// `settings` added to its environment (the engine's bounds among them),
// signed in as root. Its process is killed (SIGKILL) when it goes: a front
// whose engine takes no write answers no SIGTERM.
class OwnDbFront {
 public:
  OwnDbFront(std::string storage, std::vector<std::pair<std::string, std::string>> settings);
  ~OwnDbFront();
  OwnDbFront(const OwnDbFront&) = delete;
  OwnDbFront& operator=(const OwnDbFront&) = delete;
  [[nodiscard]] const DbFrontInfo& info() const;

 private:
  struct Process;
  std::unique_ptr<Process> process_;
};

// What the test fronts of this program were sent that would stop one, a
// line each: the signal, the front's pid, and the sender's pid and command
// line (or that it had ended), or the kernel. A front stopped by a signal
// says who stopped it; the test main prints the lines of a failed test.
std::string db_front_signals();

// Stops the shared front (called by the test main at exit).
void stop_db_front();

// Path of the front's launcher script in the checkout.
std::filesystem::path db_front_launcher();
// Another checkout whose front starts (a benchmark's older stack), set before
// the first db_front(); its tools/surreal must have its node modules.
void use_db_front_checkout(std::filesystem::path checkout);

struct TestDatabase {
  std::string ns;
  std::string db;
};

// The folder the front keeps its state in: the record users' calls in
// flight, and the persons it holds away after a request of theirs ended it.
std::filesystem::path db_front_state_dir();
// Has the front hold the person `record` (e.g. "user:ann") of `where` away,
// on every access, until `until`, as it does after her request ended it
// (its list of held persons, which it reads again within a second of a
// change): her sign-ins and tokens are refused with its words.
void hold_on_db_front(const TestDatabase& where, std::string_view record, std::chrono::system_clock::time_point until);

// A namespace and database no other test uses, created on the front.
TestDatabase fresh_database();

// Defines `where`'s namespace and, STRICT, its database unless they exist:
// as every database the system creates, a record session cannot define a
// table by writing to it. The definition travels without NS/DB headers, since
// a request naming a database creates it, not strict, before the statement.
void define_strict_database(const TestDatabase& where);

// `text` as a SurrealQL string literal (JSON string syntax, which the
// database reads alike), for the statements a test builds.
std::string sql_text(std::string_view text);

// Runs SurrealQL as root through POST /sql in `where` and returns the
// statement array; throws when the request itself fails.
nlohmann::json root_sql(const TestDatabase& where, std::string_view sql);

// The same, with the text run as one engine call ("Kavro-Statements:
// whole"), not statement by statement: for a long text of definitions,
// where a call per statement costs the front more than the statements.
nlohmann::json root_sql_whole(const TestDatabase& where, std::string_view sql);

// Runs SurrealQL with a bearer token (a record user's session); returns the
// HTTP status and the parsed body (the statement array on 200).
struct SqlAnswer {
  int status = 0;
  nlohmann::json body;
};
SqlAnswer token_sql(const TestDatabase& where, std::string_view token, std::string_view sql);

// Signs in through POST /signin with {NS, DB, AC, ...vars}; returns the access
// token, or nullopt when the sign-in is refused.
std::optional<std::string> record_signin(const TestDatabase& where, std::string_view access,
                                         const nlohmann::json& vars);

// Throws, naming the statement, when any statement of `answer` did not
// succeed; returns the results of all statements.
nlohmann::json expect_ok(const nlohmann::json& answer);

// The folder every test temp dir and module root lives under; the front
// allows file buckets below it.
std::filesystem::path test_temp_base();

}  // namespace kavro::test
