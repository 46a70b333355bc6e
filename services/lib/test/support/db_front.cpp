#include "db_front.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "fs/temp_tree.hpp"
#include "password_hash.hpp"
#include "proc/child_process.hpp"
#include "run_mark.hpp"
#include "service_process.hpp"
#include "signal_senders.hpp"
#include "source_dir.hpp"
#include "tcp_sockets.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::test {
namespace {

struct Front {
  TempDir dir;
  proc::ChildProcess child;
  DbFrontInfo info;
  // The log of the running process: each start (a restart too) has its own.
  std::filesystem::path log;
};

std::mutex g_mutex;
std::unique_ptr<Front> g_front;
std::string g_storage = "memory";
std::string g_log_level = "info";
std::filesystem::path g_front_checkout;  // empty: this checkout

std::string random_password() {
  std::random_device rd;
  std::string out;
  const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int i = 0; i < 24; ++i) out.push_back(alphabet[rd() % 62]);
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The list every test front of this program writes the signals it is sent
// into, with their senders.
std::filesystem::path signal_log() {
  static const TempDir dir;
  return dir.path() / "signals.log";
}

// A front that ended as it started because its port was taken.
struct PortTaken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The signals the fronts were sent, as a paragraph of a failure's text.
std::string signals_said() {
  const auto lines = read_file(signal_log());
  return lines.empty() ? std::string() : "the signals this program's database fronts were sent:\n" + lines;
}

// Settings added to a front's environment (the engine's bounds).
using FrontSettings = std::vector<std::pair<std::string, std::string>>;

// Starts the front's process on `port` (0: a free one) with the front's
// credentials on `storage`, with `settings` added to its environment, and
// waits until it answers a root sign-in.
void launch_front(Front& front, int port, const std::string& storage = g_storage, const FrontSettings& settings = {}) {
  const auto log = front.dir.path() / ("front-" + std::to_string(port) + ".log");
  std::filesystem::remove(log);
  front.log = log;

  proc::Command cmd;
  cmd.program = db_front_launcher().string();
  cmd.args = {"start",     "--bind", "127.0.0.1:" + std::to_string(port), "--user", front.info.user, "--log",
              g_log_level, storage};
  cmd.env = proc::base_environment();
  // KAVRO_FRONT_MALLOC lets a bench run the front on another allocator.
  proc::inherit(cmd.env, {"HOME", "NODE_OPTIONS", "KAVRO_FRONT_MALLOC"});
  pass_on_run_mark(cmd.env);
  // The password travels in the environment, never on a command line.
  proc::set_env(cmd.env, "SURREAL_PASS", front.info.pass);
  // Module roots of tests live under the temp base; their bucket needs it.
  proc::set_env(cmd.env, "SURREAL_BUCKET_FOLDER_ALLOWLIST", test_temp_base().string());
  // What the front keeps beside its storage (the calls in flight, the
  // persons it holds) in a folder a test can reach, on memory storage too;
  // the stack's own programs are the system's, as on the stack.
  proc::set_env(cmd.env, "KAVRO_FRONT_STATE_DIR", (front.dir.path() / "state").string());
  proc::set_env(cmd.env, "KAVRO_FRONT_SYSTEM_ACCESSES", "module_service");
  for (const auto& [name, value] : settings) proc::set_env(cmd.env, name, value);
  // Each signal that would stop it names its sender, in its log and in the
  // program's list (db_front_signals()).
  if (std::filesystem::exists(signal_senders_library())) {
    proc::set_env(cmd.env, "LD_PRELOAD", signal_senders_library().string());
    proc::set_env(cmd.env, "KAVRO_SIGNAL_LOG", signal_log().string());
  }
  auto child = proc::ChildProcess::spawn(cmd, log);
  if (!child) throw std::runtime_error("cannot start the database front: " + child.error().detail);
  front.child = std::move(*child);

  // Up to the line's end: a read may catch the line half written.
  const std::regex listening(R"(Started web server on 127\.0\.0\.1:(\d+)\s)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    const auto text = read_file(log);
    if (std::regex_search(text, m, listening)) {
      front.info.port = std::stoi(m[1]);
      front.info.endpoint = "http://127.0.0.1:" + std::to_string(front.info.port);
      HttpCall signin;
      signin.method = "POST";
      signin.target = "/signin";
      signin.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
      signin.body = nlohmann::json{{"user", front.info.user}, {"pass", front.info.pass}}.dump();
      auto answer = http_call(front.info.port, signin);
      if (answer.status != 200) throw std::runtime_error("root sign-in on the front failed: " + answer.body);
      const auto as_root = [&front](const std::string& token, std::string body) {
        HttpCall call;
        call.method = "POST";
        call.target = "/sql";
        call.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + token}};
        call.body = std::move(body);
        return http_call(front.info.port, call);
      };
      const auto token = nlohmann::json::parse(answer.body).at("token").get<std::string>();
      // The front keeps --pass at the engine's own argon2 cost, which every
      // root sign-in pays again (about a tenth of a second of the front's
      // time), and the programs the tests start sign in as root more than a
      // thousand times in a run. The same password at the lowest cost signs
      // in as before. A restart on lasting storage finds the user as an
      // earlier start left it, and keeps it so, as the front does with its
      // own: defined again, it would get a new key, which refuses every
      // token signed before the restart, inside its life or not.
      const auto shown = as_root(token, "INFO FOR USER `" + front.info.user + "` ON ROOT;");
      const auto definition = nlohmann::json::parse(shown.body, nullptr, false);
      std::smatch hash;
      const std::string user =
          shown.status == 200 && definition.is_array() && !definition.empty() && definition[0]["result"].is_string()
              ? definition[0]["result"].get<std::string>()
              : std::string();
      if (std::regex_search(user, hash, std::regex(R"(PASSHASH '([^']+)')")) && is_quick_password_hash(hash[1].str())) {
        front.info.root_token = token;
        return;
      }
      const auto defined = as_root(token, "DEFINE USER OVERWRITE `" + front.info.user + "` ON ROOT PASSHASH " +
                                              quick_password_hash_sql(front.info.pass) + " ROLES OWNER;");
      if (defined.status != 200 || nlohmann::json::parse(defined.body).at(0).value("status", "") != "OK") {
        throw std::runtime_error("the front's root user did not take the quick hash: " + defined.body);
      }
      answer = http_call(front.info.port, signin);
      if (answer.status != 200) throw std::runtime_error("root sign-in on the front failed: " + answer.body);
      front.info.root_token = nlohmann::json::parse(answer.body).at("token").get<std::string>();
      return;
    }
    if (!front.child.running()) {
      // Its last words may have come after the read above; how it ended
      // tells an exit of its own from a signal sent to it.
      const int signal = front.child.term_signal();
      const auto said = read_file(log);
      const auto what = (signal != 0 ? "the database front was ended by signal " + std::string(::sigdescr_np(signal))
                                     : std::string("the database front exited")) +
                        ":\n" + said + signals_said();
      if (said.find("address already in use") != std::string::npos) throw PortTaken(what);
      throw std::runtime_error(what);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the database front did not start within 180 s:\n" + read_file(log));
}

std::unique_ptr<Front> start_front() {
  auto front = std::make_unique<Front>();
  front->info.user = "root";
  front->info.pass = random_password();
  // A reserved port: a restart binds it again, and a port from the kernel's
  // ephemeral range may meanwhile be taken by any outgoing connection. The
  // tests reserve ports among themselves, but a program one of them runs
  // (a local stack choosing its own free ports) may bind a reserved port
  // first: a front that finds its port taken starts on another, as the
  // stack's own programs do.
  for (int attempt = 1;; ++attempt) {
    try {
      launch_front(*front, reserve_port(true));
      return front;
    } catch (const PortTaken&) {
      if (attempt == 5) throw;
    }
  }
}

std::string sanitize(std::string_view s) {
  std::string out;
  for (char c : s)
    out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_');
  return out;
}

}  // namespace

struct OwnDbFront::Process {
  Front front;
};

OwnDbFront::OwnDbFront(std::string storage, std::vector<std::pair<std::string, std::string>> settings)
    : process_(std::make_unique<Process>()) {
  auto& front = process_->front;
  front.info.user = "root";
  front.info.pass = random_password();
  launch_front(front, 0, storage, settings);
}

OwnDbFront::~OwnDbFront() { process_->front.child.stop(SIGKILL, std::chrono::seconds(10)); }

const DbFrontInfo& OwnDbFront::info() const { return process_->front.info; }

// Read where the front starts, under the lock its starter holds.
std::filesystem::path db_front_launcher() {
  return (g_front_checkout.empty() ? kavro::test::source_dir() : g_front_checkout) / "tools/surreal/surreal";
}

void use_db_front_checkout(std::filesystem::path checkout) {
  std::lock_guard lock(g_mutex);
  g_front_checkout = std::move(checkout);
}

void use_db_front_storage(std::string storage) {
  std::lock_guard lock(g_mutex);
  g_storage = std::move(storage);
}

std::string stack_storage(const std::filesystem::path& folder, std::string_view sync) {
  return "rocksdb://" + folder.string() + "?sync=" + std::string(sync.empty() ? "1s" : sync);
}

std::string bench_storage(const std::filesystem::path& folder) {
  const char* kind = std::getenv("KAVRO_BENCH_STORAGE");
  const char* sync = std::getenv("KAVRO_BENCH_DB_SYNC");
  const std::string_view flush = sync != nullptr ? sync : "";
  if (kind == nullptr || *kind == '\0' || std::string_view(kind) == "rocksdb") return stack_storage(folder, flush);
  return std::string(kind) + "://" + folder.string() + "?sync=" + std::string(flush.empty() ? "1s" : flush);
}

void use_db_front_log_level(std::string level) {
  std::lock_guard lock(g_mutex);
  g_log_level = std::move(level);
}

std::filesystem::path db_front_log() {
  std::lock_guard lock(g_mutex);
  if (!g_front) throw std::runtime_error("the database front is not running");
  return g_front->log;
}

std::filesystem::path db_front_state_dir() {
  std::lock_guard lock(g_mutex);
  if (!g_front) throw std::runtime_error("the database front is not running");
  return g_front->dir.path() / "state";
}

void hold_on_db_front(const TestDatabase& where, std::string_view record, std::chrono::system_clock::time_point until) {
  const auto dir = db_front_state_dir();
  std::filesystem::create_directories(dir);
  const auto file = dir / "held.json";
  auto list = nlohmann::json::parse(read_file(file), nullptr, false);
  if (!list.is_object() || !list.contains("persons")) list = {{"persons", nlohmann::json::object()}};
  const auto ms = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  list["persons"][where.ns + "/" + where.db + "/" + std::string(record)] = {
      {"until", ms(until)}, {"strikes", 1}, {"last", ms(std::chrono::system_clock::now())}, {"digest", "test"}};
  const auto next = dir / "held.json.new";
  std::ofstream(next) << list.dump();
  std::filesystem::rename(next, file);
}

int db_front_pid() {
  std::lock_guard lock(g_mutex);
  if (!g_front) throw std::runtime_error("the database front is not running");
  return g_front->child.pid();
}

bool db_front_running() {
  std::lock_guard lock(g_mutex);
  return g_front && g_front->child.running();
}

std::uint64_t db_front_bytes_read() {
  int pid = 0;
  {
    std::lock_guard lock(g_mutex);
    if (!g_front) throw std::runtime_error("the database front is not running");
    pid = g_front->child.pid();
  }
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  throw std::runtime_error("cannot read the database front's I/O counters");
}

std::size_t db_front_stopped_queries() {
  // The front's own words when it stops a query before its next statement.
  constexpr std::string_view kStopped = "stopped before its next statement";
  std::ifstream in(db_front_log(), std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t count = 0;
  for (auto at = log.find(kStopped); at != std::string::npos; at = log.find(kStopped, at + kStopped.size())) ++count;
  return count;
}

bool wait_for_db_front_stopped_query(std::size_t seen, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (db_front_stopped_queries() <= seen) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

const DbFrontInfo& db_front() {
  std::lock_guard lock(g_mutex);
  if (!g_front) g_front = start_front();
  return g_front->info;
}

void restart_db_front(std::chrono::milliseconds down_for) {
  restart_db_front([down_for] { std::this_thread::sleep_for(down_for); });
}

void restart_db_front(const std::function<void()>& while_down, int signal) {
  std::lock_guard lock(g_mutex);
  if (!g_front) throw std::runtime_error("the database front is not running");
  g_front->child.stop(signal, std::chrono::seconds(10));
  while_down();
  launch_front(*g_front, g_front->info.port);
}

void freeze_db_front(const std::function<void()>& while_frozen) {
  std::lock_guard lock(g_mutex);
  if (!g_front) throw std::runtime_error("the database front is not running");
  auto& child = g_front->child;
  if (!child.signal(SIGSTOP)) throw std::runtime_error("cannot stop the database front: it was stopped already");
  // Let go of it on every way out: a front left stopped hangs every later test.
  struct Thaw {
    proc::ChildProcess& child;
    ~Thaw() { (void)child.signal(SIGCONT); }
  } thaw{child};
  while_frozen();
}

namespace {

void signal_db_front(int signal) {
  std::lock_guard lock(g_mutex);
  // Through the handle, which signals the front's group only while the
  // front is its child still: a number it let go of may be another's.
  if (!g_front || !g_front->child.signal(signal)) throw std::runtime_error("the database front is not running");
}

}  // namespace

void freeze_db_front() { signal_db_front(SIGSTOP); }
void thaw_db_front() { signal_db_front(SIGCONT); }

bool db_front_holds_unread_request() {
  int port = 0;
  {
    std::lock_guard lock(g_mutex);
    if (!g_front) throw std::runtime_error("the database front is not running");
    port = g_front->info.port;
  }
  // The front's end of a connection has its port as the local one.
  for (const auto& socket : tcp_sockets()) {
    if (socket.local_port == port && socket.unread > 0) return true;
  }
  return false;
}

std::string db_front_signals() { return read_file(signal_log()); }

void stop_db_front() {
  std::lock_guard lock(g_mutex);
  if (g_front) g_front->child.stop(SIGTERM, std::chrono::seconds(10));
  g_front.reset();
}

TestDatabase fresh_database() {
  static std::atomic<int> counter{0};
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string base = test != nullptr ? sanitize(std::string(test->test_suite_name()) + "_" + test->name()) : "t";
  if (base.size() > 40) base.resize(40);
  TestDatabase where{"ns_" + base + "_" + std::to_string(counter.fetch_add(1)), "db"};
  define_strict_database(where);
  return where;
}

void define_strict_database(const TestDatabase& where) {
  expect_ok(root_sql(TestDatabase{}, "DEFINE NAMESPACE IF NOT EXISTS `" + where.ns + "`; USE NS `" + where.ns +
                                         "`; DEFINE DATABASE IF NOT EXISTS `" + where.db + "` STRICT;"));
}

std::string sql_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

namespace {

nlohmann::json root_sql_call(const TestDatabase& where, std::string_view sql, bool whole) {
  const auto& front = db_front();
  HttpCall call;
  call.method = "POST";
  call.target = "/sql";
  call.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + front.root_token}};
  if (whole) call.headers.emplace_back("Kavro-Statements", "whole");
  if (!where.ns.empty()) call.headers.emplace_back("Surreal-NS", where.ns);
  if (!where.db.empty()) call.headers.emplace_back("Surreal-DB", where.db);
  call.body = std::string(sql);
  const auto answer = http_call(front.port, call);
  if (answer.status != 200) {
    throw std::runtime_error("POST /sql answered " + std::to_string(answer.status) + ": " + answer.body);
  }
  return nlohmann::json::parse(answer.body);
}

}  // namespace

nlohmann::json root_sql(const TestDatabase& where, std::string_view sql) { return root_sql_call(where, sql, false); }

nlohmann::json root_sql_whole(const TestDatabase& where, std::string_view sql) {
  return root_sql_call(where, sql, true);
}

SqlAnswer token_sql(const TestDatabase& where, std::string_view token, std::string_view sql) {
  const auto& front = db_front();
  HttpCall call;
  call.method = "POST";
  call.target = "/sql";
  call.headers = {{"Accept", "application/json"},
                  {"Authorization", "Bearer " + std::string(token)},
                  {"Surreal-NS", where.ns},
                  {"Surreal-DB", where.db}};
  call.body = std::string(sql);
  const auto answer = http_call(front.port, call);
  SqlAnswer out;
  out.status = answer.status;
  out.body = nlohmann::json::parse(answer.body, nullptr, false);
  return out;
}

std::optional<std::string> record_signin(const TestDatabase& where, std::string_view access,
                                         const nlohmann::json& vars) {
  const auto& front = db_front();
  nlohmann::json body = vars;
  body["NS"] = where.ns;
  body["DB"] = where.db;
  body["AC"] = access;
  HttpCall call;
  call.method = "POST";
  call.target = "/signin";
  call.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  call.body = body.dump();
  const auto answer = http_call(front.port, call);
  if (answer.status != 200) return std::nullopt;
  const auto parsed = nlohmann::json::parse(answer.body);
  const auto& token = parsed.at("token");
  return token.is_string() ? token.get<std::string>() : token.at("access").get<std::string>();
}

nlohmann::json expect_ok(const nlohmann::json& answer) {
  if (!answer.is_array()) throw std::runtime_error("not a statement array: " + answer.dump());
  nlohmann::json results = nlohmann::json::array();
  for (size_t i = 0; i < answer.size(); ++i) {
    if (answer[i].value("status", "") != "OK") {
      throw std::runtime_error("statement " + std::to_string(i + 1) + " failed: " + answer[i].dump());
    }
    results.push_back(answer[i].contains("result") ? answer[i]["result"] : nlohmann::json());
  }
  return results;
}

std::filesystem::path test_temp_base() { return std::filesystem::path(fs::temp_base_dir()); }

}  // namespace kavro::test
