// scripts/run-local.sh as a new user meets it, on the test build's programs:
// the front on its embedded storage, the root placed once by kavro-place
// from the committed HEAD, the watcher, the service and the web app server
// running, a stock MCP client signing in over OAuth and reading a file
// written on disk, Chromium signing in through the web app, Ctrl-C stopping
// everything, and a second run on the same data.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "config/module_app_origin.hpp"
#include "crypto/sha256.hpp"
#include "earlier_root.hpp"
#include "git_http_server.hpp"
#include "kernel/kernel_schema.hpp"
#include "kernel/kernel_source.hpp"
#include "known_program.hpp"
#include "module/child_name_refusal.hpp"
#include "module/repo_bucket_backend.hpp"
#include "node_peer.hpp"
#include "pack/pack_git.hpp"
#include "pack/repository_address.hpp"
#include "place_client.hpp"
#include "proc/process_runner.hpp"
#include "scratch_git_run.hpp"
#include "sdk_server.hpp"
#include "service_process.hpp"
#include "small_disk.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"
#include "web_app_toolchain/toolchain_preparation.hpp"

namespace kavro::local_stack {
namespace {

using njson = nlohmann::json;
namespace stdfs = std::filesystem;

constexpr const char* kAdmin = "admin@kavro.localhost";
constexpr const char* kReady = "Press Ctrl-C to stop.";

// A web app toolchain for the checkout's root web app, published as the
// preparation publishes one, over the package store and the pinned pnpm
// scripts/setup.sh installed (the web app's lock is the store's), so the
// stack places without reaching a registry. Its root folder.
stdfs::path prepublished_toolchain(const stdfs::path& under) {
  const auto web_app = test::source_dir() / "local-stack" / "web-app";
  const auto pnpm = test::source_dir() / "tools" / "web-app-toolchain" / "node_modules" / "pnpm";
  std::vector<web_app_toolchain::CommittedInput> inputs;
  for (const char* name : {"package.json", "pnpm-lock.yaml", "pnpm-workspace.yaml"}) {
    std::ifstream in(web_app / name, std::ios::binary);
    inputs.push_back({name, std::string(std::istreambuf_iterator<char>(in), {})});
  }
  auto fp = web_app_toolchain::toolchain_fingerprint(inputs, stdfs::canonical("/usr/bin/node"),
                                                     stdfs::canonical(pnpm / "bin" / "pnpm.cjs"), "pnpm");
  EXPECT_TRUE(fp.has_value());
  const auto root = under / "toolchain";
  ::mkdir(root.c_str(), 0700);
  const auto dir = root / fp.value_or("none");
  ::mkdir(dir.c_str(), 0700);
  std::ofstream(dir / "ready", std::ios::binary) << fp.value_or("");
  // The fetched inputs, as the preparation keeps them: a child web app with
  // the same lock is built over this store instead of a fetch of its own.
  ::mkdir((dir / "inputs").c_str(), 0700);
  for (const auto& input : inputs) std::ofstream(dir / "inputs" / input.name, std::ios::binary) << input.content;
  stdfs::create_directory_symlink(test::source_dir() / "tools" / "web-app-toolchain" / "store", dir / "store");
  stdfs::create_directory_symlink(pnpm, dir / "pnpm");
  return root;
}

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A program the stack listed, known by its pid and the moment it started,
// as the script records both in stack.pids when it starts it.
using ListedProgram = test::KnownProgram;
using test::child_program;
using test::signal_program;
using test::still_running;

// The console lines of a browser report that tell of something its page's
// Content-Security-Policy refused.
njson policy_violations(const njson& report) {
  njson found = njson::array();
  for (const auto& line : report.value("console", njson::array())) {
    if (line.is_string() && line.get<std::string>().find("Content Security Policy") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// What a node peer of the tests runs with: the search path, the home and
// node's own settings of the test's environment.
std::map<std::string, std::string> node_walk_environment() {
  std::map<std::string, std::string> env{
      {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"}};
  for (const char* name : {"HOME", "NODE_OPTIONS", "TMPDIR"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

// A browser walk's report: its last line of output.
njson walk_report(const std::string& out) {
  const auto last = out.rfind('\n', out.size() - 2);
  return njson::parse(out.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A name this machine's resolver maps to loopback addresses only, as
// Debian's /etc/hosts maps the machine's own name: the stack's pack road
// reaches a repository on this machine through such a name (the repository
// check refuses localhost and loopback addresses written as such, and lets
// a name resolving to loopback through only with private destinations
// allowed, as the local stack allows them). Empty when the name resolves
// elsewhere or not at all.
std::string loopback_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  const std::string host(name);
  if (host.empty() || pack::is_forbidden_repository_host(host)) return {};
  const auto addresses = pack::system_host_resolver(host);
  if (!addresses || addresses->empty()) return {};
  for (const auto& ip : *addresses) {
    if (!ip.starts_with("127.") && ip != "::1") return {};
  }
  return host;
}

// A pack with one page, in a bare repository below `server_root`: its
// screen runs a query through the pack data path and shows the answer.
void make_pack_with_a_page(const stdfs::path& server_root, const stdfs::path& scratch) {
  const auto bare = server_root / "desk.git";
  stdfs::create_directories(bare);
  test::scratch_git(bare, {"init", "-q", "--bare", "-b", "main", "."});
  const auto work = scratch / "desk-seed";
  stdfs::create_directories(work / "screens");
  std::ofstream(work / "pack.json")
      << R"({"id":"desk","name":"desk","version":"1.0.0","prefix":"desk","kavro":"*",)"
      << R"("web":{"screens":"screens","views":[{"id":"desk","label":"Desk board","public":false,"hidden":false}]}})"
      << "\n";
  std::ofstream(work / "screens" / "index.tsx")
      << "import { useEffect, useState } from \"react\";\n"
         "import { query } from \"@/pack-data\";\n"
         "import { registerView } from \"@/views/registry\";\n"
         "function Desk() {\n"
         "  const [answer, setAnswer] = useState(\"asking\");\n"
         "  useEffect(() => {\n"
         "    query(\"RETURN string::concat('kvdesk-', 'answer-', <string> (40 + 2));\").then(\n"
         "      (r) => setAnswer(JSON.stringify(r)),\n"
         "      (e) => setAnswer(String(e)),\n"
         "    );\n"
         "  }, []);\n"
         "  return <p id=\"desk-answer\">{answer}</p>;\n"
         "}\n"
         "registerView({ id: \"desk\", component: Desk });\n";
  test::scratch_git(work, {"init", "-q", "-b", "main", "."});
  test::scratch_git(work, {"add", "-A"});
  test::scratch_git(work, {"commit", "-q", "-m", "desk"});
  test::scratch_git(work, {"push", "-q", bare.string(), "main"});
}

// A shell example of the docs: a ```sh block, with the file and line of its
// opening fence.
struct ShellExample {
  std::string where;
  std::string script;
};

// The shell examples of the README and of every page under docs/operating,
// in file order. A block whose first line is "# needs: …" says it needs more
// than a running local stack (a fresh checkout, root on the host): it goes to
// `needing` instead.
std::vector<ShellExample> documented_shell_examples(std::vector<ShellExample>& needing) {
  std::vector<stdfs::path> pages{test::source_dir() / "README.md"};
  std::vector<stdfs::path> operating;
  for (const auto& entry : stdfs::directory_iterator(test::source_dir() / "docs" / "operating")) {
    if (entry.path().extension() == ".md") operating.push_back(entry.path());
  }
  std::sort(operating.begin(), operating.end());
  pages.insert(pages.end(), operating.begin(), operating.end());

  std::vector<ShellExample> runnable;
  for (const auto& page : pages) {
    std::istringstream in(read_file(page));
    const auto name = page.lexically_relative(test::source_dir()).string();
    std::optional<ShellExample> open;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (!open) {
        if (line == "```sh" || line == "```bash" || line == "```shell") {
          open = ShellExample{name + ":" + std::to_string(number), ""};
        }
        continue;
      }
      if (line.starts_with("```")) {
        (open->script.starts_with("# needs: ") ? needing : runnable).push_back(std::move(*open));
        open.reset();
        continue;
      }
      open->script += line + "\n";
    }
    EXPECT_FALSE(open.has_value()) << name << ": a shell block is never closed";
  }
  return runnable;
}

// `text` with the local stack's default addresses replaced by this stack's.
std::string on_ports(std::string text, int db, int mcp, int web) {
  for (const auto& [from, port] : std::vector<std::pair<std::string, int>>{
           {"127.0.0.1:8000", db}, {"127.0.0.1:7878", mcp}, {"127.0.0.1:17880", web}}) {
    const auto to = "127.0.0.1:" + std::to_string(port);
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// An identifier of SurrealQL, quoted as the engine quotes one.
std::string surql_identifier(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`' || c == '\\') out += '\\';
    out += c;
  }
  return out + "`";
}

// What a storage holds, read as root (password `pass`) through a front on
// `port`: each namespace's and database's definitions, and each table's
// definitions and rows as the engine writes them, each row with whether it
// is a graph edge. The root's users are left out (a front sets its root
// user's password as it starts), and so are the sequences' starts.
njson storage_contents(int port, const std::string& pass) {
  const auto signin =
      test::http_call(port, test::HttpCall{"POST",
                                           "/signin",
                                           {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
                                           njson{{"user", "root"}, {"pass", pass}}.dump()});
  EXPECT_EQ(signin.status, 200) << signin.body;
  const auto token = signin.status == 200 ? njson::parse(signin.body).at("token").get<std::string>() : "";
  const auto sql = [&](const std::string& ns, const std::string& db, const std::string& text) {
    std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/json"},
                                                             {"Authorization", "Bearer " + token}};
    if (!ns.empty()) headers.emplace_back("Surreal-NS", ns);
    if (!db.empty()) headers.emplace_back("Surreal-DB", db);
    const auto answer = test::http_call(port, test::HttpCall{"POST", "/sql", headers, text});
    EXPECT_EQ(answer.status, 200) << text << ": " << answer.body;
    auto results = answer.status == 200 ? njson::parse(answer.body) : njson::array();
    for (const auto& statement : results) EXPECT_EQ(statement["status"], "OK") << text << ": " << statement.dump();
    return results;
  };
  njson out;
  const auto root = sql("", "", "INFO FOR ROOT;")[0]["result"];
  out["root"] = {{"accesses", root["accesses"]}, {"namespaces", root["namespaces"]}, {"defaults", root["defaults"]}};
  for (const auto& [ns, ns_text] : root["namespaces"].items()) {
    const auto ns_info = sql(ns, "", "INFO FOR NS;")[0]["result"];
    out[ns] = ns_info;
    for (const auto& [db, db_text] : ns_info["databases"].items()) {
      auto db_info = sql(ns, db, "INFO FOR DB;")[0]["result"];
      // A sequence goes on from where it was, not from where it started.
      for (auto& [name, text] : db_info["sequences"].items()) {
        auto definition = text.get<std::string>();
        const auto start = definition.find(" START ");
        if (start != std::string::npos) {
          definition.erase(start, definition.find_first_not_of("0123456789", start + 7) - start);
        }
        text = definition;
      }
      out[ns + "/" + db] = db_info;
      for (const auto& [table, table_text] : db_info["tables"].items()) {
        const auto answer =
            sql(ns, db,
                "INFO FOR TABLE " + surql_identifier(table) + "; SELECT VALUE [id.is_edge(), <string> $this] FROM " +
                    surql_identifier(table) + ";");
        auto info = answer[0]["result"];
        info.erase("lives");
        info["rows"] = answer[1]["result"];
        out[ns + "/" + db + "/" + table] = info;
      }
    }
  }
  return out;
}

// Where two storage_contents() differ, one line a part: what only one
// holds, and for a table the first row that differs; empty when they agree.
std::string contents_differences(const njson& before, const njson& after) {
  std::string out;
  for (const auto& [key, value] : before.items()) {
    if (!after.contains(key)) {
      out += key + ": missing after\n";
    } else if (after[key] != value) {
      const auto& later = after[key];
      std::string detail;
      for (const auto& [part, was] : value.items()) {
        if (later.value(part, njson()) == was) continue;
        if (part == "rows" && was.is_array() && later[part].is_array()) {
          for (std::size_t i = 0; i < std::max(was.size(), later[part].size()); ++i) {
            const auto a = i < was.size() ? was[i].dump() : "(none)";
            const auto b = i < later[part].size() ? later[part][i].dump() : "(none)";
            if (a != b) {
              detail += " rows (" + std::to_string(was.size()) + " before, " + std::to_string(later[part].size()) +
                        " after) first differ at " + std::to_string(i) + ": " + a + " became " + b;
              break;
            }
          }
        } else {
          detail += " " + part + ": " + was.dump().substr(0, 400) + " became " +
                    later.value(part, njson()).dump().substr(0, 400);
        }
      }
      out += key + ":" + detail + "\n";
    }
  }
  for (const auto& [key, value] : after.items()) {
    if (!before.contains(key)) out += key + ": only after\n";
  }
  return out;
}

class RunLocal : public ::testing::Test {
 protected:
  void TearDown() override {
    if (running) {
      script->signal(SIGINT);
      (void)script->wait_exit(std::chrono::seconds(180));
    }
    script.reset();
    // A run that failed half-way may leave programs the script started. A
    // pid the file names may be another program's by now (a run that ended
    // left it behind, and pids come round again on a busy machine): only the
    // program that started when the file says is killed.
    for (const auto& program : listed_with_start_times()) signal_program(program, SIGKILL);
  }

  // The port of the address the script printed after `label`, or 0.
  static int printed_port(const std::string& printed, const std::string& label) {
    const auto at = printed.find(label + "http://127.0.0.1:");
    return at == std::string::npos ? 0 : std::atoi(printed.c_str() + at + label.size() + 17);
  }

  // What stack.pids lists now, each with the moment it started.
  std::vector<ListedProgram> listed_with_start_times() const {
    std::vector<ListedProgram> out;
    std::istringstream in(read_file(state() / "stack.pids"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      ListedProgram program;
      if (fields >> program.name >> program.pid >> program.since) out.push_back(program);
    }
    return out;
  }

  // The fake model (tools/oauth-peer/fake-model.mjs) on 127.0.0.1 as the
  // stack's messages provider: its address in kavro.env, before the start.
  std::unique_ptr<test::ServiceProcess> fake_model_provider() {
    auto model = std::make_unique<test::ServiceProcess>(
        "/usr/bin/node", std::vector<std::string>{(test::source_dir() / "tools/oauth-peer/fake-model.mjs").string()},
        node_walk_environment(), dir.path().string());
    if (!model->wait_for("\"port\"", std::chrono::seconds(60))) {
      ADD_FAILURE() << model->output();
      return model;
    }
    const auto port = njson::parse(model->output().substr(0, model->output().find('\n')))["port"].get<int>();
    stdfs::create_directories(state());
    std::ofstream(state() / "kavro.env") << "KAVRO_AI_ANTHROPIC_BASE=http://127.0.0.1:" << port << "\n";
    return model;
  }

  // Stops the database front with `signal` and takes the lock of its storage
  // before the script's restart can open it, so the front stays away until
  // the lock is let go (closed). The lock's descriptor, or -1 when it was
  // never free.
  int stop_database_holding_its_storage(int signal) {
    const auto lock_path = state() / "db" / "LOCK";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0) {
      ADD_FAILURE() << lock_path << ": " << std::strerror(errno);
      return -1;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto programs = listed_programs();
      if (programs.contains("database")) signal_program(programs.at("database"), signal);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < until) {
        // rocksdb's lock is a POSIX lock on its LOCK file.
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(lock, F_SETLK, &whole) == 0) return lock;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    ::close(lock);
    return -1;
  }

  // Stops the database front with `signal` and keeps it away for `away`
  // from the stop, holding its storage, then waits until it takes
  // connections again. False when its storage lock was never free or it
  // never came back.
  bool keep_database_away(int signal, std::chrono::seconds away) {
    const auto stopped_at = std::chrono::steady_clock::now();
    const int lock = stop_database_holding_its_storage(signal);
    if (lock < 0) return false;
    std::this_thread::sleep_until(stopped_at + away);
    ::close(lock);
    return database_back();
  }

  // Waits until the database front takes connections again.
  bool database_back() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!place::testing::port_accepts(db_port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return place::testing::port_accepts(db_port);
  }

  // Hangs the database front (stopped, not ended) for a minute, and longer
  // until `walk` has said `seen` (at most five minutes): on a loaded machine
  // a walk took past the minute to look at what the hang shows. "frozen" and
  // "thawed" go into `signals` as it starts and ends. Whether the walk said it.
  bool hang_database_for_a_minute(const stdfs::path& signals, test::ServiceProcess& walk, const std::string& seen) {
    const auto frozen = listed_programs().at("database");
    const auto frozen_at = std::chrono::steady_clock::now();
    if (!signal_program(frozen, SIGSTOP)) return false;
    std::ofstream(signals / "frozen").put('\n');
    const bool said = walk.wait_for(seen, std::chrono::seconds(300));
    std::this_thread::sleep_until(frozen_at + std::chrono::seconds(60));
    signal_program(frozen, SIGCONT);
    std::ofstream(signals / "thawed").put('\n');
    return said;
  }

  // The programs stack.pids lists now, by name.
  std::map<std::string, ListedProgram> listed_programs() const {
    std::map<std::string, ListedProgram> out;
    for (auto& program : listed_with_start_times()) out[program.name] = program;
    return out;
  }

  // The state folder's default name, so `kavro` run in `dir` finds it as it
  // finds the checkout's.
  stdfs::path state() const { return state_folder; }
  stdfs::path module_root() const { return state() / "root"; }
  // Where the Chromium walks leave their screenshots: the build folder.
  static stdfs::path screenshots() { return stdfs::path(KAVRO_STACK_BUILD_DIR) / "web-app-screenshots"; }
  // Each page's screenshot is there, wide and at a phone's width.
  static void expect_screenshots(std::initializer_list<const char*> pages) {
    for (const char* page : pages) {
      for (const char* size : {"wide", "phone"}) {
        EXPECT_TRUE(stdfs::is_regular_file(screenshots() / (std::string(page) + "-" + size + ".png")))
            << page << " " << size;
      }
    }
  }
  // The first administrator's password, as the script wrote it for her.
  std::string admin_password() const {
    auto password = read_file(state() / "admin-password");
    if (!password.empty() && password.back() == '\n') password.pop_back();
    return password;
  }
  std::string mcp_url() const { return "http://127.0.0.1:" + std::to_string(mcp_port) + "/mcp"; }
  std::string web_url() const { return "http://127.0.0.1:" + std::to_string(web_port) + "/"; }

  // Starts the script and waits until it says the stack is up.
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env{
        {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"KAVRO_LOCAL_PREBUILT", KAVRO_STACK_BUILD_DIR},
        {"KAVRO_LOCAL_STATE", state().string()},
        {"SURREAL_BIND", "127.0.0.1:" + std::to_string(db_port)},
        {"MCP_BIND", "127.0.0.1:" + std::to_string(mcp_port)},
        {"KAVRO_WEB_BIND", "127.0.0.1:" + std::to_string(web_port)},
        {"KAVRO_WEB_APP_TOOLCHAIN_ROOT", toolchain.string()},
        // A port the script chooses is one no test has reserved, and stays
        // reserved while the stack runs.
        {"KAVRO_PORT_RESERVATIONS", test::port_reservations().string()},
    };
    for (const char* name : {"HOME", "NODE_OPTIONS", "TMPDIR"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    for (const auto& [name, value] : extra_env) env[name] = value;
    return env;
  }

  void start() {
    script = std::make_unique<test::ServiceProcess>((test::source_dir() / "scripts/run-local.sh").string(),
                                                    std::vector<std::string>{}, environment(), dir.path().string());
    running = true;
    // A first run places the module and builds its web app; with a whole
    // suite starting beside it on a busy machine that has taken past three
    // minutes.
    ASSERT_TRUE(script->wait_for(kReady, std::chrono::seconds(600))) << script->output() << logs();
  }

  // The script on a small disk of the test's own (test::small_disk), its
  // state folder there, until it says the stack runs.
  void start_on(const test::SmallDisk& disk) {
    state_folder = disk.outside / "state";
    extra_env["KAVRO_LOCAL_STATE"] = (disk.inside / "state").string();
    std::vector<std::string> args(disk.enter.begin() + 1, disk.enter.end());
    args.push_back("--wd=" + test::source_dir().string());
    args.push_back((test::source_dir() / "scripts/run-local.sh").string());
    script = std::make_unique<test::ServiceProcess>(disk.enter.front(), args, environment(), dir.path().string());
    running = true;
    ASSERT_TRUE(script->wait_for(kReady, std::chrono::seconds(600))) << script->output() << logs();
  }

  // Ctrl-C: the script stops every program it started and exits 0.
  void stop() {
    const auto pids = read_file(state() / "stack.pids");
    const auto programs = listed_with_start_times();
    script->signal(SIGINT);
    running = false;
    EXPECT_EQ(script->wait_exit(std::chrono::seconds(180)), 0) << script->output() << logs();
    EXPECT_NE(script->output().find("run-local: stopped"), std::string::npos) << script->output();
    for (const auto& program : programs) EXPECT_EQ(still_running(program), "");
    EXPECT_EQ(programs.size(), 4U) << pids;
    EXPECT_FALSE(stdfs::exists(state() / "stack.pids"));
    // The ports are free again.
    for (int port : {db_port, mcp_port, web_port}) EXPECT_FALSE(place::testing::port_accepts(port)) << port;
  }

  // The pack's git server: git http-backend over HTTPS under a name of this
  // machine that resolves to loopback, serving desk.git (a pack with a
  // page), its certificate trusted by the stack's git through the host CA
  // variable.
  std::unique_ptr<module_git::testing::GitHttpServer> pack_server() {
    const auto pack_host = loopback_host_name();
    EXPECT_FALSE(pack_host.empty()) << "this machine's host name does not resolve to loopback addresses only, so no "
                                       "pack repository on this machine can be named";
    if (pack_host.empty()) {
      ADD_FAILURE();
      return nullptr;
    }
    const auto certs = dir.path() / "pack-certs";
    stdfs::create_directories(certs);
    module_git::testing::make_test_certificate(certs, {pack_host});
    const auto pack_root = dir.path() / "pack-srv";
    make_pack_with_a_page(pack_root, dir.path());
    extra_env["GIT_SSL_CAINFO"] = (certs / "cert.pem").string();
    return std::make_unique<module_git::testing::GitHttpServer>(
        pack_root, std::vector<module_git::testing::GitHttpServer::Account>{},
        module_git::testing::GitHttpServer::Tls{certs / "cert.pem", certs / "key.pem", pack_host});
  }

  std::string logs() const {
    std::string out;
    for (const char* name : {"db.log", "place.log", "apply.log", "dedidiv.log", "mcp.log", "web.log"}) {
      out += "\n--- " + std::string(name) + "\n" + read_file(state() / "log" / name);
    }
    return out;
  }

  // The official SDK client signs in over OAuth and makes these tool calls
  // ({name, arguments} each); the answers in order, or {failure}.
  njson call_tools(const std::string& password, const njson& calls) {
    return test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs", {mcp_url(), kAdmin, password, calls.dump()});
  }

  // notes/<name>.md is the one projected row under notes/, and the
  // administrator, signed in with `password`, reads `text` in it through
  // use_tool.
  void expect_projected_note(const std::string& password, const std::string& name, const std::string& text) {
    EXPECT_EQ(await_rows("SELECT dir, name FROM repo_node WHERE dir = 'notes/';"),
              njson::array({njson{{"dir", "notes/"}, {"name", name}}}))
        << logs();
    // The tool that reads it is a file of the module too, which the same
    // pass over a new database may project after the note.
    EXPECT_FALSE(
        await_rows("SELECT name FROM repo_node WHERE dir = 'system/tools/' AND name = 'read_file_section';").empty())
        << logs();
    const auto read = call_tools(
        password,
        njson::array({njson{{"name", "use_tool"},
                            {"arguments",
                             {{"tool", "read_file_section"},
                              {"module", "root"},
                              {"args", {{"path", "notes/" + name + ".md"}, {"start", 0}, {"count", 20}}}}}}}));
    ASSERT_FALSE(read.contains("failure")) << read.dump() << logs();
    EXPECT_NE(text_of(read["answers"][0][0]).find(text), std::string::npos) << read.dump();
  }

  static std::string text_of(const njson& answer) {
    return answer.contains("content") ? answer["content"][0]["text"].get<std::string>() : answer.dump();
  }

  // The rows of `sql` once it has any, within 120 s (the watcher's pass
  // after a file event; a loaded machine is slow); the last answer when none
  // came.
  njson await_rows(const std::string& sql, const std::string& ns = "root") {
    njson rows;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      rows = root_sql(sql, ns)[0]["result"];
      if (!rows.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return rows;
  }

  // Whether `sql` answers no rows within 120 s.
  bool await_no_rows(const std::string& sql) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (root_sql(sql)[0]["result"].empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // `kavro` as the README writes it: run in the folder that holds the
  // stack's state folder, with no setting of its own.
  proc::Output kavro_as_written(const std::vector<std::string>& args, const std::string& input = "") const {
    proc::Command c;
    c.program = std::string(KAVRO_STACK_BUILD_DIR) + "/cli/kavro";
    c.args = args;
    c.env = proc::base_environment();
    proc::inherit(c.env, {"HOME"});
    c.cwd = dir.path();
    c.stdin_data = input;
    c.timeout = std::chrono::minutes(3);
    auto out = proc::run(c);
    EXPECT_TRUE(out.has_value());
    return out ? *out : proc::Output{};
  }

  // A script of tools/mcp-peer run as the README runs it, its exit status
  // and output kept.
  static proc::Output mcp_peer_script(const std::string& script, std::vector<std::string> args) {
    proc::Command c;
    c.program = "node";
    c.args = {(test::source_dir() / "tools/mcp-peer" / script).string()};
    for (auto& a : args) c.args.push_back(std::move(a));
    c.env = proc::base_environment();
    proc::inherit(c.env, {"HOME", "NODE_OPTIONS"});
    c.cwd = test::source_dir() / "tools/mcp-peer";
    c.timeout = std::chrono::seconds(120);
    auto out = proc::run(c);
    EXPECT_TRUE(out.has_value());
    return out ? *out : proc::Output{};
  }

  // The stack's front's answer to `sql` sent at the root's database with a
  // record user's `token`.
  test::HttpAnswer record_user_sql(const std::string& token, const std::string& sql) const {
    return test::http_call(db_port, test::HttpCall{"POST",
                                                   "/sql",
                                                   {{"Accept", "application/json"},
                                                    {"Authorization", "Bearer " + token},
                                                    {"Surreal-NS", "root"},
                                                    {"Surreal-DB", "main"}},
                                                   sql});
  }

  // The answer of the stack's front to an account's sign-in with its
  // password.
  test::HttpAnswer member_signin(const std::string& email, const std::string& password) const {
    return test::http_call(
        db_port,
        test::HttpCall{
            "POST",
            "/signin",
            {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
            njson{{"NS", "root"}, {"DB", "main"}, {"AC", "user"}, {"email", email}, {"password", password}}.dump()});
  }

  // The password `kavro user-add` printed.
  static std::string printed_password(const std::string& report) {
    const std::string marker = "(generated, not stored anywhere else): ";
    const auto at = report.find(marker);
    return at == std::string::npos ? std::string() : report.substr(at + marker.size(), 24);
  }

  // The kernel's fields and indexes that came after the earliest stacks:
  // each missing one, as "table.name".
  std::vector<std::string> missing_later_kernel_definitions() {
    std::vector<std::string> missing;
    for (const auto& [table, kind, name] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"bot", "fields", "archived_at"},
             {"channel_message", "fields", "key"},
             {"channel_message", "indexes", "channel_message_key_idx"}}) {
      const auto info = root_sql("INFO FOR TABLE " + table + ";")[0]["result"];
      if (!info.contains(kind) || !info[kind].contains(name)) missing.push_back(table + "." + name);
    }
    return missing;
  }

  // Root SQL on the stack's own front (in the root module, or the module `ns`), as its user with the stored password.
  // A root token signed in once: Basic credentials cost the front a password
  // hash on every request (some 0.1 CPU-s), ten times a second while a test
  // waits for the watcher. A restarted front or a new password signs in anew.
  njson root_sql(const std::string& sql, const std::string& ns = "root") {
    const auto pass = read_file(state() / "db-password");
    const auto call = [&] {
      return test::http_call(db_port, test::HttpCall{"POST",
                                                     "/sql",
                                                     {{"Accept", "application/json"},
                                                      {"Authorization", "Bearer " + root_token_},
                                                      {"Surreal-NS", ns},
                                                      {"Surreal-DB", "main"}},
                                                     sql});
    };
    test::HttpAnswer answer{401, {}, ""};
    if (!root_token_.empty() && root_token_pass_ == pass) answer = call();
    if (answer.status == 401) {
      const auto signin = test::http_call(
          db_port, test::HttpCall{"POST",
                                  "/signin",
                                  {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
                                  njson{{"user", "root"}, {"pass", pass}}.dump()});
      EXPECT_EQ(signin.status, 200) << signin.body;
      root_token_ = signin.status == 200 ? njson::parse(signin.body).at("token").get<std::string>() : std::string();
      root_token_pass_ = pass;
      answer = call();
    }
    EXPECT_EQ(answer.status, 200) << answer.body;
    return njson::parse(answer.body);
  }

  // A front of the test's own on `storage` (the stack's root user and
  // password, the module's folder for buckets) on `port`, once it accepts
  // connections.
  std::unique_ptr<test::ServiceProcess> own_front(const std::string& storage, int port) const {
    std::map<std::string, std::string> env{
        {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"SURREAL_PASS", read_file(state() / "db-password")},
        {"SURREAL_BUCKET_FOLDER_ALLOWLIST", module_root().string()}};
    if (const char* home = std::getenv("HOME")) env["HOME"] = home;
    auto front = std::make_unique<test::ServiceProcess>(
        (test::source_dir() / "tools/surreal/surreal").string(),
        std::vector<std::string>{"start", "--bind", "127.0.0.1:" + std::to_string(port), "--user", "root", storage},
        env, dir.path().string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!place::testing::port_accepts(port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return front;
  }

  // What the storage in `folder` holds (storage_contents), read through a
  // front of the test's own.
  njson contents_of(const std::string& storage) const {
    const int port = test::free_port();
    auto front = own_front(storage, port);
    auto contents = storage_contents(port, read_file(state() / "db-password"));
    front->signal(SIGTERM);
    (void)front->wait_exit();
    return contents;
  }

  // The state folder the stack's earlier script left (it provisioned the
  // root itself, without a placement): its secrets, a database with the
  // kernel schema applied file by file, `module:root`, the watcher's
  // service row, the administrator and a member, and a module root with
  // the template's declaration and tool files, the homes the accounts got
  // and a note, but no placement folder.
  void lay_down_earlier_state(const std::string& admin_password) {
    stdfs::create_directories(module_root() / "notes");
    ::chmod(state().c_str(), 0700);
    const auto secret = [&](const char* name, const std::string& text) {
      std::ofstream(state() / name) << text;
      ::chmod((state() / name).c_str(), 0600);
    };
    secret("db-password", "earlierDbPassword0123456");
    secret("mcp-client-secret", "earlierClientSecret0123456789012345678901234567");
    secret("admin-password", admin_password + "\n");
    std::ofstream(state() / "admin-email") << kAdmin << "\n";
    const auto tmpl = test::source_dir() / "module-template";
    stdfs::create_directories(module_root() / "system" / "tools");
    stdfs::copy_file(tmpl / "system" / "declaration.json", module_root() / "system" / "declaration.json");
    for (const auto& entry : stdfs::directory_iterator(tmpl / "system" / "tools")) {
      if (entry.path().extension() == ".md")
        stdfs::copy_file(entry.path(), module_root() / "system" / "tools" / entry.path().filename());
    }
    std::ofstream(module_root() / "notes" / "earlier.md") << "# Earlier\n\nkept across the upgrade\n";

    auto front = own_front("surrealkv://" + (state() / "db").string(), db_port);
    const auto system_sql = [&](const std::string& sql) {
      const auto pass = read_file(state() / "db-password");
      return test::http_call(db_port,
                             test::HttpCall{"POST",
                                            "/sql",
                                            {{"Accept", "application/json"},
                                             {"Authorization", "Basic " + codec::base64_encode("root:" + pass)}},
                                            sql});
    };
    ASSERT_EQ(system_sql("DEFINE NAMESPACE IF NOT EXISTS root; USE NS root; DEFINE DATABASE IF NOT EXISTS main STRICT;")
                  .status,
              200);
    const auto applied_ok = [](const njson& answer) {
      for (const auto& statement : answer) {
        if (statement["status"] != "OK" &&
            statement["result"].get<std::string>().find("already exists") == std::string::npos) {
          return false;
        }
      }
      return true;
    };
    auto files = kernel::read_kernel_source(tmpl / "system" / "database" / "schema", module_root().string());
    ASSERT_TRUE(files.has_value());
    for (const auto& file : *files) ASSERT_TRUE(applied_ok(root_sql(file.text))) << file.path;
    ASSERT_TRUE(applied_ok(root_sql(std::string(kernel::KERNEL_REGISTRY_TEXTS[2]))));
    // That script's bucket lower-cased its keys: the homes below are readme.md.
    ASSERT_TRUE(
        applied_ok(root_sql("DEFINE BUCKET OVERWRITE repo BACKEND " + njson("file:" + module_root().string()).dump() +
                            " PERMISSIONS NONE COMMENT 'the earlier script';")));
    // That script's kernel came before the bots' archive time and the
    // messages' delivery key.
    const auto earlier_kernel = root_sql(
        "REMOVE INDEX channel_message_key_idx ON channel_message; REMOVE FIELD key ON channel_message; "
        "REMOVE FIELD archived_at ON bot;");
    for (const auto& statement : earlier_kernel) ASSERT_EQ(statement["status"], "OK") << earlier_kernel.dump();
    const auto rows = root_sql(R"(
CREATE module:root SET name = 'Root', key = 'root' RETURN NONE;
CREATE module_service:dedidiv SET module_id = 'root', module_incarnation = module:root.incarnation, stage = 'main',
  service = 'DEDIDIV', enabled = true, is_admin = true RETURN NONE;
CREATE user:admin SET name = 'Admin', email = 'admin@kavro.localhost', password_hash = crypto::argon2::generate(')" +
                               admin_password + R"('), is_admin = true, enabled = true, must_reset_password = false,
  home_module = module:root, root_subject = 'user:admin', module_incarnation = module:root.incarnation RETURN NONE;
CREATE user:earlier SET name = 'Earlier', email = 'earlier@kavro.localhost', password_hash = crypto::argon2::generate('x'),
  is_admin = false, enabled = true, must_reset_password = false, home_module = module:root,
  root_subject = 'user:earlier', module_incarnation = module:root.incarnation RETURN NONE;
CREATE bot:helper SET name = 'Helper', key = 'helper', db_user = user:earlier, created_by = user:earlier,
  archived = true RETURN NONE;)");
    for (const auto& statement : rows) ASSERT_EQ(statement["status"], "OK") << rows.dump();
    front->signal(SIGTERM);
    EXPECT_EQ(front->wait_exit(), 0) << front->output();
    ASSERT_TRUE(stdfs::is_regular_file(module_root() / "users" / "admin" / "readme.md"));
    ASSERT_TRUE(stdfs::is_regular_file(module_root() / "users" / "earlier" / "cortex" / "readme.md"));
    ASSERT_FALSE(stdfs::exists(module_root() / ".kavro-placement"));
  }

  test::TempDir dir;
  stdfs::path state_folder = dir.path() / ".kavro-local";
  int db_port = test::free_port();
  int mcp_port = test::free_port();
  int web_port = test::free_port();
  stdfs::path toolchain = prepublished_toolchain(dir.path());
  // More of the environment the script runs in, for one test.
  std::map<std::string, std::string> extra_env;
  std::string root_token_;
  std::string root_token_pass_;
  std::unique_ptr<test::ServiceProcess> script;
  bool running = false;
  // The process that holds a disk of the test's own (SmallDisk), kept until
  // the stack on it has stopped.
  std::unique_ptr<test::ServiceProcess> disk_holder;
};

TEST_F(RunLocal, RunsTheServiceForAStockClientStopsOnCtrlCAndKeepsItsData) {
  // A first run that stops on a busy port after it made the secrets: the run
  // that then places the root still shows the password (checked below).
  {
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(mcp_port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(held, 1), 0);
    test::ServiceProcess busy((test::source_dir() / "scripts/run-local.sh").string(), std::vector<std::string>{},
                              environment(), dir.path().string());
    EXPECT_EQ(busy.wait_exit(std::chrono::seconds(120)), 1) << busy.output();
    ::close(held);
    ASSERT_TRUE(stdfs::is_regular_file(state() / "admin-password"));
    ASSERT_FALSE(stdfs::exists(state() / "log" / "place.log")) << busy.output();
  }
  start();
  const auto first = script->output();
  EXPECT_NE(first.find("placed root instance; seeded admin " + std::string(kAdmin)), std::string::npos) << first;
  EXPECT_NE(first.find("web app:        " + web_url()), std::string::npos) << first;
  EXPECT_NE(first.find("MCP endpoint:   " + mcp_url()), std::string::npos) << first;
  // The engine source is HEAD's export, stamped with its commit.
  const auto stamp = njson::parse(read_file(state() / "engine-source" / ".kavro-source.json"));
  EXPECT_EQ(stamp["schema"], 1);
  EXPECT_EQ(stamp["commit"].get<std::string>().size(), 40u);

  // The administrator's password: generated, kept for the owner only, shown once.
  const auto password_file = state() / "admin-password";
  struct stat st {};
  ASSERT_EQ(::stat(password_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto password = read_file(password_file);
  ASSERT_FALSE(password.empty());
  if (password.back() == '\n') password.pop_back();
  EXPECT_GE(password.size(), 20u);
  EXPECT_EQ(count_of(first, password), 1u);
  for (const char* secret : {"db-password", "mcp-client-secret"}) {
    ASSERT_EQ(::stat((state() / secret).c_str(), &st), 0) << secret;
    EXPECT_EQ(st.st_mode & 0777, 0600) << secret;
    EXPECT_EQ(count_of(first + logs(), read_file(state() / secret)), 0u) << secret;
  }

  // The stage database is strict: not even root defines a table by writing.
  const auto refused = root_sql("CREATE stack_probe:1;");
  EXPECT_EQ(refused[0]["status"], "ERR") << refused.dump();
  // ... and provisioning named no other namespace or database on the way.
  const auto namespaces = root_sql("INFO FOR ROOT;")[0]["result"]["namespaces"];
  EXPECT_TRUE(namespaces.contains("root")) << namespaces.dump();
  EXPECT_FALSE(namespaces.contains("")) << namespaces.dump();
  const auto databases = root_sql("INFO FOR NS;")[0]["result"]["databases"];
  EXPECT_EQ(databases.size(), 1u) << databases.dump();

  // A file written into the root module's folder on disk: the watcher
  // projects it into repo_node, and a stock client reads it through use_tool.
  stdfs::create_directories(module_root() / "notes");
  std::ofstream(module_root() / "notes" / "hello.md") << "# Hello\n\nwritten on disk\n";
  const auto projected = await_rows("SELECT dir, name, file_type FROM repo_node WHERE dir = 'notes/';");
  EXPECT_EQ(projected, njson::parse(R"([{"dir":"notes/","file_type":"md","name":"hello"}])")) << logs();
  const auto report = call_tools(
      password, njson::array({njson{{"name", "use_tool"},
                                    {"arguments",
                                     {{"tool", "read_file_section"},
                                      {"module", "root"},
                                      {"args", {{"path", "notes/hello.md"}, {"start", 0}, {"count", 20}}}}}}}));
  ASSERT_FALSE(report.contains("failure")) << report.dump() << logs();
  std::vector<std::string> tools;
  for (const auto& t : report["tools"]) tools.push_back(t["name"]);
  EXPECT_EQ(tools, (std::vector<std::string>{"find_tools", "query", "use_tool"}));
  const auto& read = report["answers"][0][0];
  EXPECT_EQ(read["isError"], false) << read.dump() << logs();
  EXPECT_NE(text_of(read).find("written on disk"), std::string::npos) << read.dump();

  // The web app server gives the root's script, naming the service as its
  // MCP server and issuer, and a browser signs in through the app.
  const auto script_answer = test::http_call(web_port, test::HttpCall{"GET", "/config.js", {}, ""});
  EXPECT_EQ(script_answer.status, 200);
  EXPECT_NE(script_answer.body.find("  moduleTarget: \"root\",\n"), std::string::npos) << script_answer.body;
  const std::string service = "http://127.0.0.1:" + std::to_string(mcp_port);
  EXPECT_NE(script_answer.body.find("  mcpOAuthIssuer: \"" + service + "\",\n"), std::string::npos)
      << script_answer.body;
  const auto browser = test::run_node_peer("oauth-peer", "app-sign-in.mjs", {web_url(), kAdmin, password});
  ASSERT_FALSE(browser.contains("failure")) << browser.dump() << logs();
  EXPECT_EQ(browser["heading"], "Module root") << browser.dump();
  EXPECT_EQ(browser["before"], "Not signed in.");
  EXPECT_EQ(browser["sign_in_page"], service + "/authorize");
  EXPECT_EQ(browser["after"], std::string("Signed in as ") + kAdmin + " (administrator)") << browser.dump();

  // The root publishes read_file_section by its declaration file, which the
  // first run wrote: once the file's deletion is projected, use_tool no
  // longer runs the tool.
  EXPECT_TRUE(stdfs::is_regular_file(module_root() / "system/declaration.json"));
  stdfs::remove(module_root() / "system/tools/read_file_section.md");
  EXPECT_TRUE(await_no_rows("SELECT id FROM repo_node WHERE dir = 'system/tools/' AND name = 'read_file_section';"))
      << logs();
  const auto undeclared = call_tools(
      password, njson::array({njson{
                    {"name", "use_tool"},
                    {"arguments",
                     {{"tool", "read_file_section"}, {"module", "root"}, {"args", {{"path", "notes/hello.md"}}}}}}}));
  ASSERT_FALSE(undeclared.contains("failure")) << undeclared.dump() << logs();
  EXPECT_EQ(undeclared["answers"][0][0]["isError"], true) << undeclared.dump();
  EXPECT_EQ(text_of(undeclared["answers"][0][0]),
            "use_tool: tool_unavailable: no callable tool file with that name in this admitted module; use "
            "find_tools for the current tools");

  // A database that lacks a kernel field its module files define (a stack
  // made before the field was added) gets it on the next run.
  ASSERT_EQ(root_sql("REMOVE FIELD archived_at ON bot;")[0]["status"], "OK");
  EXPECT_EQ(missing_later_kernel_definitions(), std::vector<std::string>{"bot.archived_at"});

  stop();

  // A second run finds its data: nothing placed again, no password shown,
  // the same administrator signs in.
  start();
  const auto second = script->output();
  EXPECT_EQ(missing_later_kernel_definitions(), std::vector<std::string>{}) << second << logs();
  EXPECT_NE(second.find("root instance already placed; app operands ensured"), std::string::npos) << second;
  EXPECT_EQ(count_of(second, password), 0u);
  EXPECT_EQ(read_file(password_file), password + "\n");
  const auto again = call_tools(
      password, njson::array({njson{{"name", "query"},
                                    {"arguments", {{"module", "root"}, {"sql", "RETURN module:root.name;"}}}}}));
  ASSERT_FALSE(again.contains("failure")) << again.dump() << logs();
  EXPECT_EQ(njson::parse(text_of(again["answers"][0][0]), nullptr, false), njson::array({"root"})) << again.dump();

  // The service makes a child module from what the placement published,
  // and the web app server serves the child's app.
  const auto created = call_tools(
      password,
      njson::array(
          {njson{{"name", "use_tool"},
                 {"arguments", {{"tool", "create_module"}, {"module", "root"}, {"args", {{"child", "Guestbook"}}}}}}}));
  ASSERT_FALSE(created.contains("failure")) << created.dump() << logs();
  EXPECT_EQ(created["answers"][0][0]["isError"], false) << created.dump() << logs();
  const auto child = njson::parse(text_of(created["answers"][0][0]), nullptr, false);
  EXPECT_EQ(child.value("key", ""), "guestbook") << created.dump();
  // The child's address on the root's origin sends the browser to the
  // child's own origin, where its app is served.
  const std::string child_host = "guestbook.localhost:" + std::to_string(web_port);
  const auto moved = test::http_call(web_port, test::HttpCall{"GET", "/modules/guestbook/", {}, ""});
  EXPECT_EQ(moved.status, 302) << moved.body;
  EXPECT_EQ(moved.headers.count("location") ? moved.headers.at("location") : "",
            "http://" + child_host + "/modules/guestbook/");
  const auto child_page =
      test::http_call(web_port, test::HttpCall{"GET", "/modules/guestbook/", {{"host", child_host}}, ""});
  EXPECT_EQ(child_page.status, 200) << child_page.body;
  const auto child_script =
      test::http_call(web_port, test::HttpCall{"GET", "/modules/guestbook/config.js", {{"host", child_host}}, ""});
  EXPECT_NE(child_script.body.find("  moduleTarget: \"" + child.value("child", "?") + "\",\n"), std::string::npos)
      << child_script.body;
  stop();
}

// The README's operator road, as written, against a running stack: kavro
// finds the stack's settings in its state folder, so user-add (a member and
// an administrator, each then calling tools through the SDK), apply and
// shell need no variable; a second stack on the same ports is refused
// before it starts anything; a hosted git token from the documented road
// clones the root's repository; and every shell example of the README and
// of docs/operating runs as written.
// A log filter that keeps none of the service's lines at info, set in the
// script's environment, and then in kavro.env alone: the stack starts either
// way (the service's readiness is its answer, never a line of its log), and
// the filter the file sets is each program's from its first line.
TEST_F(RunLocal, ALogFilterNeverKeepsTheStackFromStartingAndKavroEnvSetsItForThePrograms) {
  const std::string filter = "kavro_dedidiv=debug,warn";
  const auto log_of = [this](const char* name) { return read_file(state() / "log" / name); };
  // The watcher's first pass reconciles the root, said at debug.
  const auto await_reconciled = [&log_of] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < deadline) {
      if (log_of("dedidiv.log").find("MODULE_REPO_RECONCILED module=") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  extra_env["KAVRO_LOG"] = filter;
  start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(log_of("mcp.log").find("KAVRO MCP OAuth SSE server started"), std::string::npos) << logs();
  EXPECT_TRUE(await_reconciled()) << logs();
  stop();

  extra_env.erase("KAVRO_LOG");
  std::ofstream(state() / "kavro.env") << "KAVRO_LOG=" << filter << "\n";
  start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(log_of("mcp.log").find("KAVRO MCP OAuth SSE server started"), std::string::npos) << logs();
  EXPECT_TRUE(await_reconciled()) << logs();
  stop();
}

TEST_F(RunLocal, TheOperatorExamplesOfTheReadmeWorkAsWritten) {
  start();
  const auto password = admin_password();

  // The settings file names the password by its file, never itself.
  const auto settings = read_file(state() / "stack.env");
  EXPECT_NE(settings.find("SURREAL_PASS_FILE=" + (state() / "db-password").string() + "\n"), std::string::npos)
      << settings;
  EXPECT_EQ(settings.find(read_file(state() / "db-password")), std::string::npos);

  struct Account {
    const char* email;
    bool admin;
    njson call;  // a tool call the account may make
    const char* answer;
  };
  const std::vector<Account> accounts{
      {"member@kavro.localhost", false,
       njson{{"name", "query"}, {"arguments", {{"module", "root"}, {"sql", "RETURN 1;"}}}}, "[1]"},
      {"second-admin@kavro.localhost", true,
       njson{{"name", "query"}, {"arguments", {{"module", "root"}, {"sql", "RETURN module:root.name;"}}}},
       "[\"root\"]"},
  };
  for (const auto& a : accounts) {
    SCOPED_TRACE(a.email);
    std::vector<std::string> args{"user-add", "--email", a.email};
    if (a.admin) args.emplace_back("--admin");
    const auto added = kavro_as_written(args);
    ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
    EXPECT_NE(added.out.find(std::string("is_admin: ") + (a.admin ? "true" : "false")), std::string::npos);
    const auto member_password = printed_password(added.out);
    const auto report = test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs",
                                            {mcp_url(), a.email, member_password, njson::array({a.call}).dump()});
    ASSERT_FALSE(report.contains("failure")) << report.dump() << logs();
    const auto& answer = report["answers"][0][0];
    EXPECT_EQ(answer.value("isError", true), false) << answer.dump() << logs();
    EXPECT_EQ(njson::parse(text_of(answer), nullptr, false), njson::parse(a.answer)) << answer.dump();
  }
  const auto again = kavro_as_written({"user-add", "--email", "Member@kavro.localhost"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("an account with the address member@kavro.localhost exists already"), std::string::npos)
      << again.err;

  // A wrong password: the peer says so and exits non-zero at once.
  {
    const auto refused = mcp_peer_script("sdk-tool-calls.mjs", {mcp_url(), kAdmin, "notThePasswordQx", "[]"});
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("Invalid email or password"), std::string::npos) << refused.out;
  }
  // The README's example client says why it failed in one line, exit 1,
  // and prints nothing else: a wrong password, a note that is not there.
  {
    const auto wrong = mcp_peer_script("example.mjs", {mcp_url(), kAdmin, "notThePasswordQx"});
    EXPECT_EQ(wrong.exit_code, 1) << wrong.out << wrong.err;
    EXPECT_EQ(wrong.err, "example: sign-in answered 401: Invalid email or password\n") << wrong.err;
    EXPECT_EQ(wrong.out, "") << wrong.out;
    const auto missing = mcp_peer_script("example.mjs", {mcp_url(), kAdmin, password, "notes/not-written.md"});
    EXPECT_EQ(missing.exit_code, 1) << missing.out << missing.err;
    EXPECT_EQ(missing.err, "example: read_file_section: not_found\n") << missing.err;
    EXPECT_EQ(missing.out, "") << missing.out;
  }
  // use_tool's listed schema names what every call needs.
  {
    const auto listed = call_tools(password, njson::array());
    ASSERT_FALSE(listed.contains("failure")) << listed.dump();
    for (const auto& tool : listed["tools"]) {
      if (tool["name"] != "use_tool") continue;
      EXPECT_EQ(tool["inputSchema"]["required"], njson::array({"tool", "module"})) << tool.dump();
    }
  }
  // /api/app answers a caller without a token with the status alone, as
  // the service's page says; the browser's config.js names a database
  // address that answers (the front's RPC socket).
  {
    const auto bare = test::http_call(mcp_port, test::HttpCall{"GET", "/api/app/root/info", {}, ""});
    EXPECT_EQ(bare.status, 401);
    EXPECT_EQ(bare.body, "");
    const auto config = test::http_call(web_port, test::HttpCall{"GET", "/config.js", {}, ""}).body;
    const std::string key = "  surrealUrl: \"ws://127.0.0.1:";
    const auto at = config.find(key);
    ASSERT_NE(at, std::string::npos) << config;
    const auto port = std::atoi(config.c_str() + at + key.size());
    EXPECT_EQ(port, db_port) << config;
    EXPECT_NE(config.find(key + std::to_string(db_port) + "/rpc\",\n"), std::string::npos) << config;
    const auto upgraded = test::http_call(port, test::HttpCall{"GET",
                                                               "/rpc",
                                                               {{"Connection", "Upgrade"},
                                                                {"Upgrade", "websocket"},
                                                                {"Sec-WebSocket-Version", "13"},
                                                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                                {"Sec-WebSocket-Protocol", "cbor"}},
                                                               ""});
    EXPECT_EQ(upgraded.status, 101) << upgraded.body;
  }

  const auto applied = kavro_as_written({"apply"});
  EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
  // The kernel files the stack was placed with are the release's, so apply
  // has nothing to tell the operator about them.
  EXPECT_EQ(applied.out.find("unpacked_notice"), std::string::npos) << applied.out;
  const auto shell = kavro_as_written({"shell"}, "RETURN 1;\nexit\nRETURN 'notReachedAfterExitQx';\n");
  EXPECT_EQ(shell.exit_code, 0) << shell.out << shell.err;
  EXPECT_EQ(shell.out, "1\n") << shell.err;

  // A second stack on the same ports, with a state folder of its own, is
  // refused before it starts anything, naming each busy port's setting.
  {
    auto env = environment();
    const auto other = dir.path() / "other-state";
    env["KAVRO_LOCAL_STATE"] = other.string();
    test::ServiceProcess second((test::source_dir() / "scripts/run-local.sh").string(), std::vector<std::string>{}, env,
                                dir.path().string());
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(120)), 1) << second.output();
    for (const auto& [name, port] : std::vector<std::pair<std::string, int>>{
             {"SURREAL_BIND", db_port}, {"MCP_BIND", mcp_port}, {"KAVRO_WEB_BIND", web_port}}) {
      EXPECT_NE(second.output().find(name + "=127.0.0.1:" + std::to_string(port) + ": the port is in use"),
                std::string::npos)
          << second.output();
    }
    EXPECT_EQ(second.output().find("database front on"), std::string::npos) << second.output();
    EXPECT_FALSE(stdfs::exists(other / "db"));
    EXPECT_FALSE(stdfs::exists(other / "log" / "db.log"));
  }
  // The first stack still answers.
  EXPECT_EQ(root_sql("RETURN 1;")[0]["result"], 1);

  // Hosted git: the administrator's bearer from the sign-in road mints a
  // token, and git clones the root's repository with it as the password.
  {
    const auto bearer = mcp_peer_script("sdk-access-token.mjs", {mcp_url(), kAdmin, password});
    ASSERT_EQ(bearer.exit_code, 0) << bearer.err;
    const auto access = bearer.out.substr(0, bearer.out.find('\n'));
    const auto minted = test::http_call(
        mcp_port, test::HttpCall{"POST",
                                 "/api/git/tokens",
                                 {{"Authorization", "Bearer " + access}, {"Content-Type", "application/json"}},
                                 R"({"name":"laptop"})"});
    ASSERT_EQ(minted.status, 200) << minted.body << logs();
    const auto secret = njson::parse(minted.body)["secret"].get<std::string>();
    proc::Command clone;
    clone.program = "git";
    clone.args = {"clone", "-q", "http://git:" + secret + "@127.0.0.1:" + std::to_string(mcp_port) + "/git/root.git",
                  (dir.path() / "token-road-clone").string()};
    clone.env = proc::base_environment();
    proc::set_env(clone.env, "HOME", dir.path().string());
    proc::set_env(clone.env, "GIT_CONFIG_NOSYSTEM", "1");
    proc::set_env(clone.env, "GIT_TERMINAL_PROMPT", "0");
    clone.timeout = std::chrono::seconds(120);
    const auto cloned = proc::run(clone);
    ASSERT_TRUE(cloned.has_value());
    EXPECT_EQ(cloned->exit_code, 0) << cloned->err << logs();
    EXPECT_TRUE(stdfs::is_regular_file(dir.path() / "token-road-clone" / "system" / "declaration.json"));
    // A push with the same token is told the repository is read-only.
    proc::Command push = clone;
    push.args = {"-C",
                 (dir.path() / "token-road-clone").string(),
                 "-c",
                 "user.name=T",
                 "-c",
                 "user.email=t@example.org",
                 "commit",
                 "-q",
                 "--allow-empty",
                 "-m",
                 "pushed"};
    ASSERT_EQ(proc::run(push)->exit_code, 0);
    push.args = {"-C", (dir.path() / "token-road-clone").string(), "push", "-q", "origin", "HEAD:main"};
    const auto pushed = proc::run(push);
    ASSERT_TRUE(pushed.has_value());
    EXPECT_NE(pushed->exit_code, 0);
    EXPECT_NE(pushed->err.find("remote: this repository is read-only: hosted git serves clone and fetch, and takes "
                               "no push\n"),
              std::string::npos)
        << pushed->err;
  }

  // Every shell example of the README and the operating pages, as written,
  // run where the README runs them: a checkout after scripts/run-local.sh,
  // with its .kavro-local, build-local/ and tools/. Only the addresses are
  // this stack's. So a changed example is tested, and one that no longer
  // works fails here with its file and line.
  {
    std::vector<ShellExample> needing;
    const auto examples = documented_shell_examples(needing);
    const auto from = [](const std::vector<ShellExample>& list, const std::string& prefix) {
      return std::any_of(list.begin(), list.end(), [&](const ShellExample& e) { return e.where.starts_with(prefix); });
    };
    // The reader found the README's and the pages' examples at all.
    EXPECT_TRUE(from(examples, "README.md:")) << "no runnable shell example read from the README";
    EXPECT_TRUE(from(examples, "docs/operating/")) << "no runnable shell example read from docs/operating";
    EXPECT_TRUE(from(needing, "README.md:")) << "the README's two commands carry their # needs: line";
    // A checkout of its own in the test's folder, so what an example puts
    // beside the checkout stays in the folder too.
    const auto checkout = dir.path() / "checkout";
    stdfs::create_directory(checkout);
    stdfs::create_directory_symlink(KAVRO_STACK_BUILD_DIR, checkout / "build-local");
    stdfs::create_directory_symlink(test::source_dir() / "tools", checkout / "tools");
    stdfs::create_directory_symlink(state(), checkout / ".kavro-local");
    for (const auto& example : examples) {
      SCOPED_TRACE(example.where);
      proc::Command c;
      c.program = "/bin/bash";
      c.args = {"-euo", "pipefail", "-c", on_ports(example.script, db_port, mcp_port, web_port)};
      c.env = proc::base_environment();
      proc::inherit(c.env, {"NODE_OPTIONS"});
      proc::set_env(c.env, "HOME", dir.path().string());
      proc::set_env(c.env, "GIT_CONFIG_NOSYSTEM", "1");
      proc::set_env(c.env, "GIT_TERMINAL_PROMPT", "0");
      c.cwd = checkout;
      c.timeout = std::chrono::minutes(5);
      const auto ran = proc::run(c);
      ASSERT_TRUE(ran.has_value());
      EXPECT_EQ(ran->exit_code, 0) << example.script << "\n--- stdout\n"
                                   << ran->out << "\n--- stderr\n"
                                   << ran->err << logs();
    }
    // The README's clone example cloned the root's repository beside the
    // checkout, not into it.
    EXPECT_TRUE(stdfs::is_regular_file(dir.path() / "root-clone" / "system" / "declaration.json"));
    EXPECT_FALSE(stdfs::exists(checkout / "root-clone"));
    // ... and kept the token out of the clone's settings: its remote is the
    // plain address.
    EXPECT_NE(read_file(dir.path() / "root-clone" / ".git" / "config")
                  .find("\turl = http://127.0.0.1:" + std::to_string(mcp_port) + "/git/root.git\n"),
              std::string::npos);
  }

  // A program that ends on its own stops the others, and the script shows
  // the end of that program's log.
  const auto pids = read_file(state() / "stack.pids");
  const auto programs = listed_with_start_times();
  ListedProgram watcher;
  for (const auto& program : programs) {
    if (program.name == "kavro_dedidiv") watcher = program;
  }
  ASSERT_NE(watcher.pid, 0) << pids;
  const auto before = script->output().size();
  ASSERT_TRUE(signal_program(watcher, SIGKILL)) << pids;
  running = false;
  EXPECT_EQ(script->wait_exit(std::chrono::seconds(180)), 1) << script->output();
  const auto ending = script->output().substr(before);
  EXPECT_NE(ending.find("run-local: kavro_dedidiv ended on its own (killed by signal KILL); stopping the others. The "
                        "end of "),
            std::string::npos)
      << ending;
  std::string last_line;
  std::istringstream log(read_file(state() / "log" / "dedidiv.log"));
  for (std::string line; std::getline(log, line);) {
    if (!line.empty()) last_line = line;
  }
  EXPECT_FALSE(last_line.empty());
  EXPECT_NE(ending.find(last_line), std::string::npos) << ending;
  for (const auto& program : programs) EXPECT_EQ(still_running(program), "");
}

// An address that is no IP address and port is named with its setting
// before anything starts (no database front, no placement).
TEST_F(RunLocal, ABadListenAddressIsNamedBeforeAnythingStarts) {
  struct Case {
    const char* setting;
    const char* value;
  };
  for (const auto& c : {Case{"SURREAL_BIND", "localhost:8000"}, Case{"MCP_BIND", "127.0.0.1:99999"},
                        Case{"KAVRO_WEB_BIND", "127.0.0.1"}}) {
    SCOPED_TRACE(c.setting);
    auto env = environment();
    env[c.setting] = c.value;
    test::ServiceProcess script_run((test::source_dir() / "scripts/run-local.sh").string(), std::vector<std::string>{},
                                    env, dir.path().string());
    EXPECT_EQ(script_run.wait_exit(std::chrono::seconds(120)), 1) << script_run.output();
    EXPECT_NE(script_run.output().find(std::string("run-local: ") + c.setting + "=" + c.value +
                                       " is not an IP address and port (like 127.0.0.1:8000)"),
              std::string::npos)
        << script_run.output();
    EXPECT_FALSE(stdfs::exists(state() / "db"));
    EXPECT_FALSE(stdfs::exists(state() / "log" / "db.log"));
    EXPECT_FALSE(stdfs::exists(state() / "log" / "place.log"));
  }
}

// `kavro local` with port 0 for each address runs the stack on free ports
// and prints the ones it took. On that stack, Settings → Backups in
// Chromium sets the S3 destination and its key pair through the service,
// which keeps them as the module's files: the keys are never shown back,
// in the page or in the settings an administrator reads. Then the page
// removes each. Screenshots land in the build folder (web-app-screenshots/).
TEST_F(RunLocal, KavroLocalTakesFreePortsAndTheBackupsPageSetsTheDestination) {
  // From the checkout, as `kavro local` needs one; the state folder is named.
  script = std::make_unique<test::ServiceProcess>(
      std::string(KAVRO_STACK_BUILD_DIR) + "/cli/kavro",
      std::vector<std::string>{"local", "--surreal-port", "0", "--mcp-port", "0", "--bind", "127.0.0.1:0", "--root",
                               state().string()},
      environment(), test::source_dir().string());
  running = true;
  ASSERT_TRUE(script->wait_for(kReady, std::chrono::seconds(180))) << script->output() << logs();
  const auto printed = script->output();
  db_port = printed_port(printed, "database:       ");
  mcp_port = printed_port(printed, "MCP endpoint:   ");
  web_port = printed_port(printed, "web app:        ");
  for (const int port : {db_port, mcp_port, web_port}) {
    EXPECT_NE(port, 0) << printed;
    EXPECT_TRUE(place::testing::port_accepts(port)) << port << printed;
  }
  EXPECT_NE(read_file(state() / "stack.env").find("MCP_BIND=127.0.0.1:" + std::to_string(mcp_port) + "\n"),
            std::string::npos);

  auto password = admin_password();
  const auto shots = screenshots();
  const std::string access_key = "AKIAKVROTESTQXZW0001";
  const std::string secret_key = "kvSecretNeverShownQ7xw2mZ4pL9rT3vB";
  njson cfg{{"app", web_url()},         {"admin", kAdmin},
            {"password", password},     {"shots", shots.string()},
            {"phase", "set"},           {"bucket", "kavro-backups.test-1"},
            {"region", "eu-central-1"}, {"prefix", " /instances/local/ "},
            {"access_key", access_key}, {"secret_key", secret_key}};
  const auto set = test::run_node_peer("oauth-peer", "web-app-backups.mjs", {cfg.dump()}, std::chrono::seconds(600));
  ASSERT_FALSE(set.contains("failure")) << set.dump(2) << logs();
  EXPECT_EQ(set["refused"]["error"], "Enter a valid Amazon S3 bucket name.") << set.dump();
  EXPECT_EQ(set["destination_saved"]["notice"], "Destination saved. Add its access keys below.") << set.dump();
  const auto& destination = set["after_destination"];
  EXPECT_EQ(destination["Amazon S3 bucket"], "kavro-backups.test-1") << set.dump();
  EXPECT_EQ(destination["Region"], "eu-central-1") << set.dump();
  EXPECT_EQ(destination["Key prefix"], "instances/local") << set.dump();
  EXPECT_EQ(destination["Signs in to S3 with"], "Access keys") << set.dump();
  EXPECT_EQ(destination["Access keys stored"], "No") << set.dump();
  EXPECT_EQ(set["prefix_field"], "instances/local") << set.dump();
  EXPECT_EQ(set["keys_saved"]["notice"], "Access keys saved.") << set.dump();
  EXPECT_EQ(set["after_keys"]["Access keys stored"], "Yes") << set.dump();
  EXPECT_EQ(set["reopened"]["Access keys stored"], "Yes") << set.dump();
  // Written, never shown back: not in the page once saved, nor after.
  EXPECT_EQ(set["keys_in_page_after_save"], njson::array()) << set.dump();
  EXPECT_EQ(set["keys_in_page_reopened"], njson::array()) << set.dump();
  EXPECT_EQ(set["overflow"], njson::array()) << set.dump();
  EXPECT_EQ(policy_violations(set), njson::array()) << set.dump();

  // The module's files the capture reads, private to the service's user.
  const auto backup = module_root() / ".kavro" / "backup";
  EXPECT_EQ(read_file(backup / "s3.env"),
            "KAVRO_BACKUP_S3_BUCKET=kavro-backups.test-1\nKAVRO_BACKUP_S3_REGION=eu-central-1\n"
            "KAVRO_BACKUP_S3_AUTH=keys\nKAVRO_BACKUP_S3_PREFIX=instances/local\n");
  EXPECT_EQ(read_file(backup / "aws.access_key"), access_key);
  EXPECT_EQ(read_file(backup / "aws.secret_key"), secret_key);
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  for (const char* name : {"s3.env", "aws.access_key", "aws.secret_key"}) {
    ASSERT_EQ(::stat((backup / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600) << name;
  }
  // What an administrator reads of the settings says that keys are stored.
  const auto bearer = mcp_peer_script("sdk-access-token.mjs", {mcp_url(), kAdmin, password});
  ASSERT_EQ(bearer.exit_code, 0) << bearer.err;
  const auto read = test::http_call(
      mcp_port, test::HttpCall{"GET",
                               "/api/app/root/instance-configuration",
                               {{"Authorization", "Bearer " + bearer.out.substr(0, bearer.out.find('\n'))},
                                {"kavro-module", "root"}},
                               ""});
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(njson::parse(read.body)["backup"]["s3_keys_configured"], true) << read.body;
  EXPECT_EQ(read.body.find(access_key), std::string::npos) << read.body;
  EXPECT_EQ(read.body.find(secret_key), std::string::npos) << read.body;

  // A leftover off-host destination, written outside the service: the page
  // can only remove it.
  std::ofstream(backup / "destination.env") << "KAVRO_OFFHOST_URL=https://backups.example.org/drop\n";
  std::ofstream(backup / "offhost.token") << "leftoverOffhostTokenQzx\n";
  cfg["phase"] = "remove";
  const auto removed =
      test::run_node_peer("oauth-peer", "web-app-backups.mjs", {cfg.dump()}, std::chrono::seconds(600));
  ASSERT_FALSE(removed.contains("failure")) << removed.dump(2) << logs();
  EXPECT_EQ(removed["keys_removed"]["notice"], "Access keys removed.") << removed.dump();
  EXPECT_EQ(removed["after_keys_removed"]["Access keys stored"], "No") << removed.dump();
  EXPECT_EQ(removed["after_keys_removed"]["Amazon S3 bucket"], "kavro-backups.test-1") << removed.dump();
  EXPECT_EQ(removed["after_keys_removed"]["Off-host address"], "https://backups.example.org/drop") << removed.dump();
  EXPECT_EQ(removed["offhost_removed"]["notice"], "Off-host token removed.") << removed.dump();
  EXPECT_EQ(removed["after_offhost_removed"]["Off-host address"], "Not set") << removed.dump();
  EXPECT_EQ(removed["after_offhost_removed"]["Off-host token stored"], "No") << removed.dump();
  EXPECT_EQ(removed["destination_removed"]["notice"], "Destination removed, with its access keys.") << removed.dump();
  EXPECT_EQ(removed["after_destination_removed"]["Amazon S3 bucket"], "Not set") << removed.dump();
  EXPECT_EQ(removed["forms_left"], njson::array({"Amazon S3 destination"})) << removed.dump();
  for (const char* name : {"s3.env", "aws.access_key", "aws.secret_key", "destination.env", "offhost.token"}) {
    EXPECT_FALSE(stdfs::exists(backup / name)) << name;
  }
  expect_screenshots({"backups-refused", "backups-set", "backups-removed"});
  stop();
}

// A state folder of the earlier script upgrades in place: the root is
// placed over what it holds, and its accounts, passwords and module files
// stay, so the administrator reads the earlier note with the earlier
// password.
TEST_F(RunLocal, AStateOfTheEarlierScriptUpgradesInPlace) {
  const std::string password = "earlierAdminPassword0123";
  lay_down_earlier_state(password);
  if (HasFatalFailure()) return;
  const auto db_password = read_file(state() / "db-password");
  start();
  const auto first = script->output();
  // That script's storage was surrealkv: it moved to rocksdb first.
  EXPECT_NE(first.find("run-local: moving the database from its earlier surrealkv storage to rocksdb"),
            std::string::npos)
      << first;
  EXPECT_TRUE(stdfs::is_regular_file(state() / "db" / "CURRENT"));
  EXPECT_TRUE(stdfs::is_directory(state() / "db.surrealkv" / "wal"));
  EXPECT_NE(first.find("root placement rebuilt from installed release; module files unchanged"), std::string::npos)
      << first;
  EXPECT_NE(first.find("root instance already placed; app operands ensured"), std::string::npos) << first;
  EXPECT_NE(first.find("the root database's kernel schema predates the schema ledger"), std::string::npos) << first;
  EXPECT_EQ(read_file(state() / "admin-password"), password + "\n");
  EXPECT_EQ(read_file(state() / "db-password"), db_password);
  EXPECT_EQ(count_of(first, password), 0u);
  EXPECT_EQ(read_file(module_root() / "notes" / "earlier.md"), "# Earlier\n\nkept across the upgrade\n");
  EXPECT_EQ(root_sql("SELECT VALUE email FROM user ORDER BY email;")[0]["result"],
            njson::parse(R"(["admin@kavro.localhost","earlier@kavro.localhost"])"));
  // The homes that script's bucket made in lower case take their names.
  const auto names_in = [](const stdfs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
  };
  for (const auto* home : {"admin", "earlier"}) {
    EXPECT_EQ(names_in(module_root() / "users" / home), (std::set<std::string>{"README.md", "cortex"})) << home;
    EXPECT_EQ(names_in(module_root() / "users" / home / "cortex"), std::set<std::string>{"README.md"}) << home;
  }
  expect_projected_note(password, "earlier", "kept across the upgrade");
  // The root's module files now hold the kernel schema, and the database
  // has the kernel's later definitions beside the earlier bot.
  EXPECT_TRUE(stdfs::is_regular_file(module_root() / "system/database/schema/020_tables/bot.surql"));
  EXPECT_EQ(missing_later_kernel_definitions(), std::vector<std::string>{}) << logs();
  EXPECT_EQ(root_sql("SELECT name, key, archived, archived_at FROM bot;")[0]["result"],
            njson::parse(R"([{"archived":true,"key":"helper","name":"Helper"}])"));
  const auto script_answer = test::http_call(web_port, test::HttpCall{"GET", "/config.js", {}, ""});
  EXPECT_EQ(script_answer.status, 200) << script_answer.body;
  stop();

  // From then on it is a placed stack like any other.
  start();
  EXPECT_NE(script->output().find("root instance already placed; app operands ensured"), std::string::npos)
      << script->output();
  EXPECT_EQ(script->output().find("root placement rebuilt"), std::string::npos) << script->output();
  EXPECT_EQ(script->output().find("predates the schema ledger"), std::string::npos) << script->output();
  EXPECT_EQ(missing_later_kernel_definitions(), std::vector<std::string>{}) << logs();
  stop();
}

// A stack whose database is on surrealkv storage, as the last release kept
// it, with rows in every kind of table (the kernel's tables and edges, a view
// and a reference, accounts, a member's grants, the rows a tool call leaves,
// a database and a sequence of another namespace) and, beside it, the
// half-filled rocksdb storage of a move that ended half-way. The new script
// moves it to rocksdb before anything else uses the database: held before
// the placement, the storage it runs on holds every table of every
// namespace and database as the stack left it, counted and compared row by
// row, and nothing of the half-filled one; then the stack works on it, and
// the earlier storage is kept. A move that ended between setting the earlier
// storage aside and putting the new one in its place is finished by the
// next run, which moves nothing.
TEST_F(RunLocal, AStackOnSurrealkvMovesToRocksdbWithEveryRowAndWorks) {
  start();
  auto password = admin_password();
  stdfs::create_directories(module_root() / "notes");
  stdfs::create_directories(module_root() / "links");
  std::ofstream(module_root() / "notes" / "moved.md") << "# Moved\n\nsee [[other]]\n";
  std::ofstream(module_root() / "links" / "other.md") << "# Other\n\nback to [[moved]]\n";
  ASSERT_EQ(await_rows("SELECT VALUE id FROM repo_link;").size(), 2u) << logs();
  expect_projected_note(password, "moved", "see [[other]]");
  const auto added = kavro_as_written({"user-add", "--email", "mo@kavro.localhost"});
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  const auto member_password = printed_password(added.out);
  const auto rows = root_sql(R"(
CREATE pack_install SET name = 'desk', body = { audience_override: 'members' } RETURN NONE;
DEFINE NAMESPACE elsewhere; USE NS elsewhere; DEFINE DATABASE other STRICT; USE DB other;
DEFINE SEQUENCE ticket START 40; DEFINE TABLE ticket SCHEMAFULL; DEFINE FIELD n ON ticket TYPE int;
CREATE ticket:one SET n = sequence::nextval('ticket'); CREATE ticket:two SET n = sequence::nextval('ticket');)");
  for (const auto& statement : rows) ASSERT_EQ(statement["status"], "OK") << rows.dump();
  ASSERT_FALSE(root_sql("SELECT * FROM pack_tool_audience;")[0]["result"].empty());
  ASSERT_FALSE(root_sql("SELECT * FROM access_grant;")[0]["result"].empty());
  // An MCP client signed in, which keeps its registration and tokens.
  const auto kept = dir.path() / "kept-sign-in.json";
  const auto signed_in =
      test::run_node_peer("mcp-peer", "sdk-kept-sign-in.mjs", {mcp_url(), kAdmin, password, kept.string(), "sign-in"});
  ASSERT_FALSE(signed_in.contains("failure")) << signed_in.dump() << logs();
  stop();

  // Every table as the stack left it; then its storage as the last release
  // kept it, and a half-filled storage of a move that ended half-way.
  const auto before = contents_of("rocksdb://" + (state() / "db").string());
  ASSERT_FALSE(HasFailure());
  proc::Command earlier;
  earlier.program = (test::source_dir() / "tools/surreal/surreal").string();
  earlier.args = {"move-storage", "rocksdb://" + (state() / "db").string(),
                  "surrealkv://" + (state() / "db-earlier").string()};
  earlier.env = proc::base_environment();
  proc::inherit(earlier.env, {"HOME"});
  earlier.timeout = std::chrono::minutes(10);
  const auto made = proc::run(earlier);
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(made->exit_code, 0) << made->out << made->err;
  stdfs::remove_all(state() / "db");
  stdfs::rename(state() / "db-earlier", state() / "db");
  {
    const int port = test::free_port();
    auto half = own_front("rocksdb://" + (state() / "db.moving").string(), port);
    const auto pass = read_file(state() / "db-password");
    const auto wrote =
        test::http_call(port, test::HttpCall{"POST",
                                             "/sql",
                                             {{"Accept", "application/json"},
                                              {"Authorization", "Basic " + codec::base64_encode("root:" + pass)},
                                              {"Surreal-NS", "root"},
                                              {"Surreal-DB", "main"}},
                                             "CREATE half_filled_kv7q:1 SET left = 'by a move that ended half-way';"});
    ASSERT_EQ(wrote.status, 200) << wrote.body;
    half->signal(SIGTERM);
    (void)half->wait_exit();
  }

  // The script on the test build, its placement held until the test has
  // read the storage the front runs on.
  const auto prebuilt = dir.path() / "prebuilt";
  const auto hold = dir.path() / "hold";
  stdfs::create_directories(hold);
  for (const char* program :
       {"services/mcp/kavro_mcp", "dedidiv/kavro_dedidiv", "cli/kavro", "tools/deruvudira/deruvudira"}) {
    stdfs::create_directories((prebuilt / program).parent_path());
    stdfs::create_symlink(stdfs::path(KAVRO_STACK_BUILD_DIR) / program, prebuilt / program);
  }
  stdfs::create_directories(prebuilt / "local-stack");
  std::ofstream(prebuilt / "local-stack" / "kavro-place")
      << "#!/bin/sh\n"
         "if [ \"$#\" -eq 0 ] && [ ! -e \"$KAVRO_TEST_HOLD/placing\" ]; then\n"
         "  : > \"$KAVRO_TEST_HOLD/placing\"\n"
         "  while [ ! -e \"$KAVRO_TEST_HOLD/go\" ]; do kill -0 \"$PPID\" 2> /dev/null || exit 1; sleep 0.1; done\n"
         "fi\n"
         "exec "
      << (stdfs::path(KAVRO_STACK_BUILD_DIR) / "local-stack" / "kavro-place").string() << " \"$@\"\n";
  stdfs::permissions(prebuilt / "local-stack" / "kavro-place", stdfs::perms::owner_all);
  extra_env["KAVRO_LOCAL_PREBUILT"] = prebuilt.string();
  extra_env["KAVRO_TEST_HOLD"] = hold.string();
  // The placement goes on whatever the test meets.
  struct Release {
    stdfs::path go;
    ~Release() { std::ofstream(go).put('\n'); }
  } release{hold / "go"};
  script = std::make_unique<test::ServiceProcess>((test::source_dir() / "scripts/run-local.sh").string(),
                                                  std::vector<std::string>{}, environment(), dir.path().string());
  running = true;
  const auto placing_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(900);
  while (!stdfs::exists(hold / "placing") && !script->ended() && std::chrono::steady_clock::now() < placing_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(stdfs::exists(hold / "placing")) << script->output() << read_file(state() / "log" / "move.log");
  const auto moving = script->output();
  const auto at = state().string();
  EXPECT_NE(moving.find("run-local: moving the database from its earlier surrealkv storage to rocksdb: every row is "
                        "copied into " +
                        at + "/db.moving, which is then opened again and compared with " + at +
                        "/db table by table and row by row (see " + at + "/log/move.log)"),
            std::string::npos)
      << moving;
  EXPECT_NE(moving.find("each table counted and compared row by row after the new storage was opened again"),
            std::string::npos)
      << moving;
  // What the move ends, and what goes on (the MCP client's sign-in below).
  EXPECT_NE(moving.find(" database grants still in force and every token the database issued before end, and whoever "
                        "holds one signs in to the database again; sign-ins at the service, their tokens and the "
                        "clients' registrations go on\n"),
            std::string::npos)
      << moving;
  EXPECT_NE(moving.find("run-local: the database is now on rocksdb in " + at + "/db; its earlier surrealkv " +
                        "storage is kept in " + at + "/db.surrealkv: delete it once you no longer need it"),
            std::string::npos)
      << moving;
  const auto after = storage_contents(db_port, read_file(state() / "db-password"));
  EXPECT_EQ(contents_differences(before, after), "");
  EXPECT_FALSE(after["root/main"]["tables"].contains("half_filled_kv7q"));
  EXPECT_TRUE(stdfs::is_regular_file(state() / "db" / "CURRENT"));
  EXPECT_TRUE(stdfs::is_directory(state() / "db.surrealkv" / "wal"));
  EXPECT_FALSE(stdfs::exists(state() / "db.moving"));

  std::ofstream(hold / "go").put('\n');
  ASSERT_TRUE(script->wait_for(kReady, std::chrono::seconds(600))) << script->output() << logs();
  // The stack works on the moved data: the notes are read through the
  // service, the member signs in with her password, and a note written now
  // is projected with its link.
  expect_projected_note(password, "moved", "see [[other]]");
  const auto member = member_signin("mo@kavro.localhost", member_password);
  EXPECT_EQ(member.status, 200) << member.body;
  std::ofstream(module_root() / "links" / "later.md") << "# Later\n\nafter [[moved]]\n";
  EXPECT_FALSE(await_rows("SELECT id FROM repo_link WHERE in.name = 'later';").empty()) << logs();
  EXPECT_EQ(root_sql("USE NS elsewhere DB other; RETURN sequence::nextval('ticket') > 41;")[1]["result"], true);
  // The MCP client's sign-in goes on: its kept access token is taken, its
  // kept refresh token refreshed under its registration, and the tools
  // listed with what the refresh handed out.
  const auto again =
      test::run_node_peer("mcp-peer", "sdk-kept-sign-in.mjs", {mcp_url(), kAdmin, password, kept.string(), "again"});
  ASSERT_FALSE(again.contains("failure")) << again.dump() << logs();
  EXPECT_EQ(again["access"], 200) << again.dump();
  EXPECT_EQ(again["refresh"]["status"], 200) << again.dump();
  EXPECT_EQ(again["tools"], njson::parse(R"(["find_tools","query","use_tool"])")) << again.dump();
  stop();

  // A move compared, its earlier storage set aside, that ended before the
  // new storage took its place: the next run puts it there and moves
  // nothing again.
  stdfs::rename(state() / "db", state() / "db.moving");
  start();
  EXPECT_NE(script->output().find("run-local: the database's move to rocksdb had been compared but not yet put in "
                                  "place: it is now in " +
                                  at + "/db"),
            std::string::npos)
      << script->output();
  EXPECT_EQ(script->output().find("moving the database"), std::string::npos) << script->output();
  EXPECT_FALSE(await_rows("SELECT id FROM repo_link WHERE in.name = 'later';").empty()) << logs();
  stop();
}

// A root the stack placed with an earlier build: its account tables as that
// build left them (no token field and index of a grant, no disable event,
// the earlier address and home module clauses) and a ledger recording other
// texts of the kernel's account files, which the next run applies again. The
// run takes them in place: the apply goes through, a member's token from
// before still works, her own write of her row keeps her home module, what
// the kernel and the root's form added since is there, and the root's own
// form of the account table stays.
TEST_F(RunLocal, ARootOfAnEarlierBuildTakesTheKernelsAccountChangesInPlace) {
  start();
  // The placed root's administrator owns the module's default views.
  const auto views = [this] {
    return root_sql("RETURN array::sort(SELECT VALUE [record::id(id), owner] FROM view);")[0]["result"];
  };
  const auto both = njson::parse(R"([["files", "user:admin"], ["links", "user:admin"]])");
  EXPECT_EQ(views(), both);
  const auto added = kavro_as_written({"user-add", "--email", "bo@kavro.localhost"});
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  const auto signin = member_signin("bo@kavro.localhost", printed_password(added.out));
  ASSERT_EQ(signin.status, 200) << signin.body;
  const auto token = njson::parse(signin.body).at("token").get<std::string>();
  const auto as_bo = [&](const std::string& sql) { return record_user_sql(token, sql); };
  ASSERT_EQ(as_bo("RETURN $auth.id;").status, 200);
  const auto earlier = root_sql(test::earlier_root_account_statements());
  for (const auto& statement : earlier) ASSERT_EQ(statement["status"], "OK") << earlier.dump();
  // An earlier build's root had no default views, nor the mark of their fill.
  const auto viewless = root_sql("DELETE view; DELETE module_mark:default_views_completed;");
  for (const auto& statement : viewless) ASSERT_EQ(statement["status"], "OK") << viewless.dump();
  stop();

  start();
  EXPECT_EQ(views(), both);
  const auto own = as_bo("UPDATE $auth MERGE { timezone: 'UTC', avatar: NONE } RETURN VALUE home_module;");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(njson::parse(own.body)[0]["status"], "OK") << own.body;
  EXPECT_EQ(njson::parse(own.body)[0]["result"], njson::array({"module:root"})) << own.body;
  const auto tables = root_sql("INFO FOR TABLE token_generation; INFO FOR TABLE user;");
  const auto& generations = tables[0]["result"];
  const auto& accounts = tables[1]["result"];
  EXPECT_TRUE(generations["fields"].contains("grant_hash")) << generations.dump();
  EXPECT_TRUE(generations["indexes"].contains("token_generation_grant_idx")) << generations.dump();
  EXPECT_TRUE(accounts["events"].contains("user_disable_raises_key_epoch")) << accounts.dump();
  const auto field = [&](const char* name) { return accounts["fields"].value(name, ""); };
  EXPECT_NE(field("email").find("IF $value = NONE"), std::string::npos) << field("email");
  EXPECT_NE(field("home_module").find("ASSERT $value = $before OR"), std::string::npos) << field("home_module");
  EXPECT_NE(field("key_epoch").find("math::max"), std::string::npos) << field("key_epoch");
  EXPECT_NE(field("name").find("TYPE string ASSERT"), std::string::npos) << field("name");
  EXPECT_NE(accounts["events"].value("user_profile_sync", "").find("name = $after.name"), std::string::npos);
  stop();
}

// After a reset the next run places the root into the new database over the
// module files, which stay; the administrator keeps the password, and since
// a new account never takes over a home that holds files, gets a new home
// beside the earlier one. While the stack runs, a reset and a second start
// are refused at once, naming it.
TEST_F(RunLocal, AResetStackPlacesItsRootAgainOverTheModuleFiles) {
  start();
  auto password = admin_password();
  stdfs::create_directories(module_root() / "notes");
  std::ofstream(module_root() / "notes" / "kept.md") << "# Kept\n\nthrough the reset\n";
  EXPECT_FALSE(await_rows("SELECT id FROM repo_node WHERE dir = 'notes/';").empty()) << logs();

  // A child made through the API is followed by the watcher from its start:
  // its files are projected, and a file written into its folder right after
  // lands, with nothing written anywhere else meanwhile.
  const auto made = call_tools(
      password, njson::array({njson{
                    {"name", "use_tool"},
                    {"arguments",
                     {{"tool", "create_module"}, {"module", "root"}, {"args", {{"module", "root"}, {"child", "Kid"}}}}},
                    {"timeoutMs", 600000}}}));
  ASSERT_FALSE(made.contains("failure")) << made.dump() << logs();
  const auto created = njson::parse(text_of(made["answers"][0][0]), nullptr, false);
  ASSERT_TRUE(created.is_object() && created.contains("child")) << made.dump();
  const auto kid = created["child"].get<std::string>();
  EXPECT_EQ(await_rows("SELECT VALUE name FROM repo_node WHERE dir = '' AND name = 'README';", kid),
            njson::array({"README"}))
      << logs();
  std::ofstream(module_root() / "system/modules/kid/kvlanded.md") << "# Landed\n";
  EXPECT_EQ(await_rows("SELECT VALUE name FROM repo_node WHERE dir = '' AND name = 'kvlanded';", kid),
            njson::array({"kvlanded"}))
      << logs();
  // Its schema sync is one whole line of the service's log.
  const auto service_log = read_file(state() / "log" / "mcp.log");
  EXPECT_NE(service_log.find("kavro_lib::schema_apply: SCHEMA_SYNC_APPLIED module_root=" +
                             (module_root() / "system/modules/kid").string() + " files="),
            std::string::npos)
      << service_log;
  EXPECT_EQ(service_log.find("\napplied "), std::string::npos)
      << service_log;  // absence-marker: structural (the schema-sync tool's own line)

  // The script run to its end on this state, with these settings besides.
  const auto run_script = [&](const std::vector<std::pair<std::string, std::string>>& settings) {
    proc::Command command;
    command.program = (test::source_dir() / "scripts/run-local.sh").string();
    command.env = proc::base_environment();
    proc::set_env(command.env, "KAVRO_LOCAL_STATE", state().string());
    for (const auto& [name, value] : settings) proc::set_env(command.env, name, value);
    return proc::run(command);
  };

  // A reset while the stack runs is refused, naming the stack running now,
  // and deletes nothing.
  const auto refusal = run_script({{"KAVRO_LOCAL_RESET", "1"}});
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->exit_code, 1) << refusal->err;
  EXPECT_EQ(refusal->err, "run-local: database of the local stack is running (pid " +
                              std::to_string(listed_programs().at("database").pid) + ", listed in " +
                              (state() / "stack.pids").string() +
                              "); stop the stack (Ctrl-C where it runs) before a reset\n")
      << refusal->err;
  EXPECT_TRUE(stdfs::is_directory(state() / "db"));

  // A second start while it runs is refused at once, in the same manner:
  // before the set-up or a build (a build folder of its own, and compilers
  // that would say they were asked, stay unused).
  const auto stubs = dir.path() / "kvstub-compilers";
  stdfs::create_directories(stubs);
  for (const char* tool : {"cmake", "ninja"}) {
    std::ofstream(stubs / tool) << "#!/bin/sh\necho kvbuild-was-started-qzxv >&2\nexit 3\n";
    stdfs::permissions(stubs / tool, stdfs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  const auto second = run_script({{"KAVRO_BUILD_DIR", (dir.path() / "kvnever-built").string()},
                                  {"PATH", stubs.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->exit_code, 1) << second->err;
  EXPECT_EQ(second->err, "run-local: the local stack of this checkout is running (database pid " +
                             std::to_string(listed_programs().at("database").pid) + ", listed in " +
                             (state() / "stack.pids").string() +
                             "); stop it (Ctrl-C where it runs) before starting it again\n")
      << second->err;
  EXPECT_FALSE(stdfs::exists(dir.path() / "kvnever-built"));
  stop();

  const auto reset_out = run_script({{"KAVRO_LOCAL_RESET", "1"}});
  ASSERT_TRUE(reset_out.has_value());
  EXPECT_EQ(reset_out->exit_code, 0) << reset_out->err;
  EXPECT_FALSE(stdfs::exists(state() / "db"));
  EXPECT_TRUE(stdfs::is_directory(module_root() / ".kavro-placement" / "root-placement"));
  EXPECT_NE(reset_out->err.find("the folders of the child modules stay too (system/modules/kid)"), std::string::npos)
      << reset_out->err;

  start();
  const auto again = script->output();
  EXPECT_NE(again.find("the database is new"), std::string::npos) << again;
  EXPECT_NE(again.find("placed root instance; seeded admin " + std::string(kAdmin)), std::string::npos)
      << again << logs();
  EXPECT_NE(again.find("the administrator's home is users/admin-2"), std::string::npos) << again;
  // The run that seeds the administrator again says with which password.
  EXPECT_EQ(count_of(again, password), 1u) << again;
  EXPECT_EQ(read_file(module_root() / "notes" / "kept.md"), "# Kept\n\nthrough the reset\n");
  EXPECT_TRUE(stdfs::is_regular_file(module_root() / "users" / "admin" / "README.md"));
  expect_projected_note(password, "kept", "through the reset");

  // In the page: names that make no module are refused in words, with no
  // notice beside them; "Kid", whose folder the reset left, is refused with
  // that folder named and what to do; once the folder is moved away, as it
  // says, a child of the same name is made.
  const auto shots = screenshots();
  const std::vector<std::string> refused{"Zed Caf\xc3\xa9", "Projekt \xc3\x84rger", "a.b",
                                         "Desk team of the north office that plans the long winter roads ok", "root"};
  const auto moved_to = dir.path() / "kid-before-reset";
  const njson names_cfg{{"app", web_url()},
                        {"admin", kAdmin},
                        {"password", password},
                        {"shots", shots.string()},
                        {"refused", refused},
                        {"child", "Kid"},
                        {"key", "kid"},
                        {"folder", (module_root() / "system/modules/kid").string()},
                        {"moved_to", moved_to.string()}};
  const auto names =
      test::run_node_peer("oauth-peer", "web-app-child-names.mjs", {names_cfg.dump()}, std::chrono::seconds(900));
  ASSERT_FALSE(names.contains("failure")) << names.dump(2) << logs();
  ASSERT_EQ(names["refused"].size(), refused.size()) << names.dump();
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const auto& tried = names["refused"][i];
    SCOPED_TRACE(refused[i]);
    EXPECT_EQ(tried["outcome"], "error") << tried.dump();
    EXPECT_EQ(tried["error"], module::child_name_refusal(refused[i]).value_or("accepted")) << tried.dump();
    EXPECT_TRUE(tried["notice"].is_null()) << tried.dump();
  }
  EXPECT_EQ(names["taken"]["outcome"], "error") << names.dump();
  // Said to the person as the page's other refusals are, and about nothing
  // but the folder: no app was being made.
  EXPECT_EQ(names["taken"]["error"],
            "The module files already hold a folder at system/modules/kid, where this module's files would go. "
            "Choose another name, or, to use this one, move that folder out of the module files first: it may hold "
            "the files of an earlier module of this name, which a database reset forgets but leaves on the disk.")
      << names.dump();
  EXPECT_TRUE(names["taken"]["notice"].is_null()) << names.dump();
  EXPECT_EQ(names["again"]["outcome"], "created") << names.dump();
  EXPECT_EQ(names["again"]["notice"], "Created Kid; open it from the list.") << names.dump();
  EXPECT_TRUE(names["again"]["error"].is_null()) << names.dump();
  EXPECT_EQ(root_sql("SELECT VALUE key FROM module WHERE parent != NONE;")[0]["result"], njson::array({"kid"}));
  // What the earlier child held is where the person moved it.
  EXPECT_EQ(read_file(moved_to / "kvlanded.md"), "# Landed\n");
  EXPECT_EQ(policy_violations(names), njson::array()) << names.dump();
  EXPECT_EQ(names["overflow"], njson::array()) << names.dump();
  expect_screenshots({"child-name-refused", "child-name-taken", "child-made-again"});
  stop();
}

// A state folder copied, or moved, to another path starts there: the root's
// bucket follows the module files to their new place (the database front
// opens files only there), so the schema apply goes through and an account
// made there gets its default grants.
TEST_F(RunLocal, AStateFolderCopiedOrMovedStartsAtItsNewPath) {
  start();
  auto password = admin_password();
  stdfs::create_directories(module_root() / "notes");
  std::ofstream(module_root() / "notes" / "kept.md") << "# Kept\n\nthrough the move\n";
  EXPECT_FALSE(await_rows("SELECT id FROM repo_node WHERE dir = 'notes/';").empty()) << logs();
  stop();

  const auto backend = [&] {
    return root_sql("RETURN (INFO FOR DB STRUCTURE).buckets[WHERE name = 'repo'][0].backend;")[0]["result"];
  };
  const auto defaults_of_a_new_account = [&](const std::string& key) {
    const auto made = root_sql("CREATE user:" + key + " SET name = '" + key + "', email = '" + key +
                               "@kavro.localhost', password_hash = 'x' RETURN NONE;"
                               "RETURN array::sort(SELECT VALUE path_prefix FROM access_grant WHERE user = user:" +
                               key + ");");
    EXPECT_EQ(made[0]["status"], "OK") << made.dump();
    return made[1]["result"];
  };
  const auto all_four =
      njson::parse(R"(["system/heartbeats/", "system/packs/", "system/techniques/", "system/tools/"])");
  const auto earlier = state_folder;
  const auto copied = dir.path() / "copied" / "state";
  stdfs::create_directories(copied.parent_path());
  proc::Command copy;
  copy.program = "cp";
  copy.args = {"-a", earlier.string(), copied.string()};
  copy.env = proc::base_environment();
  const auto copy_out = proc::run(copy);
  ASSERT_TRUE(copy_out.has_value());
  ASSERT_EQ(copy_out->exit_code, 0) << copy_out->err;

  state_folder = copied;
  start();
  EXPECT_EQ(backend(), module::repo_bucket_backend(module_root())) << logs();
  EXPECT_EQ(defaults_of_a_new_account("copied"), all_four) << logs();
  expect_projected_note(password, "kept", "through the move");
  stop();

  // Moved on once more: the folder it was at is gone.
  const auto moved = dir.path() / "moved";
  stdfs::rename(copied, moved);
  state_folder = moved;
  start();
  EXPECT_EQ(backend(), module::repo_bucket_backend(module_root())) << logs();
  EXPECT_EQ(defaults_of_a_new_account("moved"), all_four) << logs();
  stop();
}

// The core web app as its people use it, in Chromium against the running
// stack: the administrator creates a member, connects a (loopback) model
// and a bot, approves the bot's parked tool call, installs a pack with a
// page from a git server on this machine and opens that page, and signs an
// outbound MCP connection of the bot in on its authorization server's own
// pages; the member chooses a password, sees no administrator page,
// uploads, reads and edits a note, which MCP then reads back. The reply's
// model is chosen from the list the page offers; a reply nesting 30,000
// quotes and one long word stay within the conversation; a parked call
// whose tool the page cannot read yet offers no Approve or Always until it
// can; with the provider stopped, a reply fails and says why, to the
// administrator and to the member, live and when the conversation is
// opened again. The connection saved with no Endpoint keeps none; one whose
// address is of another scheme is refused in words.
// Screenshots of every page land in the build folder (web-app-screenshots/).
TEST_F(RunLocal, PeopleWorkInTheWebApp) {
  const auto model = fake_model_provider();
  if (HasFailure()) return;
  const auto model_port = njson::parse(model->output().substr(0, model->output().find('\n')))["port"].get<int>();

  auto packs = pack_server();
  if (HasFatalFailure()) return;

  // The outbound connection's peers: oidc-provider as the authorization
  // server with its own sign-in and consent pages, the official SDK server
  // as the MCP server checking its tokens there.
  test::NodePeerServer provider("oauth-peer", "oidc-server.mjs", {});
  test::SdkServer remote(
      {"--auth-server", provider.origin(), "--introspect", provider.origin() + "/token/introspection"});

  start();
  auto password = admin_password();
  const auto shots = screenshots();
  const njson cfg{
      {"app", web_url()},
      {"service", "http://127.0.0.1:" + std::to_string(mcp_port)},
      {"mcp", mcp_url()},
      {"root", module_root().string()},
      {"admin", kAdmin},
      {"password", password},
      {"shots", shots.string()},
      {"pack", {{"repository", packs->url("desk.git")}, {"label", "Desk board"}, {"marker", "kvdesk-answer-42"}}},
      {"mcpServer", remote.url()},
      {"model", "http://127.0.0.1:" + std::to_string(model_port)}};
  const auto report = test::run_node_peer("oauth-peer", "web-app-pages.mjs", {cfg.dump()}, std::chrono::seconds(1500));
  ASSERT_FALSE(report.contains("failure")) << report.dump(2) << logs();

  EXPECT_EQ(report["admin_status"], std::string("Signed in as ") + kAdmin + " (administrator)");
  // An address that has an account already is refused on the Accounts page
  // in words, whatever its case.
  EXPECT_EQ(report["account_taken"], "An account with the address mira@kavro.localhost exists already.");
  EXPECT_EQ(report["admin_nav"], njson::parse(R"(["Files","Bots","Search","Settings","Accounts","Connections"])"));
  // Open pages run their live queries: the Files list and the followed reply.
  EXPECT_EQ(report["files_live"], true);
  EXPECT_EQ(report["conversation_live"], "on");
  // What an agent writes over MCP and what lands on disk show up in the
  // open Files page without a reload.
  EXPECT_EQ(report["agent_note_live"], true);
  EXPECT_EQ(report["disk_note_live"], true);
  // That change came as a notification of the folder's live query, and
  // leaving the folder ended the query with an answered kill.
  EXPECT_FALSE(report["disk_note_notifications"].empty()) << report.dump(2);
  EXPECT_EQ(report["folder_live_kill"], "answered");
  EXPECT_EQ(report["live_wire_undecodable"], 0);
  // A dropped live connection comes back with the list's query on it.
  EXPECT_EQ(report["note_live_after_drop"], true);
  // A member's open page shows the pack tool open to members and never
  // receives the one kept for administrators, though it was projected first.
  EXPECT_EQ(report["hidden_projected"], true);
  EXPECT_EQ(report["member_tool_live"], true);
  EXPECT_EQ(report["member_listing"], njson::parse(R"(["open-to-members.md"])"));
  EXPECT_GT(report["member_frames"].get<int>(), 0);
  EXPECT_EQ(report["hidden_in_frames"], 0);
  EXPECT_EQ(report["hidden_in_page"], false);
  // The Bots settings show every setting though none was stored, and keep
  // the one saved.
  EXPECT_EQ(report["bot_setting_labels"],
            njson::parse(R"j(["Instructions size (characters)","File context size (characters)","Tools per reply",)j"
                         R"j("Time limit (seconds)","Reply length budget (tokens)","Reply size (characters)",)j"
                         R"j("Tool result size (characters)","Tokens per person per day","Ask depth"])j"));
  EXPECT_EQ(report["ask_depth_saved"], "2");
  // A fresh stack's Bots page names what is missing and where to set it up;
  // once a reply model is chosen it says nothing of the kind.
  EXPECT_EQ(report["no_provider"],
            "No AI provider is set up yet, so bots cannot reply. Connect one under Settings → AI providers and "
            "choose it for replies.");
  EXPECT_EQ(report["no_provider_link"], "#/settings/ai");
  EXPECT_EQ(report["no_provider_after_setup"], false);
  // The bot's instructions: named with the bot's key, and created from
  // their link while they do not exist.
  EXPECT_EQ(report["bot_notice"],
            "Created Helper. Its instructions are the file bots/helper/README.md: open Instructions beside it to "
            "write them.");
  EXPECT_EQ(report["instructions_missing"], "There is no file bots/helper/README.md yet.");
  EXPECT_EQ(report["instructions_heading"], "README");
  EXPECT_TRUE(stdfs::is_regular_file(module_root() / "bots/helper/README.md"));
  // Left and come back to, the conversation shows the question and the
  // waiting call with its buttons, and takes no new question meanwhile.
  for (const char* visit : {"after_reload", "after_reopen"}) {
    const auto& seen = report[visit];
    EXPECT_EQ(seen["said"], njson::parse(R"(["You: What is 40 + 2?"])")) << visit << " " << report.dump();
    EXPECT_NE(seen["approval"].get<std::string>().find("wants to call query"), std::string::npos) << visit;
    EXPECT_EQ(seen["buttons"], njson::parse(R"(["Approve","Always","Deny"])")) << visit;
    EXPECT_EQ(seen["send_disabled"], true) << visit;
  }
  // Once done it comes back from its history, question and reply.
  ASSERT_EQ(report["history_after_reply"].size(), 2u) << report.dump();
  EXPECT_EQ(report["history_after_reply"][0], "You: What is 40 + 2?");
  EXPECT_NE(report["history_after_reply"][1].get<std::string>().find("The database says"), std::string::npos)
      << report.dump();
  EXPECT_EQ(report["approval_after_reply"], false);
  // Longer than a page, it opens at its latest 30 messages with a way to
  // older ones, and pages back to its first question as the person scrolls
  // up, keeping their place.
  EXPECT_EQ(report["history_first_page"],
            njson::parse(R"({"count":30,"first":"You: Note 1 for the record","last":"Helper:Noted 15.","more":true})"))
      << report.dump();
  EXPECT_EQ(report["history_paged"], njson::parse(R"({"count":32,"first":"You: What is 40 + 2?","kept_in_view":true})"))
      << report.dump();
  // The administrator's Delete of system/ asks for the folder's name; a
  // wrong one deletes nothing.
  EXPECT_EQ(report["admin_system_actions"], njson::parse(R"(["Move","Delete"])")) << report.dump();
  EXPECT_NE(report["system_delete_dialog"].get<std::string>().find("type its name: system"), std::string::npos)
      << report.dump();
  EXPECT_EQ(report["system_delete_notice"], "Nothing was deleted: the name typed was not system.");
  EXPECT_EQ(report["system_kept"], true);
  EXPECT_NE(report["parked"].get<std::string>().find("wants to call query"), std::string::npos) << report.dump();
  EXPECT_NE(report["reply"].get<std::string>().find("The database says"), std::string::npos) << report.dump();
  EXPECT_NE(report["reply"].get<std::string>().find("42"), std::string::npos) << report.dump();
  // A parked call whose tool is not read yet offers no Approve or Always
  // and says why; read, it is shown and every button acts.
  EXPECT_EQ(report["approval_unread"]["waiting"], "Reading the waiting call… Approve and Always act once it is shown.")
      << report.dump();
  EXPECT_EQ(report["approval_unread"]["disabled"], njson::parse(R"({"Approve":true,"Always":true,"Deny":false})"))
      << report.dump();
  EXPECT_NE(report["approval_read"]["said"].get<std::string>().find("wants to call query"), std::string::npos)
      << report.dump();
  EXPECT_EQ(report["approval_read"]["disabled"], njson::parse(R"({"Approve":false,"Always":false,"Deny":false})"))
      << report.dump();
  // A denied call ends the reply, said once.
  EXPECT_EQ(report["denied"], njson::parse(R"({"status":"You denied the call; the reply stopped.","said_stopped":0})"))
      << report.dump();
  // The connection saved with no Endpoint keeps none: the operator's
  // address (kavro.env's) at each reply.
  EXPECT_EQ(report["ai_endpoint_shown"], njson::parse(R"(["The operator's address"])")) << report.dump();
  EXPECT_EQ(report["ai_endpoint_api"], njson::parse(R"([["fake",""]])")) << report.dump();
  // A phone shows every column of the AI tables, each name on one line.
  EXPECT_EQ(report["ai_phone_columns"], njson::parse(R"([
      {"caption":"Connections","columns":[{"name":"Connection","shown":true,"lines":1},
        {"name":"Provider","shown":true,"lines":1},{"name":"Endpoint","shown":true,"lines":1}]},
      {"caption":"Features","columns":[{"name":"Feature","shown":true,"lines":1},
        {"name":"Connection","shown":true,"lines":1},{"name":"Model","shown":true,"lines":1}]}])"))
      << report.dump();
  // The reply's model is chosen among those replies run on, as the README
  // says.
  EXPECT_EQ(report["model_choices"],
            njson::parse(R"({"tag":"SELECT","options":["Choose a model","claude-opus-5","claude-sonnet-5",)"
                         R"("claude-haiku-4-5","claude-haiku-4-5-20251001"]})"))
      << report.dump();
  // A reply nesting 30,000 quotes is shown, its nesting as text, while it
  // is written and when the conversation opens again.
  for (const char* shown : {"deep_reply", "deep_reply_reopened"}) {
    EXPECT_EQ(report[shown], njson::parse(R"({"render":"rendered","as_text":"1","text_chars":30000})"))
        << shown << " " << report.dump();
  }
  // A long word stays inside the conversation box, wide and on a phone.
  EXPECT_EQ(report["conversation_overflow"], njson::array()) << report.dump();
  // With the provider gone the reply fails, and the conversation says so
  // once, with why; the member learns that an administrator can look
  // further, and where.
  // Opened again, it says the same from its history.
  for (const char* seen : {"failed_reply", "failed_reply_reopened"}) {
    EXPECT_EQ(report[seen],
              njson::parse(R"({"status":"The reply failed. The provider could not be reached.","said_failed":1,)"
                           R"("body":false,"more":null})"))
        << seen << " " << report.dump();
  }
  for (const char* seen : {"member_failed_reply", "member_failed_reply_reopened"}) {
    const auto& member_failed = report[seen];
    EXPECT_EQ(member_failed["status"], "The reply failed. The provider could not be reached.")
        << seen << " " << report.dump();
    EXPECT_EQ(member_failed["said_failed"], 1) << seen << " " << report.dump();
    EXPECT_TRUE(member_failed["more"].is_string() && member_failed["more"].get<std::string>().starts_with(
                                                         "An administrator can see the cause in the service's log "
                                                         "(mcp.log), in its \"bot reply failed\" line for reply "
                                                         "bot_turn:"))
        << seen << " " << report.dump();
  }
  EXPECT_EQ(report["member_failed_reply"]["more"], report["member_failed_reply_reopened"]["more"]) << report.dump();
  EXPECT_NE(logs().find("bot reply failed"), std::string::npos);
  EXPECT_EQ(report["member_no_bot"], "There is no bot of that name here: it may have been renamed or archived.")
      << report.dump();

  // The pack: its install named its page and commit before it was accepted;
  // the rebuilt app lists the page beside the built-in ones, and the page's
  // query ran through the pack data path.
  EXPECT_NE(report["pack_preview"].get<std::string>().find("Desk board"), std::string::npos) << report.dump();
  EXPECT_EQ(report["admin_nav_with_pack"],
            njson::parse(R"(["Files","Bots","Search","Settings","Accounts","Connections","Desk board"])"));
  EXPECT_EQ(report["pack_route"], "#/desk");
  EXPECT_NE(report["pack_page"].get<std::string>().find("kvdesk-answer-42"), std::string::npos) << report.dump();
  EXPECT_TRUE(stdfs::is_regular_file(module_root() / "system/packs/desk/screens/index.tsx"));

  // The outbound connection: signed in on the server's pages, back in the
  // app with nothing of the sign-in left in the address, and its tools
  // offered to the bot it serves.
  EXPECT_EQ(report["connection_tags"], njson::parse(R"(["oauth","signed in"])")) << report.dump();
  EXPECT_EQ(report["connection_bots"], "Serves Helper.") << report.dump();
  EXPECT_EQ(report["address_after_connection"].get<std::string>().find("code="), std::string::npos)
      << report.dump();  // absence-marker: structural (a query parameter of the address)
  EXPECT_NE(report["bot_tools"].get<std::string>().find("mcp__docs__echo"), std::string::npos) << report.dump();
  EXPECT_FALSE(provider.stats()["clients"].empty());
  // An address of another scheme is refused in words for the person, and
  // nothing is saved.
  EXPECT_EQ(report["connection_refusal"],
            "The server address must start with http:// or https://, hold no spaces, and be at most 2048 characters "
            "long.")
      << report.dump();
  EXPECT_EQ(report["connection_refused_listed"], 0) << report.dump();
  EXPECT_EQ(report["connection_clear_refusal"],
            "The server address must start with https://; http:// is taken only for an address on this machine "
            "(localhost, 127.x.x.x or [::1]) with Allow a private address ticked.")
      << report.dump();
  EXPECT_EQ(report["connection_clear_refused_listed"], 0) << report.dump();

  EXPECT_EQ(report["member_status"], "Signed in as mira@kavro.localhost");
  // Neither the administrator pages nor the pack's page (for administrators).
  EXPECT_EQ(report["member_nav"], njson::parse(R"(["Files","Bots","Search"])"));
  EXPECT_NE(report["member_settings"].get<std::string>().find("An administrator has to open this page."),
            std::string::npos);
  EXPECT_EQ(report["member_admin_endpoint"], 403);
  // The tokens stay with the tab: nothing in localStorage, no code or token
  // left in the address bar after the callback.
  EXPECT_EQ(report["token_in_local_storage"], 0);
  EXPECT_EQ(report["address_after_sign_in"].get<std::string>().find("code="), std::string::npos)
      << report.dump();  // absence-marker: structural (a query parameter of the address)
  EXPECT_EQ(report["rendered_heading"], "Field notes");
  EXPECT_EQ(report["rendered_strong"], "in the browser");
  // The member is offered Rename, Move and Delete on her own files, and
  // nothing on the folders the service would refuse her.
  for (const auto& row : report["member_home_actions"]) {
    EXPECT_EQ(row, njson::array({row[0], "Rename", "Move", "Delete"})) << report.dump();
  }
  std::map<std::string, njson> root_rows;
  for (const auto& row : report["member_root_actions"]) root_rows[row[0].get<std::string>()] = row;
  for (const char* folder : {"system/", "users/"}) {
    ASSERT_TRUE(root_rows.contains(folder)) << report.dump();
    EXPECT_EQ(root_rows[folder], njson::array({folder})) << report.dump();
  }
  // Each file shows its own original or its own refusal, never the last one's.
  EXPECT_EQ(report["fake_original"]["image"], false) << report.dump();
  EXPECT_FALSE(report["fake_original"]["error"].get<std::string>().empty());
  EXPECT_EQ(report["real_original_error"], false);
  // A broken escape in the address shows a page, also when loaded there.
  EXPECT_EQ(report["broken_address"], "Page not found");
  EXPECT_EQ(report["broken_address_loaded"], "Page not found");
  EXPECT_EQ(policy_violations(report), njson::array()) << report.dump();

  // What the member wrote in the page is the file MCP reads.
  const std::string note = report["member_home"].get<std::string>() + "member-note.md";
  EXPECT_NE(read_file(module_root() / note).find("kvmark-zqwpl-edited"), std::string::npos) << note;
  const auto read =
      test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs",
                          {mcp_url(), "mira@kavro.localhost", report["member_password"].get<std::string>(),
                           njson::array({njson{{"name", "use_tool"},
                                               {"arguments",
                                                {{"tool", "read_file_section"},
                                                 {"module", "root"},
                                                 {"args", {{"path", note}, {"start", 0}, {"count", 20}}}}}}})
                               .dump()});
  ASSERT_FALSE(read.contains("failure")) << read.dump() << logs();
  EXPECT_NE(text_of(read["answers"][0][0]).find("kvmark-zqwpl-edited"), std::string::npos) << read.dump();
  // No page is wider than its screen, and the callback at its deeper
  // address loaded every file of the app from the module's mount.
  EXPECT_EQ(report["overflow"], njson::array()) << report.dump();
  EXPECT_EQ(report["failed_app_files"], njson::array()) << report.dump();
  expect_screenshots({"files",
                      "files-live",
                      "accounts",
                      "settings",
                      "bots",
                      "bot-approval",
                      "bot-approval-reopened",
                      "bot-reply",
                      "bot-history",
                      "bot-history-paged",
                      "bot-denied",
                      "bot-deep-reply",
                      "bot-long-word",
                      "bot-reply-failed",
                      "bot-reply-failed-reopened",
                      "bot-reply-failed-member",
                      "bot-reply-failed-member-reopened",
                      "bot-approval-unread",
                      "bots-no-provider",
                      "bot-instructions",
                      "files-system-guard",
                      "files-member-root",
                      "file-original-refused",
                      "not-found",
                      "pack-accept",
                      "pack-installed",
                      "pack-page",
                      "connection-server-sign-in",
                      "connection-signed-in",
                      "bot-tools",
                      "search",
                      "connections",
                      "connection-refused",
                      "connection-clear-refused",
                      "sign-in",
                      "files-member-live",
                      "files-listed",
                      "file-view",
                      "file-edit"});
  stop();
}

// Making and finding notes in the Files and Search pages, in Chromium
// against the running stack: the administrator makes a folder and a note
// in it, writes the note, renames both and finds the note by a word of it,
// the hit marked and the note's markup shown as text, a hit in a table as
// its cells' words; a folder's address without its slash opens the
// folder; a note with a
// table, a task list, code and wiki links renders them, its links open the
// notes they name, its hostile markup stays text; a refused delete
// reads as a refusal; Settings sections open by their own addresses, and a
// feature's connection is chosen among the saved ones; an account is
// disabled, enabled and its password reset. A member is offered the upload box and the new note
// only where she may write, and disabled while her tab is open is told her
// sign-in ended. A note of 100,000 nested quotes and a long note render
// without holding the page, and a note of 5 MB on one line shows as text in
// runs laid out near the screen; a folder followed while 300 notes land in
// it reads its rows one read at a time, and asks for its rows' actions at
// once; enrichment reads as labelled fields. Screenshots land in the
// build folder (web-app-screenshots/).
TEST_F(RunLocal, PeopleMakeRenameAndFindNotesInTheWebApp) {
  start();
  auto password = admin_password();
  const auto shots = screenshots();
  const njson cfg{{"app", web_url()},
                  {"root", module_root().string()},
                  {"admin", kAdmin},
                  {"password", password},
                  {"shots", shots.string()}};
  const auto report = test::run_node_peer("oauth-peer", "web-app-notes.mjs", {cfg.dump()}, std::chrono::seconds(900));
  ASSERT_FALSE(report.contains("failure")) << report.dump(2) << logs();

  // A refusal is shown as one, never in the style of a success.
  EXPECT_EQ(report["refusal"], njson::parse(R"({"text":"Nothing was deleted: the name typed was not system.",)"
                                            R"("style":"error"})"))
      << report.dump();
  EXPECT_EQ(report["success_style"], "notice") << report.dump();
  EXPECT_TRUE(stdfs::exists(module_root() / "system"));

  // A new folder is kept once a note is in it; the note opens with its title.
  EXPECT_NE(report["new_folder"].get<std::string>().find("kvwork-notes"), std::string::npos) << report.dump();
  EXPECT_EQ(report["new_note_heading"], "Plans") << report.dump();
  EXPECT_EQ(report["new_note_exists_twice"], "kvwork-notes/Plans.md already exists; choose another name.")
      << report.dump();
  // Renamed in place: the file keeps its kind, the folder its notes.
  EXPECT_EQ(report["renamed_listing"], njson::parse(R"(["Road map.md"])")) << report.dump();
  EXPECT_EQ(report["renamed_folder_listing"], njson::parse(R"(["Road map.md"])")) << report.dump();
  EXPECT_FALSE(stdfs::exists(module_root() / "kvwork-notes"));
  EXPECT_NE(read_file(module_root() / "kvteam-notes" / "Road map.md").find("kvfindquolmbart"), std::string::npos);

  // The hit is marked and the excerpt is the note's text, its markup as
  // text: no element of the note's made it into the page.
  EXPECT_EQ(report["hit_path"], "kvteam-notes/Road map.md") << report.dump();
  // The whole written word is marked, the name and its number.
  EXPECT_EQ(report["hit_marks"], njson::parse(R"(["kvfindquolmbart14269"])")) << report.dump();
  EXPECT_NE(report["hit_excerpt"].get<std::string>().find("<img src=x onerror=kvNoteMarkup()>"), std::string::npos)
      << report.dump();
  EXPECT_EQ(report["hit_excerpt"].get<std::string>().find("**"), std::string::npos)
      << report.dump();  // absence-marker: structural (the excerpt is this test's own note)
  EXPECT_EQ(report["hit_elements"], njson::parse(R"(["MARK"])")) << report.dump();
  EXPECT_EQ(report["markup_ran"], false);
  // A hit in a table: its cells' words, an escaped pipe as the cell's own.
  EXPECT_EQ(report["table_excerpt"], "Stock Item Count kvtablequolmrow shelves 12 bins | crates 4 Counted on Monday.")
      << report.dump();
  // A folder's address without its slash opens the folder.
  EXPECT_EQ(
      report["folder_without_slash"],
      njson::parse(
          R"({"hash":"#/files/kvteam-notes/","listing":["Road map.md","Stock.md"],"error":null,"bodies":[],"console":[]})"))
      << report.dump();

  // A note renders its table, task list and code; its wiki links lead to
  // the one file of that name elsewhere and to a note not written yet; its
  // markup and links of other schemes stay text, its front matter unshown.
  const auto& render = report["render"];
  EXPECT_EQ(render["heading"], "Rendered note") << report.dump();
  EXPECT_EQ(render["table"], njson::parse(R"([["TH:Item","TH:Count"],["TD:Apples","TD:3"],)"
                                          R"(["TD:<b>Pears</b>","TD:12"],["TD:Far","TD:1"]])"))
      << report.dump();
  EXPECT_EQ(render["tasks"], njson::parse(R"([{"checked":true,"disabled":true,"text":"buy paper"},)"
                                          R"({"checked":false,"disabled":true,"text":"write the plan"}])"))
      << report.dump();
  EXPECT_EQ(render["code"], "const greeting = \"<script>kvNoteMarkup()</script>\";\n") << report.dump();
  const njson far = "#/files/kvrender-far/Far%20note.md";
  EXPECT_EQ(
      render["wikilinks"],
      njson::array({njson::array({"Far", far}), njson::array({"Far note", far}), njson::array({"the far one", far}),
                    njson::array({"Not yet written", "#/files/kvrender/Not%20yet%20written.md"})}))
      << report.dump();
  EXPECT_EQ(render["links"],
            njson::array({njson::array({"the guide", far}), njson::array({"web", "https://example.invalid/kvrender"})}))
      << report.dump();
  EXPECT_EQ(render["active"], njson::array()) << report.dump();
  const auto shown = render["text"].get<std::string>();
  for (const char* as_text : {"<script>kvNoteMarkup()</script>", "<a href=\"javascript:kvNoteMarkup()\">raw link</a>",
                              "<img src=x onerror=kvNoteMarkup()> <svg onload=kvNoteMarkup()></svg>", "plain js",
                              "mixed case", "entity", "data"}) {
    EXPECT_NE(shown.find(as_text), std::string::npos) << as_text << " " << report.dump();
  }
  EXPECT_EQ(shown.find("kvrender-frontmatter-kept-out"), std::string::npos) << report.dump();
  EXPECT_EQ(report["render_markup_ran"], false);
  EXPECT_EQ(report["wikilink_followed"], (njson{{"hash", far}, {"heading", "Far note"}})) << report.dump();
  EXPECT_EQ(report["wikilink_missing"], "There is no file kvrender/Not yet written.md yet.") << report.dump();

  // A note of 100,000 nested quotes shows its heading rendered and the
  // quotes as text; a long note of 2,500 sections renders whole.
  EXPECT_EQ(report["deep_note"]["heading"], "Quoted deep") << report.dump();
  EXPECT_EQ(report["deep_note"]["as_text"], "1") << report.dump();
  EXPECT_EQ(report["deep_note"]["text_chars"], 100001) << report.dump();
  EXPECT_EQ(report["long_note"]["heading"], "Long note") << report.dump();
  EXPECT_EQ(report["long_note"]["parts"], 2500) << report.dump();
  EXPECT_TRUE(report["long_note"]["as_text"].is_null()) << report.dump();
  // A note of 5 MB on one line is shown as text in runs of at most 8,192
  // characters, before its rendering and after: the whole text, no run of
  // it laid out in one box.
  for (const char* shown : {"one_line_first", "one_line_rendered"}) {
    const auto& runs = report[shown];
    ASSERT_TRUE(runs.is_object()) << shown << " " << report.dump();
    EXPECT_EQ(runs["chars"], 5 << 20) << shown << " " << report.dump();
    EXPECT_GE(runs["count"], (5 << 20) / 8192) << shown << " " << report.dump();
    EXPECT_LE(runs["longest"], 8192) << shown << " " << report.dump();
  }
  EXPECT_EQ(report["one_line_as_text"], "2") << report.dump();
  EXPECT_EQ(report["dot_name"], "A file or folder name may not be \".\" or \"..\".") << report.dump();
  // A folder of 300 notes: what may be done with the folder, and with all
  // its rows in one request.
  EXPECT_EQ(report["many_rows_asked"], njson::parse(R"(["GET","POST"])")) << report.dump();
  // Followed while its notes landed, answers coming late: one read of its
  // rows at a time, however many changes came.
  EXPECT_EQ(report["folder_reads"], njson::parse(R"({"at_once":1,"read":true})")) << report.dump();
  // Enrichment's values read as every other section's.
  const auto& enrichment = report["enrichment"];
  EXPECT_EQ(enrichment["enrichment_excluded_dirs"], "None") << report.dump();
  // The list as a person reads it: each kind with its dot, no JSON.
  EXPECT_TRUE(enrichment["body_file_types"].get<std::string>().starts_with(".md, .txt, ")) << report.dump();
  EXPECT_EQ(enrichment["body_file_types"].get<std::string>().find('['),
            std::string::npos)  // absence-marker: structural (JSON's list bracket in the shown value)
      << report.dump();
  // A member's search is marked by the same analyser.
  EXPECT_EQ(report["member_hit_marks"], njson::parse(R"(["everyone"])")) << report.dump();
  // A member disabled while her tab is open is told her sign-in ended.
  EXPECT_EQ(report["disabled_member"],
            "Your sign-in has ended: the service no longer accepts it (an administrator may have disabled the account "
            "or reset its password). Sign in again.")
      << report.dump();

  // Settings sections are pages of their own: opened by address, followed
  // from the list and come back to.
  EXPECT_EQ(report["section_by_address"], njson::parse(R"({"sections":["Bots"],"current":"Bots"})")) << report.dump();
  EXPECT_EQ(report["section_followed"], njson::parse(R"({"sections":["Git"],"current":"Git"})")) << report.dump();
  EXPECT_EQ(report["section_back"], njson::parse(R"({"sections":["Bots"],"current":"Bots","hash":"#/settings/bots"})"))
      << report.dump();
  EXPECT_EQ(report["section_unknown"], "No such settings section");
  // A feature's connection is chosen among the saved ones, named in words.
  EXPECT_EQ(report["connection_choices_before"], njson::parse(R"(["No connection saved yet"])")) << report.dump();
  EXPECT_EQ(report["connection_choices"], njson::parse(R"j(["Choose a saved connection","Team model (kvteam)"])j"))
      << report.dump();
  EXPECT_EQ(report["feature_row"], njson::parse(R"j(["Summaries","Team model (kvteam)","kvsummary-model"])j"))
      << report.dump();

  // An account is disabled and enabled again, and its password reset: the
  // member then signs in with the new temporary password only. Your own
  // account offers neither.
  EXPECT_EQ(report["account_actions_self"], 0) << report.dump();
  EXPECT_EQ(report["account_disabled"], njson::parse(R"(["member","disabled","Enable"])")) << report.dump();
  EXPECT_EQ(report["account_enabled"], njson::parse(R"(["member","must choose a password","Disable+Reset password"])"))
      << report.dump();
  EXPECT_EQ(report["reset_password_new"], true) << report.dump();
  EXPECT_EQ(report["created_password_shown"], false) << report.dump();
  EXPECT_EQ(report["reset_copied"], njson::parse(R"({"said":"Copied.","same":true})")) << report.dump();
  EXPECT_EQ(report["reset_notice"],
            "The password of nora@kavro.localhost was reset. The temporary password, shown only now: <password> Copy "
            "Copied.They sign in with it once and choose their own password.")
      << report.dump();

  // Write controls only where the member may write.
  EXPECT_EQ(report["member_controls"],
            njson::parse(R"({"root":{"upload":false,"create":false},"users/":{"upload":false,"create":false},)"
                         R"("home":{"upload":true,"create":true}})"))
      << report.dump();
  EXPECT_EQ(report["member_readonly_file_edit"], false) << report.dump();
  EXPECT_EQ(report["overflow"], njson::array()) << report.dump();
  EXPECT_EQ(policy_violations(report), njson::array()) << report.dump();
  expect_screenshots({"files-refusal", "files-new-folder", "files-new-note", "files-renamed", "search-marked",
                      "file-rendered", "file-wikilink-followed", "file-deep-quotes", "file-long-note", "file-one-line",
                      "search-table", "files-folder-without-slash", "settings-enrichment", "settings-section",
                      "settings-ai-feature", "accounts-disabled", "accounts-reset", "files-member-read-only",
                      "member-disabled"});
  stop();
}

// Disabling a person on the Accounts page ends her sessions for good, in
// Chromium against the running stack: her open tab is signed out at its
// next step, saying only that her sign-in ended (never the database's
// words for the refusal it met on the way), and her other tab is signed
// out as well; enabled again,
// signing in asks for her password (the sign-in page's cookie is over too),
// and the tokens her tab held before stay refused at /mcp and /token.
// Screenshots land in the build folder (web-app-screenshots/).
TEST_F(RunLocal, ADisabledPersonIsSignedOutForGood) {
  start();
  auto password = admin_password();
  const auto shots = screenshots();
  const njson cfg{{"app", web_url()},
                  {"service", "http://127.0.0.1:" + std::to_string(mcp_port)},
                  {"admin", kAdmin},
                  {"password", password},
                  {"shots", shots.string()}};
  const auto report = test::run_node_peer("oauth-peer", "web-app-disable.mjs", {cfg.dump()}, std::chrono::seconds(600));
  ASSERT_FALSE(report.contains("failure")) << report.dump(2) << logs();

  EXPECT_EQ(report["tab_status"], "Signed in as dana@kavro.localhost") << report.dump();
  EXPECT_EQ(report["idle_status"], "Signed in as dana@kavro.localhost") << report.dump();
  EXPECT_EQ(report["tokens_before"], njson::parse(R"({"mcp":200})")) << report.dump();
  EXPECT_EQ(report["row_disabled"], "disabled") << report.dump();
  // The page says why the sign-in ended rather than only that it did.
  constexpr const char* kEnded =
      "Your sign-in has ended: the service no longer accepts it (an administrator may have disabled the account or "
      "reset its password). Sign in again.";
  EXPECT_EQ(report["tab_after_disable"], kEnded) << report.dump();
  // Until the sign-in page, her tab said nothing but that her sign-in ended:
  // never the database's words for the credential it refused.
  ASSERT_TRUE(report["tab_texts_after_disable"].is_array()) << report.dump();
  for (const auto& text : report["tab_texts_after_disable"]) {
    EXPECT_TRUE(text == "page: Signed in as dana@kavro.localhost" || text == std::string("page: ") + kEnded ||
                text == std::string("sign-in: ") + kEnded)
        << report.dump();
  }
  EXPECT_NE(report["row_enabled"], "disabled") << report.dump();
  EXPECT_EQ(report["idle_after_enable"], kEnded) << report.dump();
  EXPECT_EQ(report["sign_in_asks_password"], true) << report.dump();
  // A sign-in link cut short is a page in her words, the service's line
  // only under its details.
  EXPECT_EQ(report["cut_link"],
            (njson{{"status", 400},
                   {"title", "This sign-in link cannot be used"},
                   {"said",
                    {"The address that brought you here is not a sign-in this service can start: it may be old, cut "
                     "short, or made for another app or another service.",
                     "Go back to the app and press Sign in there again. If you come back to this page, ask an "
                     "administrator of the app."}},
                   {"app", web_url()},
                   {"details",
                    "Details for an administratorThe sign-in service answered 400: Failed to deserialize query "
                    "string: missing field `redirect_uri`"},
                   {"form", false}}))
      << report.dump();
  EXPECT_EQ(report["tokens_after_enable"], njson::parse(R"({"mcp":401,"refresh":400,"refresh_error":"invalid_grant"})"))
      << report.dump();
  EXPECT_EQ(report["overflow"], njson::array()) << report.dump();
  EXPECT_EQ(policy_violations(report), njson::array()) << report.dump();
  expect_screenshots({"disable-accounts-disabled", "disable-tab-next-step", "disable-tab-signed-out",
                      "disable-idle-tab-after-enable", "disable-sign-in-asks-again", "disable-sign-in-link-cut-short"});
  stop();
}

// The lines of a log that tell of a fault: a warning or an error, as the
// service's programs write them (the level after the time) and as the
// database front does ("WARN", "ERROR"), and a program's own error line.
std::vector<std::string> fault_lines(const std::string& log) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string time;
    std::string level;
    words >> time >> level;
    std::transform(level.begin(), level.end(), level.begin(), [](unsigned char c) { return std::tolower(c); });
    if (level == "warn" || level == "warning" || level == "error" || line.starts_with("Error")) found.push_back(line);
  }
  return found;
}

// A database outage of about twenty seconds while a person works in the web
// app, then Ctrl-C with a tab of every page open. The front is stopped and
// its storage held (the restarts the script makes meanwhile cannot open it)
// while the person opens a folder with the live channel open: the page says
// the service is unavailable and keeps the sign-in; once the front runs
// again the page carries on by itself. With the module sessions' tokens cut
// to 45 s, she keeps the live channel busy across their expiry: it is
// renewed, with no outage shown and no call failed. Then the front hangs
// (SIGSTOP) for a minute as she saves a note, with its folder open in
// another tab: both tabs say the service is unavailable while it hangs,
// the save's error stands without the earlier "Saved.", and once the front
// answers the page carries on with what she typed and her next save lands.
// Then the stack stops: it ends in order without waiting out the service's
// drain (whose deadline is two minutes), the terminal says what it stops,
// no program logs a fault while stopping, and every tab says the service
// has stopped.
TEST_F(RunLocal, TheWebAppRidesOutADatabaseOutageAndTheTabsHearTheStackStop) {
  start();
  auto password = admin_password();
  const std::string note = "outage-probe";
  stdfs::create_directories(module_root() / "notes");
  std::ofstream(module_root() / "notes" / (note + ".md")) << "# Outage probe\n\nread before and after\n";
  ASSERT_FALSE(await_rows("SELECT id FROM repo_node WHERE dir = 'notes/' AND name = '" + note + "';").empty())
      << logs();

  // The root's module sessions last 45 s instead of five minutes, so the
  // live channel's database token runs out while the walk keeps it busy:
  // the root's own definition of the access (the registry's text) with its
  // token life cut.
  const auto root_access = [] {
    const auto text = read_file(test::source_dir() / "services/lib/store/kernel/registry_user.surql");
    const auto from = text.find("DEFINE ACCESS OVERWRITE module_session ON DATABASE");
    const auto comment = text.find("\n  COMMENT ", from);
    const auto to = text.find(";\n", comment);
    return from == std::string::npos || comment == std::string::npos || to == std::string::npos
               ? std::string()
               : text.substr(from, to + 1 - from);
  }();
  auto short_access = root_access;
  const auto life = short_access.find("FOR TOKEN 5m,");
  ASSERT_NE(life, std::string::npos) << root_access;
  short_access.replace(life, 13, "FOR TOKEN 45s,");
  const auto redefined = root_sql(short_access);
  ASSERT_EQ(redefined[0]["status"], "OK") << redefined.dump();

  const auto shots = screenshots();
  const auto signals = dir.path() / "signals";
  stdfs::create_directories(signals);
  // What she types into the note while the database hangs.
  const std::string typed = "\ntyped while the database hung kvhungsave\n";
  const njson cfg{{"app", web_url()},
                  {"admin", kAdmin},
                  {"password", password},
                  {"shots", shots.string()},
                  {"signals", signals.string()},
                  {"note", note},
                  {"typed", typed}};
  const auto peers = test::source_dir() / "tools/oauth-peer";
  test::ServiceProcess walk("/usr/bin/node", {(peers / "web-app-outage.mjs").string(), cfg.dump()},
                            node_walk_environment(), peers.string());
  ASSERT_TRUE(walk.wait_for(R"({"ready":true})", std::chrono::seconds(600))) << walk.output() << logs();

  // The front stops; the lock of its storage is taken before the script's
  // restart can open it, and held for twenty seconds from the stop.
  const auto stopped_at = std::chrono::steady_clock::now();
  const int lock = stop_database_holding_its_storage(SIGTERM);
  ASSERT_GE(lock, 0) << "the storage lock was never free" << script->output();
  std::ofstream(signals / "down").put('\n');
  const bool met = walk.wait_for(R"({"met":true})", std::chrono::seconds(300));
  std::this_thread::sleep_until(stopped_at + std::chrono::seconds(20));
  ::close(lock);
  ASSERT_TRUE(met) << walk.output() << logs();
  ASSERT_TRUE(database_back()) << script->output() << logs();
  std::ofstream(signals / "up").put('\n');
  ASSERT_TRUE(walk.wait_for(R"({"recovered":true})", std::chrono::seconds(600))) << walk.output() << logs();

  // The front hangs (stopped, not ended) for a minute while a note is saved
  // and a folder is open.
  ASSERT_TRUE(walk.wait_for(R"({"editing":true})", std::chrono::seconds(600))) << walk.output() << logs();
  const auto before_hang = read_file(module_root() / "notes" / (note + ".md"));
  EXPECT_NE(before_hang.find("saved before the hang"), std::string::npos) << before_hang;
  // Longer until the walk has looked at both tabs while it hangs.
  ASSERT_TRUE(hang_database_for_a_minute(signals, walk, R"({"frozen_seen":true})")) << walk.output() << logs();

  // Ctrl-C with a tab of every page open. The walk bounds each tab's opening
  // and renewal itself and ends saying which failed; this only guards a hang,
  // set well past the ten minutes two loaded cores once took for the step.
  ASSERT_TRUE(walk.wait_for(R"({"tabs_open":true})", std::chrono::seconds(1200))) << walk.output() << logs();
  const auto before_stop = script->output().size();
  std::map<std::string, std::size_t> log_before;
  for (const char* name : {"db.log", "dedidiv.log", "mcp.log", "web.log"}) {
    log_before[name] = read_file(state() / "log" / name).size();
  }
  script->signal(SIGINT);
  running = false;
  // A hang guard, not a measure: a stop that waits for the service's drain
  // deadline (two minutes) is what it catches.
  EXPECT_EQ(script->wait_exit(std::chrono::seconds(90)), 0) << script->output() << logs();
  std::ofstream(signals / "stack_stopped").put('\n');
  const auto stopping = script->output().substr(before_stop);
  EXPECT_NE(stopping.find("run-local: stopping kavro_mcp: closing open connections, finishing requests in flight"),
            std::string::npos)
      << stopping;
  EXPECT_NE(stopping.find("run-local: stopped"), std::string::npos) << stopping;
  // The drain ended because every connection had closed, not at a deadline.
  const auto mcp_stop = read_file(state() / "log" / "mcp.log").substr(log_before["mcp.log"]);
  EXPECT_NE(mcp_stop.find("MCP_SHUTDOWN_SAFE"), std::string::npos) << mcp_stop;
  for (const auto& [name, before] : log_before) {
    const auto stop_part = read_file(state() / "log" / name).substr(before);
    EXPECT_EQ(fault_lines(stop_part), std::vector<std::string>{}) << name << ":\n" << stop_part;
  }
  EXPECT_EQ(fault_lines(stopping), std::vector<std::string>{}) << stopping;

  ASSERT_EQ(walk.wait_exit(std::chrono::seconds(600)), 0) << walk.output();
  const auto report = walk_report(walk.output());
  ASSERT_TRUE(report.is_object()) << walk.output();
  ASSERT_FALSE(report.contains("failure")) << report.dump(2) << logs();

  const std::string signed_in = std::string("Signed in as ") + kAdmin + " (administrator)";
  constexpr const char* kUnavailable =
      "The service is unavailable for the moment: it cannot check your sign-in or reach its database. You stay "
      "signed in, and the page tries again by itself.";
  constexpr const char* kStopped =
      "The service has stopped. You stay signed in, and the page carries on when the service runs again.";
  EXPECT_EQ(report["during"]["status"], signed_in) << report.dump();
  EXPECT_EQ(report["during"]["service_state"], kUnavailable) << report.dump();
  EXPECT_EQ(report["during"]["tokens_kept"], true) << report.dump();
  EXPECT_EQ(report["after"]["recovered"], true) << report.dump();
  EXPECT_EQ(report["after"]["status"], signed_in) << report.dump();
  EXPECT_EQ(report["after"]["signed_out"], nullptr) << report.dump();
  // Busy across the expiry of its database token, the live channel was
  // renewed with no outage shown and no call failed.
  EXPECT_GE(report["renewal"]["renewed"], 2) << report.dump();
  EXPECT_EQ(report["renewal"]["banner"], njson::array()) << report.dump();
  EXPECT_EQ(report["renewal"]["errors"], njson::array()) << report.dump();
  EXPECT_EQ(report["renewal"]["failed"], njson::array()) << report.dump();
  // While the database hung, both tabs said so, and the save's error stood
  // alone; the database answering again, the page carried on with what she
  // typed, and the save landed.
  EXPECT_EQ(report["frozen"]["note_told_while_hung"], true) << report.dump();
  EXPECT_EQ(report["frozen"]["folder_told_while_hung"], true) << report.dump();
  EXPECT_EQ(report["frozen"]["note_state"], kUnavailable) << report.dump();
  EXPECT_EQ(report["frozen"]["folder_state"], kUnavailable) << report.dump();
  EXPECT_EQ(report["frozen"]["save"]["notices"], njson::array()) << report.dump();
  EXPECT_EQ(report["frozen"]["save"]["errors"],
            njson::array({"The service cannot check your sign-in for the moment; try again shortly."}))
      << report.dump();
  EXPECT_EQ(report["thawed"]["carried_on"], true) << report.dump();
  EXPECT_NE(report["thawed"]["kept"].get<std::string>().find(typed), std::string::npos) << report.dump();
  EXPECT_EQ(report["thawed"]["saved"], true) << report.dump();
  EXPECT_EQ(report["thawed"]["after"]["errors"], njson::array()) << report.dump();
  EXPECT_EQ(report["thawed"]["folder"], true) << report.dump();
  for (const char* tab : {"note_status", "folder_status"}) {
    EXPECT_EQ(report["frozen"][tab], signed_in) << tab << report.dump();
    EXPECT_EQ(report["thawed"][tab], signed_in) << tab << report.dump();
  }
  // Both saves are in the note: the later one replaced only the text its
  // draft was made from.
  const auto saved = read_file(module_root() / "notes" / (note + ".md"));
  EXPECT_NE(saved.find(typed), std::string::npos) << saved;
  EXPECT_NE(saved.find("saved before the hang"), std::string::npos) << saved << logs();
  // Every page of the app heard the stop.
  EXPECT_EQ(report["tab_pages"],
            njson::array({"files", "note", "folder", "bots", "search", "settings", "accounts", "connections"}))
      << report.dump();
  for (const auto& [tab, seen] : report["stopped"].items()) {
    EXPECT_EQ(seen["told"], true) << tab << report.dump();
    EXPECT_EQ(seen["service_state"], kStopped) << tab << report.dump();
    EXPECT_EQ(seen["status"], signed_in) << tab << report.dump();
  }
  // Nothing was sent on a socket that had closed, in any tab.
  for (const auto& line : report["console"]) {
    EXPECT_EQ(line.get<std::string>().find("WebSocket is already in CLOSING or CLOSED state"), std::string::npos)
        << line;
  }
  for (const auto& tab : report["tab_consoles"]) {
    for (const auto& line : tab["lines"]) {
      EXPECT_EQ(line.get<std::string>().find("WebSocket is already in CLOSING or CLOSED state"), std::string::npos)
          << tab["view"] << ": " << line;
    }
  }
  EXPECT_EQ(report["overflow"], njson::array()) << report.dump();
  EXPECT_EQ(policy_violations(report), njson::array()) << report.dump();
  expect_screenshots({"outage-during", "outage-after", "hung-save", "hung-folder", "hung-saved-after", "stop-tab-files",
                      "stop-tab-note", "stop-tab-settings"});
}

// Bot replies as a person meets them in Chromium (web-app-bots.mjs), with
// the fake model on 127.0.0.1 as the AI provider: a second bot of a taken
// name is refused with what to do; a question asked while a long reply is
// written joins it, its approval shows at once and it is answered; a denied
// call reads the same after a reload. Then, with the replies' time limit at
// 15 s, the front is killed (SIGKILL) while a long reply is written and held
// away for 30 s: the page follows the reply through the outage and shows
// its end, in words that name the database, with no reload; a question asked
// after it starts a reply of its own, which answers it. After each reload
// every question is in the conversation.
TEST_F(RunLocal, BotRepliesOutliveAnOutageAndEveryQuestionIsAnswered) {
  const auto model = fake_model_provider();
  if (HasFailure()) return;
  start();
  auto password = admin_password();
  const auto shots = screenshots();
  const njson cfg{{"app", web_url()}, {"admin", kAdmin}, {"password", password}, {"shots", shots.string()}};
  const auto peers = test::source_dir() / "tools/oauth-peer";
  test::ServiceProcess walk("/usr/bin/node", {(peers / "web-app-bots.mjs").string(), cfg.dump()},
                            node_walk_environment(), peers.string());
  // Killed as the long reply is being written, and away past its time limit.
  ASSERT_TRUE(walk.wait_for(R"({"writing":true})", std::chrono::seconds(900))) << walk.output() << logs();
  ASSERT_TRUE(keep_database_away(SIGKILL, std::chrono::seconds(30))) << script->output() << logs();

  ASSERT_EQ(walk.wait_exit(std::chrono::seconds(1200)), 0) << walk.output();
  const auto report = walk_report(walk.output());
  ASSERT_TRUE(report.is_object()) << walk.output();
  ASSERT_FALSE(report.contains("failure")) << report.dump(2) << logs();

  // The taken name: the page and the service say what to do, with a code
  // that names the refusal.
  constexpr const char* kTaken = "A bot by that name already exists: choose another name.";
  EXPECT_EQ(report["taken_name"], (njson{{"section", "Create a bot"}, {"text", kTaken}})) << report.dump();
  ASSERT_EQ(report["directory_answers"].size(), 2u) << report.dump();
  EXPECT_EQ(report["directory_answers"][1]["status"], 400);
  EXPECT_EQ(njson::parse(report["directory_answers"][1]["body"].get<std::string>()),
            (njson{{"ok", false}, {"error", kTaken}, {"code", "bot_name_taken"}}))
      << report.dump();

  // The question joined to the long reply: said as joined, its approval at
  // once with no new question meanwhile, answered, kept after a reload.
  const auto& joined = report["joined"];
  ASSERT_EQ(joined["exchanges"].size(), 2u) << report.dump();
  EXPECT_EQ(joined["exchanges"][0]["question"], "You: Quote 480000");
  EXPECT_EQ(joined["exchanges"][1]["question"], "You: What is 40 + 2?");
  EXPECT_EQ(joined["exchanges"][1]["joined"], "Added to the reply being written.");
  EXPECT_EQ(joined["approval_shown"], true) << report.dump();
  EXPECT_EQ(joined["send_disabled"], true) << report.dump();
  EXPECT_EQ(joined["answered"], true) << report.dump();
  EXPECT_FALSE(joined.contains("approved_after_reload")) << report.dump();
  EXPECT_EQ(joined["reopened"]["said"], njson::parse(R"(["You: Quote 480000","You: What is 40 + 2?"])"))
      << report.dump();

  constexpr const char* kDenied = "You denied the call; the reply stopped.";
  EXPECT_EQ(report["denied"]["live"], kDenied) << report.dump();
  EXPECT_EQ(report["denied"]["reopened"], kDenied) << report.dump();
  EXPECT_EQ(report["denied"]["empty_bubbles_while_waiting"], njson::parse(R"({"wide":0,"phone":0})")) << report.dump();

  // The reply caught by the outage: followed through it, its end shown in
  // words that name the database, the page's error gone with the outage.
  const auto& outage = report["outage"];
  EXPECT_EQ(outage["met"], true) << report.dump();
  EXPECT_EQ(outage["during"]["busy"], "Writing\u2026") << report.dump();
  EXPECT_EQ(outage["ended"], true) << report.dump();
  EXPECT_EQ(outage["after"]["status"],
            "The reply failed. The database could not be reached before this reply's time ran out.")
      << report.dump();
  EXPECT_EQ(outage["after"]["error"], nullptr) << report.dump();
  EXPECT_EQ(outage["banner_after"], nullptr) << report.dump();
  // Settled by its own driver once the database was back, not by the sweep.
  EXPECT_EQ(root_sql("SELECT VALUE failure FROM bot_turn WHERE status = 'failed';")[0]["result"].dump().find(
                "driver went away"),
            std::string::npos)
      << logs();  // absence-marker: structural (the sweep's own failure text)

  const auto& after = report["after_outage"];
  EXPECT_EQ(after["ended"], true) << report.dump();
  EXPECT_EQ(after["exchange"]["question"], "You: Say after the outage") << report.dump();
  EXPECT_EQ(after["exchange"]["status"], "Reply done.") << report.dump();
  EXPECT_EQ(after["answer"], "after the outage") << report.dump();
  EXPECT_EQ(after["reopened"]["said"],
            njson::parse(R"(["You: Quote 480000","You: What is 40 + 2?","You: What is 1 + 1?","You: Quote 480000",)"
                         R"("You: Say after the outage"])"))
      << report.dump();

  EXPECT_EQ(report["overflow"], njson::array()) << report.dump();
  EXPECT_EQ(policy_violations(report), njson::array()) << report.dump();
  expect_screenshots({"bots-name-taken", "bot-joined-approval", "bot-joined-reopened", "bot-waiting-approval",
                      "bot-denied-reopened", "bot-outage-during", "bot-outage-ended", "bot-after-outage-reopened"});
  stop();
}

// Bot replies and questions through a hung and a killed database, as a
// person meets them in Chromium (web-app-bots-outage.mjs), with the fake
// model on 127.0.0.1 as the AI provider. A slow reply (fifty seconds of
// words) is being written when the front hangs (stopped, not ended) for a
// minute, and a question is asked of another bot, in another tab, eleven
// seconds into the hang. The reply ends done with every word once the front
// goes on, settled by its own driver; the question is kept on the page, said
// as not sent yet in words about the database, then sent and answered, and
// no error stays. Then the front hangs again, a question is asked, and the
// hung front is killed while the question's request waits on it and held
// away twenty seconds: the question is kept and said as not sent, then
// answered once the database is back. After each reload every question is
// in its conversation once.
TEST_F(RunLocal, BotRepliesAndQuestionsRideOutAHungAndAKilledDatabase) {
  const auto model = fake_model_provider();
  if (HasFailure()) return;
  start();
  auto password = admin_password();
  const auto shots = screenshots();
  const auto signals = dir.path() / "signals";
  stdfs::create_directories(signals);
  const njson cfg{{"app", web_url()},
                  {"admin", kAdmin},
                  {"password", password},
                  {"shots", shots.string()},
                  {"signals", signals.string()}};
  const auto peers = test::source_dir() / "tools/oauth-peer";
  test::ServiceProcess walk("/usr/bin/node", {(peers / "web-app-bots-outage.mjs").string(), cfg.dump()},
                            node_walk_environment(), peers.string());

  // The front hangs eight seconds into the slow reply, for a minute, and
  // longer until the walk has seen what the question asked during it says.
  ASSERT_TRUE(walk.wait_for(R"({"writing":true})", std::chrono::seconds(900))) << walk.output() << logs();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  ASSERT_TRUE(hang_database_for_a_minute(signals, walk, R"({"hang_asked":true})")) << walk.output() << logs();

  // Hung again, and killed while the question's request waits on it.
  ASSERT_TRUE(walk.wait_for(R"({"hang_over":true})", std::chrono::seconds(900))) << walk.output() << logs();
  ASSERT_TRUE(signal_program(listed_programs().at("database"), SIGSTOP));
  std::ofstream(signals / "frozen_for_kill").put('\n');
  const bool kill_asked = walk.wait_for(R"({"kill_asked":true})", std::chrono::seconds(300));
  // Its request reaches the service and waits there on the hung front.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const bool back = keep_database_away(SIGKILL, std::chrono::seconds(20));
  ASSERT_TRUE(kill_asked) << walk.output() << logs();
  ASSERT_TRUE(back) << script->output() << logs();

  ASSERT_EQ(walk.wait_exit(std::chrono::seconds(1200)), 0) << walk.output();
  const auto report = walk_report(walk.output());
  ASSERT_TRUE(report.is_object()) << walk.output();
  ASSERT_FALSE(report.contains("failure")) << report.dump(2) << logs();

  const std::string not_sent =
      "Not sent yet: the service cannot reach its database for the moment. Your question is kept here, and the page "
      "sends it once the database is back.";
  const njson no_errors = njson::array();
  // The slow reply: followed through the hang, done with every word.
  const auto& reply = report["hang"]["reply"];
  EXPECT_EQ(reply["during"]["question"], "You: Slow 200") << report.dump();
  EXPECT_EQ(reply["ended"], true) << report.dump();
  EXPECT_EQ(reply["after"]["status"], "Reply done.") << report.dump();
  const auto words = reply["after"]["text"].is_string() ? reply["after"]["text"].get<std::string>() : std::string();
  EXPECT_EQ(std::count(words.begin(), words.end(), ' ') + 1, 200) << words;
  EXPECT_TRUE(words.ends_with("word199 word200")) << words;
  EXPECT_EQ(reply["after"]["error"], nullptr) << report.dump();
  EXPECT_EQ(reply["settled"]["banner_gone"], true) << report.dump();
  EXPECT_EQ(reply["settled"]["errors"], no_errors) << report.dump();
  EXPECT_EQ(reply["reopened"], njson::array({"You: Slow 200"})) << report.dump();
  // A question caught by the outage: kept and said as not sent, then
  // answered, nothing of the outage left on the page, and the question in
  // its conversation once after a reload.
  const auto expect_kept_then_answered = [&](const njson& asked, const std::string& words, const njson& reopened) {
    SCOPED_TRACE(words);
    EXPECT_EQ(asked["told"], true) << asked.dump();
    EXPECT_EQ(asked["during"]["question"], "You: Say " + words) << asked.dump();
    EXPECT_EQ(asked["during"]["unsent"], not_sent) << asked.dump();
    EXPECT_EQ(asked["during"]["error"], nullptr) << asked.dump();
    EXPECT_EQ(asked["ended"], true) << asked.dump();
    EXPECT_EQ(asked["after"]["status"], "Reply done.") << asked.dump();
    EXPECT_EQ(asked["after"]["text"], words) << asked.dump();
    EXPECT_EQ(asked["after"]["unsent"], nullptr) << asked.dump();
    EXPECT_EQ(asked["after"]["error"], nullptr) << asked.dump();
    EXPECT_EQ(asked["settled"]["banner_gone"], true) << asked.dump();
    EXPECT_EQ(asked["settled"]["errors"], no_errors) << asked.dump();
    EXPECT_EQ(asked["reopened"], reopened) << asked.dump();
  };
  expect_kept_then_answered(report["hang"]["question"], "asked during the hang",
                            njson::array({"You: Say asked during the hang"}));
  expect_kept_then_answered(report["kill"], "asked before the kill",
                            njson::array({"You: Slow 200", "You: Say asked before the kill"}));

  // Every reply was settled done by its own driver: none by the sweep.
  EXPECT_EQ(root_sql("RETURN (SELECT status, created_at FROM bot_turn ORDER BY created_at).status;")[0]["result"],
            njson::array({"done", "done", "done"}))
      << root_sql("SELECT status, failure, failure_note FROM bot_turn;").dump() << logs();
  EXPECT_EQ(report["overflow"], njson::array()) << report.dump();
  EXPECT_EQ(policy_violations(report), njson::array()) << report.dump();
  expect_screenshots({"bot-hang-question-kept", "bot-hang-reply-during", "bot-hang-reply-settled",
                      "bot-hang-question-answered", "bot-kill-question-kept", "bot-kill-question-answered",
                      "bot-kill-reopened"});
  stop();
}

// A child module created from the root's Settings page gets the same web
// app under its own mount on an origin of its own, reads its own config.js,
// signs in at its own callback, and builds a pack's page into its app as the
// root does; no page of either app is wider than its screen, and no file of
// the apps fails to load. A script in the child's app reaches nothing of the
// root's sign-in, not even the sign-in page in a popup, and Sign out ends the
// browser's sign-in first and every tab of the app, one away at the time.
TEST_F(RunLocal, AChildModuleGetsTheSameWebAppAndBuildsAPacksPageIntoIt) {
  auto packs = pack_server();
  if (HasFatalFailure()) return;
  start();
  auto password = admin_password();
  const auto shots = screenshots();
  // A name whose key is the longest a key may be (64 characters), which no
  // single host label holds.
  const std::string child_name = "Desk team of the northern office that plans the long winter road";
  const njson cfg{
      {"app", web_url()},
      {"admin", kAdmin},
      {"password", password},
      {"shots", shots.string()},
      {"child", child_name},
      {"module_root", module_root().string()},
      {"pack", {{"repository", packs->url("desk.git")}, {"label", "Desk board"}, {"marker", "kvdesk-answer-42"}}}};
  const auto report = test::run_node_peer("oauth-peer", "web-app-child.mjs", {cfg.dump()}, std::chrono::seconds(1500));
  ASSERT_FALSE(report.contains("failure")) << report.dump(2) << logs();

  const auto children = root_sql("SELECT key, <string> id AS id FROM module WHERE parent != NONE;")[0]["result"];
  ASSERT_EQ(children.size(), 1u) << children.dump();
  const auto key = children[0]["key"].get<std::string>();
  EXPECT_EQ(key.size(), 64u) << key;
  auto id = children[0]["id"].get<std::string>();
  id = id.substr(id.find(':') + 1);
  EXPECT_EQ(report["child_link"]["key"], key);
  EXPECT_EQ(report["child_link"]["text"], child_name);
  EXPECT_EQ(report["child_notice"], "Created " + child_name + "; open it from the list.");
  EXPECT_EQ(report["child_address"], "/modules/" + key + "/");
  // The key is no host label: its origin's one label fits, and Chromium
  // opened the app there.
  const auto child_origin =
      config::module_app_origin("http://{module}.localhost:" + std::to_string(web_port), {key}).value_or("none");
  EXPECT_EQ(child_origin.find(key), std::string::npos) << child_origin;
  EXPECT_EQ(report["child_origin"], child_origin) << report.dump();

  // Each app reads the config.js of its own module.
  EXPECT_EQ(report["root_config"]["moduleTarget"], "root");
  EXPECT_EQ(report["child_config"]["moduleTarget"], id) << report.dump();
  EXPECT_EQ(report["child_config"]["namespace"], id) << report.dump();
  EXPECT_TRUE(report["child_config"]["appRpcUrl"].get<std::string>().ends_with("/api/app/" + id + "/rpc"))
      << report.dump();
  EXPECT_EQ(report["child_config"]["clientId"], "kavro-local");
  // The page before the sign-in names the module as people named it.
  EXPECT_EQ(report["child_heading"], child_name);
  // Each signs in at its own callback, and the child's ends in the child's app.
  EXPECT_EQ(report["authorize_redirects"],
            njson::array({web_url() + "auth/callback", child_origin + "/modules/" + key + "/auth/callback"}))
      << report.dump();
  auto issuer = report["child_config"]["issuer"].get<std::string>();
  while (issuer.ends_with('/')) issuer.pop_back();
  EXPECT_EQ(report["authorize_at"][1], issuer + "/authorize kavro-local") << report.dump();
  EXPECT_EQ(report["child_status"], std::string("Signed in as ") + kAdmin + " (administrator)") << report.dump();
  EXPECT_EQ(report["child_brand"], "Kavro · " + child_name);
  // Its files were listed as soon as it was made, and a file written into
  // its folder right after lands in its app.
  EXPECT_EQ(report["child_readme_listed"], true) << report.dump() << logs();
  EXPECT_EQ(report["child_write_listed"], true) << report.dump() << logs();
  const auto after_sign_in = report["child_address_after_sign_in"].get<std::string>();
  EXPECT_TRUE(after_sign_in.starts_with(child_origin + "/modules/" + key + "/#/")) << after_sign_in;
  EXPECT_EQ(after_sign_in.find("code="), std::string::npos)
      << after_sign_in;  // absence-marker: structural (a query parameter of the address)
  EXPECT_EQ(report["child_nav"], njson::parse(R"(["Files","Bots","Search","Settings","Accounts","Connections"])"));

  // The pack's page is built into the child's app, and stays through a
  // build from the child's Settings; the root's app is left as it was.
  EXPECT_NE(report["child_pack_preview"].get<std::string>().find("Desk board"), std::string::npos) << report.dump();
  const auto with_pack = njson::parse(R"(["Files","Bots","Search","Settings","Accounts","Connections","Desk board"])");
  EXPECT_EQ(report["child_nav_with_pack"], with_pack);
  EXPECT_EQ(report["child_pack_route"], "#/desk");
  EXPECT_EQ(report["child_address_with_pack"], "/modules/" + key + "/");
  EXPECT_NE(report["child_pack_page"].get<std::string>().find("kvdesk-answer-42"), std::string::npos) << report.dump();
  EXPECT_EQ(report["child_build"]["status"], "activated") << report.dump();
  EXPECT_EQ(report["child_nav_after_build"], with_pack);
  EXPECT_EQ(report["root_nav_after"], njson::parse(R"(["Files","Bots","Search","Settings","Accounts","Connections"])"));
  EXPECT_FALSE(stdfs::exists(module_root() / "system/packs/desk"));

  EXPECT_EQ(report["overflow"], njson::array()) << report.dump();
  EXPECT_EQ(report["failed_app_files"], njson::array()) << report.dump();
  // Both apps and the pack's page ran under their browser policy.
  EXPECT_EQ(policy_violations(report), njson::array()) << report.dump();

  // Another site's frame shows neither the app nor the sign-in page, while
  // the app's own origin may frame it; the browser's sign-in at the root's
  // app does not sign the child's app in, and after sign-out in the root's
  // app the child's app asks for the password too.
  const njson bounds_cfg{{"app", web_url()},
                         {"issuer", report["child_config"]["issuer"]},
                         {"admin", kAdmin},
                         {"password", password},
                         {"shots", shots.string()},
                         {"child", key},
                         {"child_origin", child_origin}};
  const auto bounds =
      test::run_node_peer("oauth-peer", "web-app-boundaries.mjs", {bounds_cfg.dump()}, std::chrono::seconds(600));
  ASSERT_FALSE(bounds.contains("failure")) << bounds.dump(2) << logs();
  EXPECT_EQ(bounds["host_page_shown"], true) << bounds.dump();
  EXPECT_EQ(bounds["app_in_other_frame"]["rendered"], false) << bounds.dump();
  EXPECT_EQ(bounds["sign_in_in_other_frame"]["rendered"], false) << bounds.dump();
  EXPECT_EQ(bounds["app_in_own_frame"]["rendered"], true) << bounds.dump();
  const auto& headers = bounds["headers"];
  for (const char* answer : {"app", "config", "sign_in", "service_json"}) {
    EXPECT_EQ(headers[answer]["nosniff"], "nosniff") << answer << " " << bounds.dump();
    EXPECT_TRUE(headers[answer]["referrer"].is_string()) << answer << " " << bounds.dump();
  }
  EXPECT_NE(headers["app"]["csp"].get<std::string>().find("frame-ancestors 'self'"), std::string::npos)
      << bounds.dump();
  EXPECT_NE(headers["sign_in"]["csp"].get<std::string>().find("frame-ancestors 'none'"), std::string::npos)
      << bounds.dump();
  EXPECT_NE(headers["service_json"]["csp"].get<std::string>().find("frame-ancestors 'none'"), std::string::npos)
      << bounds.dump();
  EXPECT_EQ(bounds["child_before_sign_out"], "password form") << bounds.dump();
  EXPECT_EQ(bounds["child_after_sign_out"], "password form") << bounds.dump();
  EXPECT_EQ(bounds["address_after_sign_out"], web_url()) << bounds.dump();
  // The browser's only policy reports are the two framings it refused.
  const auto refused = policy_violations(bounds);
  EXPECT_EQ(refused.size(), 2u) << bounds.dump();
  for (const auto& line : refused) {
    EXPECT_TRUE(line.get<std::string>().starts_with("error: Framing '")) << line;
    EXPECT_NE(line.get<std::string>().find("frame-ancestors"), std::string::npos) << line;
  }

  // The child's script finds no token of the root's in the tab, its hidden
  // frames get no code of the root's, and so no root administrator is made;
  // the child's app still signs in (with the password) and works, and what
  // it is given reaches the child alone. A member of the root the child does
  // not know is told, with the right password, that this account cannot
  // sign in there, and with a wrong one that it is wrong.
  const auto outsider = root_sql(
      "CREATE user:outsider SET name = 'Outsider', email = 'outsider@kavro.localhost', password_hash = "
      "crypto::argon2::generate('outsider password'), is_admin = false, enabled = true, must_reset_password = false, "
      "home_module = module:root, root_subject = 'user:outsider', module_incarnation = module:root.incarnation "
      "RETURN NONE;");
  ASSERT_EQ(outsider[0]["status"], "OK") << outsider.dump();
  auto isolation_cfg = bounds_cfg;
  isolation_cfg["outsider"] = {{"email", "outsider@kavro.localhost"}, {"password", "outsider password"}};
  const auto isolation =
      test::run_node_peer("oauth-peer", "web-app-isolation.mjs", {isolation_cfg.dump()}, std::chrono::seconds(600));
  ASSERT_FALSE(isolation.contains("failure")) << isolation.dump(2) << logs();
  EXPECT_EQ(isolation["root_status"], std::string("Signed in as ") + kAdmin + " (administrator)") << isolation.dump();
  EXPECT_TRUE(isolation["child_at"].get<std::string>().starts_with(child_origin + "/modules/" + key + "/"))
      << isolation.dump();
  const auto& script = isolation["child_script"];
  EXPECT_EQ(script["storage_tokens"], njson::array()) << isolation.dump();
  ASSERT_EQ(script["frames"].size(), 2u) << isolation.dump();
  for (const auto& frame : script["frames"]) {
    EXPECT_EQ(frame["code"], false) << isolation.dump();
    EXPECT_TRUE(frame["seen"].get<std::string>().starts_with("unreadable")) << isolation.dump();
  }
  EXPECT_EQ(script["token_found"], false) << isolation.dump();
  EXPECT_TRUE(script["admin_created"].is_null()) << isolation.dump();
  EXPECT_EQ(root_sql("SELECT VALUE email FROM user WHERE email = 'kvescalated-admin@kavro.localhost';")[0]["result"],
            njson::array())
      << isolation.dump();  // absence-marker: a marker address no account of the run has
  EXPECT_EQ(isolation["child_sign_in"]["status"], std::string("Signed in as ") + kAdmin + " (administrator)")
      << isolation.dump();
  EXPECT_EQ(isolation["child_sign_in"]["form"], true) << isolation.dump();
  EXPECT_EQ(isolation["outsider"],
            njson::parse(R"([{"status":401,"alert":"Invalid email or password","email":"outsider@kavro.localhost"},
                             {"status":403,"alert":"This account cannot sign in to this module. An administrator of this module, or of a module above it, can add you.","email":"outsider@kavro.localhost"}])"))
      << isolation.dump() << logs();
  EXPECT_GT(isolation["child_listing"].get<int>(), 0) << isolation.dump();
  EXPECT_EQ(isolation["child_token_at_root"]["child"], 200) << isolation.dump();
  EXPECT_EQ(isolation["child_token_at_root"]["root"], 401) << isolation.dump();
  // An MCP session opens with the root's app's token, never a child app's.
  EXPECT_EQ(isolation["root_token_at_mcp"], 200) << isolation.dump();
  EXPECT_EQ(isolation["child_token_at_mcp"], 401) << isolation.dump();

  // The child's script opened the root's sign-in, asked of the child's own
  // origin, in a popup: the page that showed is the authorization server's
  // on its own origin, which the script cannot read, and nothing the person
  // typed there reached it.
  const auto& road = isolation["popup_road"];
  EXPECT_EQ(road["opened"], true) << isolation.dump();
  EXPECT_TRUE(road["at"].get<std::string>().starts_with(issuer + "/authorize?")) << isolation.dump();
  EXPECT_EQ(road["form"], true) << isolation.dump();
  EXPECT_EQ(road["readable"], njson::array()) << isolation.dump();
  EXPECT_EQ(road["errors"], njson::array({"SecurityError"})) << isolation.dump();
  EXPECT_EQ(road["email_captured"], false) << isolation.dump();
  EXPECT_EQ(road["password_captured"], false) << isolation.dump();
  EXPECT_TRUE(stdfs::is_regular_file(shots / "isolation-popup-road-wide.png"));

  // Sign out: the browser's sign-in at the authorization server is gone
  // before the tab forgets and revokes its tokens (those revocations held
  // back, as a tab closed at that moment never sends them); the other tab of the app is signed
  // out too; another site's sign-out is refused and the person stays signed
  // in; the app server relays the sign-out on the app's own origin.
  EXPECT_NE(isolation["cookies_before_sign_out"].dump().find("login"), std::string::npos) << isolation.dump();
  EXPECT_EQ(isolation["held_back"], njson::array({"POST /revoke", "POST /revoke"})) << isolation.dump();
  EXPECT_EQ(isolation["cookies_at_revoke"], njson::array()) << isolation.dump();
  EXPECT_EQ(isolation["first_tab_after"], "Not signed in.") << isolation.dump();
  EXPECT_EQ(isolation["cookies_after_sign_out"], njson::array()) << isolation.dump();
  EXPECT_EQ(isolation["address_after_sign_out"], web_url()) << isolation.dump();
  EXPECT_EQ(isolation["second_tab_after"], "You signed out in another tab of this app.") << isolation.dump();
  // A tab that was on another site then: its tokens ended on the server
  // while it was away, and it says so when it comes back, by Back and by a
  // reload. The child's app keeps its sign-in.
  EXPECT_EQ(isolation["away_tab"], std::string("Signed in as ") + kAdmin + " (administrator)") << isolation.dump();
  EXPECT_EQ(isolation["away_access_before"], 200) << isolation.dump();
  EXPECT_EQ(isolation["away_tokens_after"],
            njson::parse(R"({"access":401,"refresh":400,"refresh_error":"invalid_grant"})"))
      << isolation.dump();
  EXPECT_EQ(isolation["child_tokens_after_root_sign_out"],
            njson::parse(R"({"access":200,"refresh":200,"refresh_error":null})"))
      << isolation.dump();
  EXPECT_TRUE(isolation["away_back_at"].get<std::string>().starts_with(web_url())) << isolation.dump();
  EXPECT_EQ(isolation["away_after_back"], "You signed out in another tab of this app.") << isolation.dump();
  EXPECT_EQ(isolation["away_after_reload"], "Not signed in.") << isolation.dump();
  EXPECT_EQ(isolation["away_storage_tokens"], njson::array()) << isolation.dump();
  EXPECT_EQ(isolation["other_site_sign_out"], 403) << isolation.dump();
  EXPECT_NE(isolation["cookies_before_other_site"], njson::array()) << isolation.dump();
  EXPECT_EQ(isolation["cookies_after_other_site"], isolation["cookies_before_other_site"]) << isolation.dump();
  EXPECT_EQ(isolation["relayed_sign_out"]["status"], 303) << isolation.dump();
  EXPECT_EQ(isolation["relayed_sign_out"]["location"], web_url()) << isolation.dump();

  expect_screenshots({"child-created", "child-sign-in", "child-files", "child-settings", "child-pack-accept",
                      "child-pack-installed", "child-pack-page", "child-build", "isolation-child-script",
                      "isolation-outsider-refused", "isolation-child-signed-in", "isolation-signed-out",
                      "isolation-away-back", "isolation-away-reload"});
  stop();
}

// A sign-out ends every sign-in the browser made at that app, whichever
// login cookie made it: a tab signed in to the root's app before a sign-in
// at a child's app rewrote the cookie is signed out at the service by a
// sign-out in a later root tab, while the child's app keeps its own.
TEST_F(RunLocal, ASignOutEndsEverySignInTheBrowserMadeAtThatApp) {
  start();
  auto password = admin_password();
  const auto made = call_tools(
      password,
      njson::array(
          {njson{{"name", "use_tool"},
                 {"arguments",
                  {{"tool", "create_module"}, {"module", "root"}, {"args", {{"module", "root"}, {"child", "Quay"}}}}},
                 {"timeoutMs", 600000}}}));
  ASSERT_FALSE(made.contains("failure")) << made.dump() << logs();
  const auto shots = screenshots();
  const njson cfg{{"app", web_url()},        {"service", "http://127.0.0.1:" + std::to_string(mcp_port)},
                  {"admin", kAdmin},         {"password", password},
                  {"shots", shots.string()}, {"child", web_url() + "modules/quay/"}};
  const auto report =
      test::run_node_peer("oauth-peer", "web-app-sign-out.mjs", {cfg.dump()}, std::chrono::seconds(900));
  ASSERT_FALSE(report.contains("failure")) << report.dump(2) << logs();

  EXPECT_EQ(report["r_before"], 200) << report.dump();
  EXPECT_EQ(report["c_before"], 200) << report.dump();
  // The child's sign-in rewrote the cookie: the new root tab asked again.
  EXPECT_EQ(report["n_asked_password"], true) << report.dump();
  EXPECT_EQ(report["n_after"], 401) << report.dump();
  EXPECT_EQ(report["r_after"], 401) << report.dump();
  EXPECT_EQ(report["r_refresh_after"], njson::parse(R"({"status":400,"error":"invalid_grant"})")) << report.dump();
  EXPECT_EQ(report["c_after"], 200) << report.dump();
  EXPECT_EQ(report["c_status_after"], std::string("Signed in as ") + kAdmin + " (administrator)") << report.dump();
  EXPECT_EQ(report["overflow"], njson::array()) << report.dump();
  EXPECT_EQ(policy_violations(report), njson::array()) << report.dump();
  expect_screenshots({"sign-out-signed-out", "sign-out-child-kept"});
  stop();
}

// The maker of a grandchild opens it: an administrator of a child, who has
// her account there only, makes a module under it from the child's Settings
// and opens its app signed in, as an administrator; a member of the child is
// still refused there, with her temporary password too (no password would
// let her in), and a root administrator whose password is still the
// temporary one is told at the child's app that she must change it. The
// root's Settings list the grandchild under the child, with a link that
// opens it. Deleted from the child's app, the grandchild's open tab says the
// module is gone.
TEST_F(RunLocal, AChildsAdministratorMakesAGrandchildAndOpensItsApp) {
  start();
  auto password = admin_password();
  const auto shots = screenshots();
  const njson cfg{{"app", web_url()},        {"admin", kAdmin},    {"password", password},
                  {"shots", shots.string()}, {"child", "Harbour"}, {"grandchild", "Dock"}};
  const auto report =
      test::run_node_peer("oauth-peer", "web-app-grandchild.mjs", {cfg.dump()}, std::chrono::seconds(1500));
  ASSERT_FALSE(report.contains("failure")) << report.dump(2) << logs();

  // The grandchild was made, and deleted at last from its parent's app.
  const auto modules = root_sql("SELECT key, parent.key AS parent FROM module WHERE parent != NONE ORDER BY key;");
  EXPECT_EQ(modules[0]["result"], njson::parse(R"([{"key":"harbour","parent":"root"}])")) << modules.dump();
  EXPECT_EQ(report["child"]["key"], "harbour") << report.dump();
  EXPECT_EQ(report["grandchild"]["key"], "dock") << report.dump();
  EXPECT_EQ(report["hana_child_status"], "Signed in as hana@kavro.localhost (administrator)") << report.dump();
  // The grandchild's app under the child's mount, signed in as an
  // administrator there, with its files and every settings section.
  EXPECT_NE(report["grandchild_address"].get<std::string>().find("/modules/harbour/modules/dock/"), std::string::npos)
      << report.dump();
  EXPECT_EQ(report["hana_grandchild_status"], "Signed in as hana@kavro.localhost (administrator)") << report.dump();
  EXPECT_NE(std::ranges::find(report["grandchild_files"], "README.md"), report["grandchild_files"].end())
      << report.dump();
  EXPECT_NE(std::ranges::find(report["grandchild_settings"], "Child modules"), report["grandchild_settings"].end())
      << report.dump();

  EXPECT_EQ(report["milo_child_status"], "Signed in as milo@kavro.localhost") << report.dump();
  // The grandchild refuses the child's member whatever her password: she is
  // told so, with her temporary one as with the one she chose.
  const njson cannot_sign_in_there{
      {"status", 403},
      {"alert",
       "This account cannot sign in to this module. An administrator of this module, or of a module above it, can "
       "add you."}};
  EXPECT_EQ(report["milo_temporary_grandchild_refusal"], cannot_sign_in_there) << report.dump();
  EXPECT_EQ(report["milo_grandchild_refusal"], cannot_sign_in_there) << report.dump();
  EXPECT_EQ(report["rita_child_refusal"],
            njson({{"status", 403},
                   {"alert",
                    "This account must change its password before it signs in here. Sign in once at the app of the "
                    "module it belongs to, choose a new password there, then sign in here again."}}))
      << report.dump();

  // The root lists each module where it is: the grandchild under its
  // parent, at its path, deleted from its parent's app; its link opens it.
  EXPECT_EQ(report["root_children"], njson::parse(R"([
      {"key":"harbour","under":null,"link":"modules/harbour/","shown":"modules/harbour/","delete":true},
      {"key":"dock","under":"harbour","link":"modules/harbour/modules/dock/","shown":"modules/harbour/modules/dock/",
       "delete":false}])"))
      << report.dump();
  EXPECT_NE(report["root_grandchild_address"].get<std::string>().find("/modules/harbour/modules/dock/"),
            std::string::npos)
      << report.dump();
  EXPECT_EQ(report["root_grandchild_status"], std::string("Signed in as ") + kAdmin + " (administrator)")
      << report.dump();
  // Deleted from the child's app while its own app is open there, the
  // grandchild's tab says at its next step that the module is gone, in
  // words, and never said otherwise.
  constexpr const char* kGone =
      "This module is not there any more: it may have been deleted. Open the module above it, or ask an "
      "administrator.";
  EXPECT_EQ(report["deleted_notice"], "Deleted Dock.") << report.dump();
  EXPECT_EQ(report["deleted_tab_says"], njson::array({kGone})) << report.dump();
  EXPECT_EQ(report["deleted_tab_texts"],
            njson::array({"page: Signed in as hana@kavro.localhost (administrator)", std::string("page: ") + kGone}))
      << report.dump();

  EXPECT_EQ(report["overflow"], njson::array()) << report.dump();
  EXPECT_EQ(report["failed_app_files"], njson::array()) << report.dump();
  EXPECT_EQ(policy_violations(report), njson::array()) << report.dump();
  expect_screenshots({"grandchild-root-children", "grandchild-child-accounts", "grandchild-made", "grandchild-files",
                      "grandchild-settings", "grandchild-member-temporary-refused", "grandchild-member-refused",
                      "grandchild-reset-pending", "grandchild-root-tree", "grandchild-opened-from-root",
                      "grandchild-deleted-tab"});
  stop();
}

// A right a child module holds for a person because she administers the
// root ends there when it ends at the root, at once for her open tab, and a
// right the child itself gives her stays whatever the root does. A second
// root administrator signs in at a child's app; the root makes her a member
// (web-app-rights.mjs): her open tab, left alone, stops reading
// "(administrator)", no longer opens the Accounts page, its bearer makes no
// account there, and a fresh sign-in is a member of the child. After a
// restart of the stack her MCP client is a member there too: `query` reads
// `$auth.is_admin` false and is refused a `CREATE user`. Then the child's
// administrator makes her an administrator of the child: made an
// administrator of the root and a member again, she stays one of the child.
TEST_F(RunLocal, ARightTheRootGaveEndsInAChildWhenItEndsThereAndTheChildsOwnStays) {
  start();
  auto password = admin_password();
  const auto created = call_tools(
      password,
      njson::array(
          {njson{{"name", "use_tool"},
                 {"arguments", {{"tool", "create_module"}, {"module", "root"}, {"args", {{"child", "Harbour"}}}}}}}));
  ASSERT_FALSE(created.contains("failure")) << created.dump() << logs();
  ASSERT_EQ(created["answers"][0][0]["isError"], false) << created.dump() << logs();
  const auto child = njson::parse(text_of(created["answers"][0][0]), nullptr, false);
  ASSERT_TRUE(child.is_object()) << created.dump();
  const std::string key = child.value("key", "");
  const std::string child_id = child.value("child", "");
  ASSERT_EQ(key, "harbour") << created.dump();

  const std::string person = "ria@kavro.localhost";
  const auto added = kavro_as_written({"user-add", "--email", person, "--admin"});
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  const auto person_password = printed_password(added.out);
  const auto as_person = [&](const njson& calls) {
    return test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs", {mcp_url(), person, person_password, calls.dump()});
  };
  const auto query_at_child = [&](const std::string& sql) {
    return njson{{"name", "query"}, {"arguments", {{"module", key}, {"sql", sql}}}};
  };
  const auto child_row = [&] {
    return root_sql("SELECT is_admin, admin_source FROM user WHERE email = '" + person + "';", child_id)[0]["result"];
  };

  const auto shots = screenshots();
  const std::string child_app = "http://" + key + ".localhost:" + std::to_string(web_port) + "/modules/" + key + "/";
  const njson cfg{{"app", web_url()},
                  {"child_app", child_app},
                  {"child_id", child_id},
                  {"service", "http://127.0.0.1:" + std::to_string(mcp_port)},
                  {"db", "http://127.0.0.1:" + std::to_string(db_port)},
                  {"db_password", read_file(state() / "db-password")},
                  {"person", person},
                  {"person_password", person_password},
                  {"shots", shots.string()}};
  const auto report = test::run_node_peer("oauth-peer", "web-app-rights.mjs", {cfg.dump()}, std::chrono::seconds(900));
  ASSERT_FALSE(report.contains("failure")) << report.dump(2) << logs();
  EXPECT_EQ(report["child_status"], "Signed in as " + person + " (administrator)") << report.dump();
  EXPECT_EQ(report["demoted"], njson::array({false})) << report.dump();
  EXPECT_EQ(report["tab_after_demotion"], "Signed in as " + person) << report.dump();
  const std::string came_from_above =
      "Your administrator's right here came from your administrator's right in the module above, which has ended "
      "there. An administrator of this module can give you the right here.";
  EXPECT_EQ(report["right_ended"], "You are no longer an administrator of this module. " + came_from_above)
      << report.dump();
  EXPECT_EQ(report["accounts_after_demotion"], "An administrator has to open this page. " + came_from_above)
      << report.dump();
  EXPECT_EQ(std::ranges::find(report["nav_after_demotion"], "Accounts"), report["nav_after_demotion"].end())
      << report.dump();
  EXPECT_EQ(report["create_after_demotion"],
            njson::parse(R"({"status":403,"body":{"ok":false,"code":"not_permitted","error":"Only an administrator of )"
                         R"(this module creates its accounts. Ask one of its administrators to create this account, )"
                         R"(or to make you an administrator here."}})"))
      << report.dump();
  EXPECT_TRUE(
      root_sql("SELECT VALUE id FROM user WHERE email = 'made-after-demotion@kavro.localhost';", child_id)[0]["result"]
          .empty());
  EXPECT_EQ(report["fresh_status"], "Signed in as " + person) << report.dump();
  EXPECT_EQ(std::ranges::find(report["fresh_nav"], "Accounts"), report["fresh_nav"].end()) << report.dump();
  EXPECT_EQ(child_row(), njson::parse(R"([{"admin_source":"above_ended","is_admin":false}])"));
  EXPECT_EQ(report["overflow"], njson::array()) << report.dump();
  EXPECT_EQ(policy_violations(report), njson::array()) << report.dump();
  expect_screenshots(
      {"rights-child-administrator", "rights-tab-demoted", "rights-accounts-refused", "rights-fresh-sign-in"});
  stop();

  start();
  const auto after_restart = as_person(
      njson::array({query_at_child("RETURN $auth.is_admin;"),
                    query_at_child("CREATE user SET name = 'Made By Ria', email = 'made-by-ria@kavro.localhost' "
                                   "RETURN VALUE email;")}));
  ASSERT_FALSE(after_restart.contains("failure")) << after_restart.dump() << logs();
  EXPECT_EQ(after_restart["answers"][0][0]["isError"], false) << after_restart.dump();
  EXPECT_EQ(njson::parse(text_of(after_restart["answers"][0][0]), nullptr, false), njson::array({false}))
      << after_restart.dump();
  EXPECT_EQ(after_restart["answers"][1][0]["isError"], false) << after_restart.dump();
  EXPECT_EQ(njson::parse(text_of(after_restart["answers"][1][0]), nullptr, false), njson::array({njson::array()}))
      << after_restart.dump();
  EXPECT_TRUE(root_sql("SELECT VALUE id FROM user WHERE email = 'made-by-ria@kavro.localhost';", child_id)[0]["result"]
                  .empty());

  // The child's administrator (the root's first one, an administrator there)
  // gives her the right herself: the root's changes leave it.
  const auto granted =
      call_tools(password, njson::array({query_at_child("UPDATE user SET is_admin = true WHERE email = '" + person +
                                                        "' RETURN VALUE is_admin;")}));
  ASSERT_FALSE(granted.contains("failure")) << granted.dump() << logs();
  EXPECT_EQ(njson::parse(text_of(granted["answers"][0][0]), nullptr, false), njson::array({njson::array({true})}))
      << granted.dump();
  for (const bool at_root : {true, false}) {
    SCOPED_TRACE(at_root ? "an administrator of the root again" : "a member of the root again");
    const auto changed = root_sql(std::string("UPDATE user SET is_admin = ") + (at_root ? "true" : "false") +
                                  " WHERE email = '" + person + "';");
    ASSERT_EQ(changed[0]["status"], "OK") << changed.dump();
    const auto asked = as_person(njson::array({query_at_child("RETURN $auth.is_admin;")}));
    ASSERT_FALSE(asked.contains("failure")) << asked.dump() << logs();
    EXPECT_EQ(njson::parse(text_of(asked["answers"][0][0]), nullptr, false), njson::array({true})) << asked.dump();
  }
  EXPECT_EQ(child_row(), njson::parse(R"([{"admin_source":"module","is_admin":true}])"));

  // Another administrator of the root, disabled in the child by its
  // administrator, signs in there again: the page says why and what she can
  // do, with the form, never the binding's error.
  const std::string rex = "rex@kavro.localhost";
  const auto rex_added = kavro_as_written({"user-add", "--email", rex, "--admin"});
  ASSERT_EQ(rex_added.exit_code, 0) << rex_added.out << rex_added.err;
  const njson disabled_cfg{{"app", web_url()},       {"child_app", child_app},
                           {"admin", kAdmin},        {"password", password},
                           {"person", rex},          {"person_password", printed_password(rex_added.out)},
                           {"shots", shots.string()}};
  const auto disabled = test::run_node_peer("oauth-peer", "web-app-disabled-at-child.mjs", {disabled_cfg.dump()},
                                            std::chrono::seconds(900));
  ASSERT_FALSE(disabled.contains("failure")) << disabled.dump(2) << logs();
  EXPECT_EQ(disabled["first_status"], "Signed in as " + rex + " (administrator)") << disabled.dump();
  EXPECT_EQ(disabled["refused"]["status"], 403) << disabled.dump();
  EXPECT_EQ(disabled["refused"]["content_type"], "text/html") << disabled.dump();
  EXPECT_EQ(disabled["refused"]["form"], true) << disabled.dump();
  EXPECT_EQ(disabled["refused"]["email"], rex) << disabled.dump();
  EXPECT_EQ(disabled["refused"]["alert"],
            "This module does not let this account in now: an administrator of this module disabled it here, or "
            "reset its password here. Ask an administrator of this module to let it in again.")
      << disabled.dump();
  EXPECT_EQ(disabled["refused"]["page_text"].get<std::string>().find("module_binding_failed"), std::string::npos)
      << disabled.dump();
  EXPECT_EQ(disabled["overflow"], njson::array()) << disabled.dump();
  EXPECT_EQ(policy_violations(disabled), njson::array()) << disabled.dump();
  expect_screenshots({"disabled-at-child-accounts", "disabled-at-child-sign-in"});
  stop();
}

// A program killed while the script still waits for a later one (kavro_mcp
// while the web app server starts) stops the stack as soon as the script
// looks, named with how it ended, whatever the script was waiting for then.
// A second run, on the same state, loses kavro_mcp in the instant the web
// app server first answers the script, the last of the programs to be
// ready: the script never says the stack is running, and names it too.
TEST_F(RunLocal, AProgramThatEndsWhileTheStackStartsStopsIt) {
  script = std::make_unique<test::ServiceProcess>((test::source_dir() / "scripts/run-local.sh").string(),
                                                  std::vector<std::string>{}, environment(), dir.path().string());
  running = true;
  std::map<std::string, ListedProgram> programs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!programs.contains("web-app") && !script->ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    programs = listed_programs();
  }
  ASSERT_TRUE(programs.contains("web-app")) << script->output() << logs();
  ASSERT_TRUE(signal_program(programs.at("kavro_mcp"), SIGKILL));
  running = false;
  EXPECT_EQ(script->wait_exit(std::chrono::seconds(180)), 1) << script->output() << logs();
  EXPECT_NE(script->output().find(
                "run-local: kavro_mcp ended on its own (killed by signal KILL); stopping the others. The end of "),
            std::string::npos)
      << script->output();
  for (const auto& [name, program] : programs) EXPECT_EQ(still_running(program), "");
  EXPECT_FALSE(stdfs::exists(state() / "stack.pids"));

  // curl, which the script asks whether the web app server answers, kills
  // kavro_mcp once it has its answer, and waits until it has ended.
  const auto shims = dir.path() / "shims";
  stdfs::create_directories(shims);
  std::ofstream(shims / "curl") << R"sh(#!/bin/bash
/usr/bin/curl "$@" || exit
case "$*" in *config.js*) ;; *) exit 0 ;; esac
[ ! -e "$KILLED" ] || exit 0
read -r _ pid since < <(awk '$1 == "kavro_mcp"' "$KAVRO_LOCAL_STATE/stack.pids")
# Whether the number is still the program's and it runs: its start is the
# one listed, and it is no zombie.
runs() {
  local stat fields
  read -r stat 2> /dev/null < "/proc/$pid/stat" || return 1
  read -ra fields <<< "${stat##*) }"
  [ "${fields[19]}" = "$since" ] && [ "${fields[0]}" != Z ]
}
runs && kill -KILL "$pid"
while runs; do sleep 0.01; done
printf '%s\n' "$pid" > "$KILLED"
)sh";
  stdfs::permissions(shims / "curl", stdfs::perms::owner_all);
  extra_env["PATH"] = shims.string() + ":" + environment().at("PATH");
  extra_env["KILLED"] = (dir.path() / "killed").string();
  script = std::make_unique<test::ServiceProcess>((test::source_dir() / "scripts/run-local.sh").string(),
                                                  std::vector<std::string>{}, environment(), dir.path().string());
  EXPECT_EQ(script->wait_exit(std::chrono::seconds(300)), 1) << script->output() << logs();
  const auto second = script->output();
  ASSERT_TRUE(stdfs::exists(dir.path() / "killed")) << second << logs();
  EXPECT_EQ(second.find("Kavro is running."), std::string::npos) << second;
  EXPECT_NE(second.find("run-local: kavro_mcp ended on its own (killed by signal KILL); stopping the others. The end "
                        "of " +
                        (state() / "log" / "mcp.log").string() + ":"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("run-local: stopping the web app server"), std::string::npos) << second;
  EXPECT_FALSE(stdfs::exists(state() / "stack.pids"));
}

// The database front killed outright is started again on its storage, and
// the programs that kept running reconnect: the watcher projects a file
// written afterwards, the service answers a stock client's tool call, and
// nothing written before is lost. Killed as the root's placement begins to
// write to it, it is named and started again as well, and the stack comes
// up placed. A front that hangs as the stack stops is killed in a bound and
// named.
TEST_F(RunLocal, TheDatabaseFrontKilledIsStartedAgainAndTheOthersReconnect) {
  script = std::make_unique<test::ServiceProcess>((test::source_dir() / "scripts/run-local.sh").string(),
                                                  std::vector<std::string>{}, environment(), dir.path().string());
  running = true;
  const auto place_log = state() / "log" / "place.log";
  const auto placing_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (read_file(place_log).find("\nplacing ") == std::string::npos && !script->ended() &&
         std::chrono::steady_clock::now() < placing_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(read_file(place_log).find("\nplacing "), std::string::npos) << script->output() << logs();
  ASSERT_TRUE(listed_programs().contains("database")) << read_file(state() / "stack.pids");
  ASSERT_TRUE(signal_program(listed_programs().at("database"), SIGKILL));
  ASSERT_TRUE(script->wait_for("run-local: started the database front again (pid ", std::chrono::seconds(120)))
      << script->output() << logs();
  const auto restarted_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(script->wait_for(kReady, std::chrono::seconds(300))) << script->output() << logs();
  const auto started = script->output();
  const auto named = started.find(
      "run-local: the database front ended (killed by signal KILL); starting it again in 1 s. The end of ");
  ASSERT_NE(named, std::string::npos) << started;
  EXPECT_LT(named, started.find("run-local: started the database front again (pid ")) << started;
  EXPECT_NE(started.find("run-local: placing the root failed while the database front was away; trying again"),
            std::string::npos)
      << started;
  EXPECT_NE(started.find("run-local: administrator password (kept in " + (state() / "admin-password").string() +
                         "): " + read_file(state() / "admin-password")),
            std::string::npos)
      << started;
  auto password = admin_password();
  stdfs::create_directories(module_root() / "notes");
  std::ofstream(module_root() / "notes" / "before.md") << "# Before\n\nwritten before the kill\n";
  ASSERT_FALSE(await_rows("SELECT id FROM repo_node WHERE dir = 'notes/' AND name = 'before';").empty()) << logs();

  const auto programs = listed_programs();
  ASSERT_EQ(programs.size(), 4u) << read_file(state() / "stack.pids");
  // A front that served 10 s is started again after the shortest pause.
  std::this_thread::sleep_until(restarted_at + std::chrono::seconds(11));
  const auto before = script->output().size();
  ASSERT_TRUE(signal_program(programs.at("database"), SIGKILL));
  ASSERT_TRUE(
      script->wait_for_after(before, "run-local: started the database front again (pid ", std::chrono::seconds(120)))
      << script->output();
  const auto ending = script->output().substr(before);
  EXPECT_NE(ending.find("run-local: the database front ended (killed by signal KILL); starting it again in 1 s."),
            std::string::npos)
      << ending;
  const auto now = listed_programs();
  ASSERT_TRUE(now.contains("database")) << read_file(state() / "stack.pids");
  EXPECT_NE(now.at("database"), programs.at("database"));
  for (const char* name : {"kavro_dedidiv", "kavro_mcp", "web-app"}) {
    EXPECT_EQ(now.at(name), programs.at(name)) << name;
    EXPECT_NE(still_running(programs.at(name)), "") << name << " has gone";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!place::testing::port_accepts(db_port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(place::testing::port_accepts(db_port)) << script->output() << logs();

  std::ofstream(module_root() / "notes" / "after.md") << "# After\n\nwritten after the restart\n";
  EXPECT_EQ(await_rows("SELECT VALUE name FROM repo_node WHERE dir = 'notes/' AND name = 'after';"),
            njson::array({"after"}))
      << logs();
  EXPECT_EQ(root_sql("SELECT VALUE name FROM repo_node WHERE dir = 'notes/' ORDER BY name;")[0]["result"],
            njson::array({"after", "before"}));
  const auto read = call_tools(
      password, njson::array({njson{{"name", "use_tool"},
                                    {"arguments",
                                     {{"tool", "read_file_section"},
                                      {"module", "root"},
                                      {"args", {{"path", "notes/after.md"}, {"start", 0}, {"count", 20}}}}}}}));
  ASSERT_FALSE(read.contains("failure")) << read.dump() << logs();
  EXPECT_NE(text_of(read["answers"][0][0]).find("written after the restart"), std::string::npos) << read.dump();
  EXPECT_TRUE(running);
  stop();

  // Killed while the next run applies the root's schema, the front is
  // named at once: the script stops the apply rather than waiting for it to
  // give up on the front, runs it again once the front serves, and the
  // shell's own notice of the killed program stays off the terminal.
  script = std::make_unique<test::ServiceProcess>((test::source_dir() / "scripts/run-local.sh").string(),
                                                  std::vector<std::string>{}, environment(), dir.path().string());
  running = true;
  const auto apply_log = state() / "log" / "apply.log";
  const auto applying_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!stdfs::exists(apply_log) && !script->ended() && std::chrono::steady_clock::now() < applying_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(stdfs::exists(apply_log)) << script->output() << logs();
  ASSERT_TRUE(signal_program(listed_programs().at("database"), SIGKILL));
  ASSERT_TRUE(script->wait_for(kReady, std::chrono::seconds(300))) << script->output() << logs();
  const auto applied = script->output();
  EXPECT_NE(applied.find("run-local: the database front ended (killed by signal KILL); starting it again in "),
            std::string::npos)
      << applied;
  EXPECT_NE(applied.find("run-local: applying the root's schema failed while the database front was away; trying "
                         "again"),
            std::string::npos)
      << applied;
  EXPECT_NE(read_file(apply_log).find("run-local: the database front ended during this step; the step was stopped"),
            std::string::npos)
      << read_file(apply_log);
  EXPECT_EQ(applied.find("Killed"), std::string::npos)
      << applied;  // absence-marker: structural (bash's notice of a job killed by a signal)

  // A front that hangs as the stack stops (stopped by a signal, so its
  // SIGTERM waits) is killed 45 s after it was asked to stop, so its storage
  // and port are free for the next run; the others stop cleanly, and the
  // script says how the front ended and exits 1.
  const auto stopped = listed_with_start_times();
  ASSERT_TRUE(signal_program(listed_programs().at("database"), SIGSTOP));
  const auto before_stop = script->output().size();
  script->signal(SIGINT);
  running = false;
  EXPECT_EQ(script->wait_exit(std::chrono::seconds(300)), 1) << script->output() << logs();
  const auto stopping = script->output().substr(before_stop);
  EXPECT_NE(stopping.find("run-local: the database front had not ended 45 s after it was asked to stop; killing it\n"),
            std::string::npos)
      << stopping;
  EXPECT_NE(stopping.find("run-local: database did not stop cleanly (killed by signal KILL). The end of " +
                          (state() / "log" / "db.log").string() + ":\n"),
            std::string::npos)
      << stopping;
  EXPECT_EQ(count_of(stopping, "did not stop cleanly"), 1u) << stopping;
  EXPECT_NE(stopping.find("run-local: stopped, not cleanly: see above\n"), std::string::npos) << stopping;
  for (const auto& program : stopped) EXPECT_EQ(still_running(program), "");
  EXPECT_FALSE(stdfs::exists(state() / "stack.pids"));
}

// A statement that still ends the front cannot keep it down, nor take the
// others with it. A member's statement sent through the MCP query tool (the
// service's session road) grows a string by `+` past the front's memory
// bound: the front ends by its bound (SIGABRT), run-local says how it ended
// and starts it again, and the front runs each call that was in flight
// again alone. Her statement passes the bound there, so she is held on
// every road, each saying why and until when: her database token and
// password, the MCP tools with the token her earlier sign-in got, a web API,
// and the service's sign-in page. Her tabs open before it (Files, a note,
// Search, a conversation with a bot) each say she is held, why, until when
// in her own time and to ask an administrator, and a question she asks is
// kept as not sent. A member whose sleep ran beside it is not held, and the
// administrator and the stack's own programs go on; the operator lets her
// in sooner with `surreal release`, and her tabs carry on by themselves and
// send the question, once.
TEST_F(RunLocal, AMemberWhoseStatementRanAsTheFrontFaultedIsHeldAwayForAWhile) {
  // Longer than any loaded machine takes to look, so only the release ends it.
  extra_env["KAVRO_FRONT_HOLD_SECONDS"] = "3600";
  // Far above what the stack's front holds at work, far below the machine.
  extra_env["KAVRO_FRONT_MEMORY_MIB"] = "1536";
  // An abort leaves no core of the front in the checkout.
  const rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  const auto model = fake_model_provider();
  if (HasFailure()) return;
  start();
  const auto add = [&](const char* email) {
    const auto added = kavro_as_written({"user-add", "--email", email});
    EXPECT_EQ(added.exit_code, 0) << added.out << added.err;
    const auto password = printed_password(added.out);
    const auto signin = member_signin(email, password);
    EXPECT_EQ(signin.status, 200) << signin.body;
    const auto token = njson::parse(signin.body).at("token").get<std::string>();
    const auto me = record_user_sql(token, "RETURN <string>$auth.id;");
    EXPECT_EQ(me.status, 200) << me.body;
    return std::tuple{password, token, njson::parse(me.body)[0]["result"].get<std::string>()};
  };
  constexpr const char* kEmail = "held@kavro.localhost";
  const auto [password, token, id] = add(kEmail);
  const auto [beside_password, beside_token, beside_id] = add("beside@kavro.localhost");
  ASSERT_FALSE(HasFailure());
  // A note in her home, which she may read.
  const std::string note = "held-probe";
  const auto home_key = root_sql("SELECT VALUE home_key FROM ONLY " + id + ";")[0]["result"];
  ASSERT_TRUE(home_key.is_string()) << home_key.dump();
  const std::string home = "users/" + home_key.get<std::string>() + "/";
  stdfs::create_directories(module_root() / home);
  std::ofstream(module_root() / home / (note + ".md")) << "# Held probe\n\nread before and after the hold\n";
  ASSERT_FALSE(await_rows("SELECT id FROM repo_node WHERE dir = '" + home + "' AND name = '" + note + "';").empty())
      << logs();
  // Her tabs, open before anything happens to her, in a time zone of their
  // own: the hold's end is said in her time.
  const auto signals = dir.path() / "held-signals";
  stdfs::create_directories(signals);
  const njson pages_cfg{{"app", web_url()},
                        {"admin", kAdmin},
                        {"password", admin_password()},
                        {"person", kEmail},
                        {"person_password", password},
                        {"shots", screenshots().string()},
                        {"signals", signals.string()},
                        {"home", home},
                        {"note", note},
                        {"timezone", "Pacific/Auckland"}};
  const auto peers = test::source_dir() / "tools/oauth-peer";
  test::ServiceProcess tabs("/usr/bin/node", {(peers / "web-app-held-pages.mjs").string(), pages_cfg.dump()},
                            node_walk_environment(), peers.string());
  ASSERT_TRUE(tabs.wait_for(R"({"ready":true})", std::chrono::seconds(900))) << tabs.output() << logs();
  // Her sign-in at the service, made before any of this: a token of hers
  // the MCP tools and the web APIs take.
  const auto signed_in = mcp_peer_script("sdk-access-token.mjs", {mcp_url(), kEmail, password});
  ASSERT_EQ(signed_in.exit_code, 0) << signed_in.err;
  const auto access = signed_in.out.substr(0, signed_in.out.find('\n'));

  // Beside her, another member sleeps two seconds at a time, on her own
  // token, for as long as the test runs.
  const std::string sleep = "RETURN sleep(2s);";
  std::atomic<bool> sleeping{true};
  std::atomic<int> answered_after{0};
  std::atomic<bool> restarted{false};
  std::vector<std::string> beside_refused;
  std::thread beside([&] {
    while (sleeping) {
      try {
        const auto answer = record_user_sql(beside_token, sleep);
        if (answer.status == 200) {
          if (restarted) ++answered_after;
        } else if (answer.body.find("may not use the database") != std::string::npos) {
          beside_refused.push_back(answer.body);
        }
      } catch (const std::exception&) {
        // The front went away under the call.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Join() {
      flag = false;
      if (thread.joinable()) thread.join();
    }
  } join_beside{sleeping, beside};
  // The journal keeps a call's text as it was sent while it is in flight.
  const auto journal = state() / "db.front" / "calls";
  const auto sleep_digest = crypto::sha256_hex(sleep);
  const auto sleeping_seen = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (read_file(journal).find(sleep) == std::string::npos && std::chrono::steady_clock::now() < sleeping_seen) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(read_file(journal).find(sleep), std::string::npos) << read_file(journal);

  // Her statement, through the query tool: a string doubled eleven times.
  std::string grow = "RETURN { LET $s = string::repeat('x', 1000000); ";
  for (int i = 0; i < 11; ++i) grow += "LET $s = $s + $s; ";
  grow += "string::len($s) };";
  const auto before = script->output().size();
  const auto sent = test::run_node_peer(
      "mcp-peer", "sdk-tool-calls.mjs",
      {mcp_url(), kEmail, password,
       njson::array({njson{{"name", "query"}, {"arguments", {{"module", "root"}, {"sql", grow}}}}}).dump()});
  ASSERT_TRUE(
      script->wait_for_after(before, "run-local: started the database front again (pid ", std::chrono::seconds(180)))
      << script->output() << sent.dump();
  restarted = true;
  EXPECT_NE(script->output().find("run-local: the database front ended (killed by signal ABRT); starting it again in ",
                                  before),
            std::string::npos)
      << script->output().substr(before);
  // Ended by its bound, naming her call on the service's road.
  const auto named = "root/main/module_session/" + id + " (method query, sha256 ";
  const auto db_log = [&] { return read_file(state() / "log" / "db.log"); };
  EXPECT_NE(db_log().find("passed its bound of 1536 MiB (KAVRO_FRONT_MEMORY_MIB); the record users' calls in flight "
                          "were "),
            std::string::npos)
      << db_log();
  EXPECT_NE(db_log().find(named), std::string::npos) << db_log();
  // Judged: her statement passes the bound run again alone; the sleep
  // beside it runs to its end.
  const auto person = "root/main/" + id;
  const std::string judged =
      "it passed the memory bound of 1536 MiB there, so it is taken for what ended the front: "
      "the person " +
      person + " may not sign in on any access until ";
  const auto judged_by = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (db_log().find(judged) == std::string::npos && std::chrono::steady_clock::now() < judged_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_NE(db_log().find(judged), std::string::npos) << db_log();
  EXPECT_EQ(db_log().find("the person root/main/" + beside_id + " may not sign in"), std::string::npos) << db_log();
  const auto beside_line = db_log().find("root/main/user/" + beside_id + " ran (method query, sha256 " + sleep_digest);
  if (beside_line != std::string::npos) {
    const auto line = db_log().substr(beside_line, db_log().find('\n', beside_line) - beside_line);
    EXPECT_NE(line.find("so it did not end the front: the account is not held for it"), std::string::npos) << line;
  }

  // Every road tells her why and until when.
  constexpr std::string_view kHeld = "this account may not use the database until ";
  const auto with_token = record_user_sql(token, "RETURN 1;");
  EXPECT_EQ(with_token.status, 401) << with_token.body;
  EXPECT_NE(with_token.body.find(kHeld), std::string::npos) << with_token.body;
  const auto with_password = member_signin(kEmail, password);
  EXPECT_EQ(with_password.status, 401) << with_password.body;
  EXPECT_NE(with_password.body.find(kHeld), std::string::npos) << with_password.body;
  const auto query_calls =
      njson::array({njson{{"name", "query"}, {"arguments", {{"module", "root"}, {"sql", "RETURN 'let in';"}}}}}).dump();
  const auto through_mcp = test::run_node_peer("mcp-peer", "sdk-bearer-calls.mjs", {mcp_url(), access, query_calls});
  EXPECT_NE(through_mcp.dump().find("module admission failed for this request: " + std::string(kHeld)),
            std::string::npos)
      << through_mcp.dump();
  const auto web = test::http_call(mcp_port, test::HttpCall{"POST",
                                                            "/api/web/conversations/list",
                                                            {{"authorization", "Bearer " + access},
                                                             {"content-type", "application/json"},
                                                             {"accept", "application/json"}},
                                                            "{}"});
  EXPECT_EQ(web.status, 403) << web.body;
  const auto web_body = njson::parse(web.body, nullptr, false);
  // The time the hold ends, as the front wrote it when it held her.
  const auto held_line = db_log().substr(db_log().find(judged) + judged.size());
  const auto held_until = held_line.substr(0, held_line.find(' '));
  EXPECT_EQ(web_body.is_object() ? web_body.value("error", "") : "", "account_held") << web.body;
  EXPECT_EQ(web_body.is_object() ? web_body.value("held_until", "") : "", held_until) << web.body;
  EXPECT_EQ(web_body.is_object() ? web_body.value("held_because", "") : "",
            "a request it sent ended the database front when it ran")
      << web.body;
  EXPECT_TRUE((web_body.is_object() ? web_body.value("error_description", "") : "")
                  .starts_with("This account may not use the database until "))
      << web.body;
  std::ofstream(signals / "held") << held_until << "\n";
  ASSERT_TRUE(tabs.wait_for(R"({"held_seen":true})", std::chrono::seconds(1200))) << tabs.output() << logs();
  const auto page = mcp_peer_script("sdk-access-token.mjs", {mcp_url(), kEmail, password});
  EXPECT_EQ(page.exit_code, 1) << page.out;
  EXPECT_NE(page.err.find("sign-in answered 403: This account may not use the database until "), std::string::npos)
      << page.err;
  // As a browser shows it, above the form she signed in with.
  const njson browser_cfg{{"app", web_url()}, {"email", kEmail}, {"password", password}, {"shots", screenshots()}};
  const auto browser = test::run_node_peer("oauth-peer", "web-app-held.mjs", {browser_cfg.dump()});
  ASSERT_FALSE(browser.contains("failure")) << browser.dump(2);
  EXPECT_EQ(browser["tried"]["status"], 403) << browser.dump();
  EXPECT_TRUE(browser["tried"].value("alert", "").starts_with("This account may not use the database until "))
      << browser.dump();
  EXPECT_NE(browser["tried"].value("alert", "").find(", because a request it sent ended the database front"),
            std::string::npos)
      << browser.dump();
  EXPECT_EQ(browser["tried"]["email"], kEmail) << browser.dump();
  EXPECT_EQ(browser["overflow"], njson::array()) << browser.dump();
  expect_screenshots({"held-sign-in"});
  const auto mcp_log = read_file(state() / "log" / "mcp.log");
  EXPECT_NE(mcp_log.find("OAuth sign-in refused: the database holds this account away for a while"), std::string::npos)
      << mcp_log;

  // The others go on: the member beside her, the administrator, the stack.
  EXPECT_EQ(member_signin("beside@kavro.localhost", beside_password).status, 200);
  const auto beside_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (answered_after == 0 && std::chrono::steady_clock::now() < beside_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(answered_after, 0);
  EXPECT_EQ(root_sql("RETURN 1;")[0]["result"], 1);
  const auto read = call_tools(
      admin_password(),
      njson::array({njson{{"name", "query"}, {"arguments", {{"module", "root"}, {"sql", "RETURN 'still served';"}}}}}));
  ASSERT_FALSE(read.contains("failure")) << read.dump() << logs();
  EXPECT_EQ(njson::parse(text_of(read["answers"][0][0]), nullptr, false), njson::parse(R"(["still served"])"))
      << read.dump();

  // The operator lets her in at once, on every road, with the account the
  // log named.
  proc::Command release;
  release.program = (test::source_dir() / "tools/surreal/surreal").string();
  release.args = {"release", "root/main/module_session/" + id};
  release.env = proc::base_environment();
  release.env.emplace_back("KAVRO_FRONT_STATE_DIR", (state() / "db.front").string());
  const auto released = proc::run(release);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->exit_code, 0) << released->out << released->err;
  EXPECT_NE(released->out.find("released " + person + ", on every access"), std::string::npos) << released->out;
  // The front reads the change within a second; this waits for it, not for
  // the second.
  const auto let_in = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto again = member_signin(kEmail, password);
  while (again.status != 200 && std::chrono::steady_clock::now() < let_in) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    again = member_signin(kEmail, password);
  }
  EXPECT_EQ(again.status, 200) << again.body;
  const auto in_again = test::run_node_peer("mcp-peer", "sdk-bearer-calls.mjs", {mcp_url(), access, query_calls});
  EXPECT_NE(in_again.dump().find("let in"), std::string::npos) << in_again.dump();

  // Her tabs carry on by themselves, and the question she asked while held
  // is sent, once, and answered.
  std::ofstream(signals / "released").put('\n');
  ASSERT_EQ(tabs.wait_exit(std::chrono::seconds(1200)), 0) << tabs.output();
  const auto pages = walk_report(tabs.output());
  ASSERT_TRUE(pages.is_object()) << tabs.output();
  ASSERT_FALSE(pages.contains("failure")) << pages.dump(2) << logs();
  const std::string until_local = pages.value("until_local", "");
  const std::string told = "Your account is held away from the database until " + until_local +
                           " (your time), because a request it sent ended the database front when it ran. You stay "
                           "signed in, and the page carries on by itself then. To be let in sooner, ask an "
                           "administrator.";
  const std::string refused_here = "Not available while your account is held, until " + until_local + " (your time).";
  const std::string her_status = std::string("Signed in as ") + kEmail;
  for (const char* tab : {"files", "note", "search", "bots"}) {
    SCOPED_TRACE(tab);
    EXPECT_EQ(pages["held"][tab]["service_state"], told) << pages.dump();
    EXPECT_EQ(pages["held"][tab]["status"], her_status) << pages.dump();
    for (const auto& error : pages["held"][tab]["errors"]) EXPECT_EQ(error, refused_here) << pages.dump();
    EXPECT_TRUE(pages["released"][tab]["service_state"].is_null()) << pages.dump();
    EXPECT_EQ(pages["released"][tab]["errors"], njson::array()) << pages.dump();
    EXPECT_EQ(pages["released"][tab]["status"], her_status) << pages.dump();
  }
  EXPECT_EQ(pages["held"]["search"]["errors"], njson::array({refused_here})) << pages.dump();
  const auto& kept = pages["held_question"].back();
  EXPECT_EQ(kept["question"], "You: Note 7 asked while held") << pages.dump();
  EXPECT_EQ(kept["unsent"],
            "Not sent yet: your account is held away from the database until " + until_local +
                " (your time). Your question is kept here, and the page sends it once you may use the database again.")
      << pages.dump();
  const auto& answered = pages["released_question"].back();
  EXPECT_EQ(answered["question"], "You: Note 7 asked while held") << pages.dump();
  EXPECT_EQ(answered["status"], "Reply done.") << pages.dump();
  EXPECT_EQ(answered["text"], "Noted 7.") << pages.dump();
  EXPECT_TRUE(answered["unsent"].is_null()) << pages.dump();
  EXPECT_EQ(root_sql("SELECT VALUE body FROM channel_message WHERE body = 'Note 7 asked while held';")[0]["result"],
            njson::array({"Note 7 asked while held"}));
  EXPECT_EQ(pages["overflow"], njson::array()) << pages.dump();
  EXPECT_EQ(policy_violations(pages), njson::array()) << pages.dump();
  expect_screenshots({"held-tab-files", "held-tab-note", "held-tab-search", "held-tab-bots", "released-tab-files",
                      "released-tab-bots"});
  sleeping = false;
  beside.join();
  EXPECT_EQ(beside_refused, std::vector<std::string>{});
  stop();
}

// Given port 0, each address is chosen below the ephemeral range, free when
// chosen. A program that finds its port taken as it starts (here another
// program takes each one just before its first start) is started again on
// another port, and so is the service when the web app server moves, which
// it was told of: the stack comes up on the ports it says, and they are its
// own.
TEST_F(RunLocal, AProgramWhosePortIsTakenAsItStartsIsStartedOnAnother) {
  const auto shims = dir.path() / "shims";
  const auto holders = dir.path() / "holders";
  stdfs::create_directories(shims);
  stdfs::create_directories(holders);
  // setsid, which the script starts each program with, first takes the
  // program's port the first time each starts, with a server of its own
  // that answers every request with 200, as the program would answer the
  // script's look for it once it serves: another stack's service that took
  // the port looks ready just as well.
  std::ofstream(shims / "setsid") << R"(#!/bin/bash
hold() { # name host:port
  [ -n "$2" ] && [ ! -e "$HOLDERS/$1" ] || return 0
  local host="${2%:*}" port="${2##*:}"
  # Started from a shell that ends at once, so that it is no child of the
  # program this shim becomes, as another program on the host is not. Its
  # start is read while that shell has not reaped it, so the number is its.
  (node -e 'const [host, port, ready] = process.argv.slice(1);
    require("http").createServer((asked, answer) => answer.end("{}"))
      .listen(Number(port), host, () => require("fs").writeFileSync(ready, ""));' \
    "$host" "$port" "$HOLDERS/$1.ready" > /dev/null 2>&1 < /dev/null &
    read -r stat < "/proc/$!/stat"
    read -ra fields <<< "${stat##*) }"
    printf '%s %s %s\n' "$!" "$port" "${fields[19]}" > "$HOLDERS/$1")
  # Node starts slowly on two busy cores: the program must not start before
  # its port is held, so the wait is for the holder, as long as it takes.
  for _ in $(seq 6000); do [ -e "$HOLDERS/$1.ready" ] && return 0; sleep 0.05; done
  echo "setsid shim: the holder of $port never listened" >&2
}
bind=""
previous=""
for arg in "$@"; do [ "$previous" = --bind ] && bind="$arg"; previous="$arg"; done
case "$*" in
  *"surreal start "*) hold database "$bind" ;;
  */kavro_mcp) hold kavro_mcp "$MCP_BIND" ;;
  *"kavro-place serve") hold web-app "$KAVRO_WEB_BIND" ;;
esac
exec /usr/bin/setsid "$@"
)";
  stdfs::permissions(shims / "setsid", stdfs::perms::owner_all);
  extra_env["PATH"] = shims.string() + ":" + environment().at("PATH");
  extra_env["HOLDERS"] = holders.string();
  for (const char* bind : {"SURREAL_BIND", "MCP_BIND", "KAVRO_WEB_BIND"}) extra_env[bind] = "127.0.0.1:0";
  // The holder of a program's port, and the port.
  const auto held = [&](const std::string& name) {
    std::istringstream line(read_file(holders / name));
    ListedProgram holder{"the holder of " + name};
    int port = 0;
    line >> holder.pid >> port >> holder.since;
    return std::pair{holder, port};
  };
  struct Holders {
    std::function<std::pair<ListedProgram, int>(const std::string&)> of;
    ~Holders() {
      for (const char* name : {"database", "kavro_mcp", "web-app"}) signal_program(of(name).first, SIGKILL);
    }
  } kill_holders{held};

  start();
  const auto printed = script->output();
  // Each port was taken for as long as the stack took to start.
  for (const char* name : {"database", "kavro_mcp", "web-app"}) {
    const auto [holder, port] = held(name);
    EXPECT_NE(still_running(holder), "") << "the program holding the port " << port << " of " << name
                                         << " had ended before the stack was up";
  }
  db_port = printed_port(printed, "database:       ");
  mcp_port = printed_port(printed, "MCP endpoint:   ");
  web_port = printed_port(printed, "web app:        ");
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int ephemeral_low = 0;
  range >> ephemeral_low;
  const std::pair<std::string, int> programs[] = {
      {"the database front", db_port}, {"kavro_mcp", mcp_port}, {"the web app server", web_port}};
  const std::string names[] = {"database", "kavro_mcp", "web-app"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [what, port] = programs[i];
    SCOPED_TRACE(what);
    const auto taken = held(names[i]).second;
    ASSERT_NE(taken, 0) << printed;
    EXPECT_NE(port, taken);
    EXPECT_LT(port, ephemeral_low);
    EXPECT_TRUE(place::testing::port_accepts(port)) << port;
    EXPECT_NE(
        printed.find("run-local: " + what + " could not listen on 127.0.0.1:" + std::to_string(taken) +
                     ", which another program took as it started; starting it on 127.0.0.1:" + std::to_string(port)),
        std::string::npos)
        << printed;
  }
  EXPECT_NE(printed.find("run-local: starting kavro_mcp again, for the web app's new address"), std::string::npos)
      << printed;
  const auto settings = read_file(state() / "stack.env");
  EXPECT_NE(settings.find("SURREAL_ENDPOINT=http://127.0.0.1:" + std::to_string(db_port) + "\n"), std::string::npos)
      << settings;
  EXPECT_NE(settings.find("MCP_BIND=127.0.0.1:" + std::to_string(mcp_port) + "\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("KAVRO_WEB_BIND=127.0.0.1:" + std::to_string(web_port) + "\n"), std::string::npos)
      << settings;

  // The service on its new port reaches the database on its new one, and
  // the web app server names both.
  auto password = admin_password();
  const auto read = call_tools(
      password, njson::array({njson{{"name", "query"}, {"arguments", {{"module", "root"}, {"sql", "RETURN 7;"}}}}}));
  ASSERT_FALSE(read.contains("failure")) << read.dump() << logs();
  EXPECT_EQ(read["answers"][0][0].value("isError", true), false) << read.dump();
  const auto config = test::http_call(web_port, test::HttpCall{"GET", "/config.js", {}, ""});
  EXPECT_EQ(config.status, 200);
  EXPECT_NE(config.body.find("127.0.0.1:" + std::to_string(mcp_port)), std::string::npos) << config.body;
  stop();
}

// Twenty choices of a port for an address given port 0, made as the script
// makes them (scripts/choose-port.js), while another program on the host
// churns outgoing connections, 512 of them open at any time, every other one
// bound to a port of the system's choosing before it connects (as a client
// that picks its source address does): each port is below the ephemeral
// range, which the connections draw from, and still free when a listener
// binds it a moment later, as a program that starts does. (A port the system
// chose, as the script chose them before, is lost to the churn in one or two
// of twenty.)
TEST_F(RunLocal, PortsChosenForPortZeroStayFreeWhileOutgoingConnectionsChurn) {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int ephemeral_low = 0;
  range >> ephemeral_low;
  ASSERT_GT(ephemeral_low, 1024);
  const auto listen_on = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4096) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  const int sink = listen_on(0);
  ASSERT_GE(sink, 0);
  sockaddr_in sink_address{};
  socklen_t length = sizeof sink_address;
  ASSERT_EQ(::getsockname(sink, reinterpret_cast<sockaddr*>(&sink_address), &length), 0);
  std::atomic<bool> done{false};
  std::atomic<long> churned{0};
  // The far ends close at once: a connection's port stays its own until
  // the churner closes its end.
  std::thread acceptor([&] {
    for (int fd; (fd = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(fd);
  });
  std::thread churner([&] {
    std::deque<int> open;
    while (!done) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (churned % 2 == 0) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
      }
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sink_address), sizeof sink_address) != 0) {
        ::close(fd);
        continue;
      }
      ++churned;
      open.push_back(fd);
      if (open.size() > 512) {
        ::close(open.front());
        open.pop_front();
      }
    }
    for (const int fd : open) ::close(fd);
  });

  std::vector<int> listeners;
  std::vector<std::string> lost;
  long churned_while_choosing = 0;
  for (int start = 0; start < 20; ++start) {
    const long before = churned;
    proc::Command chooser;
    chooser.program = "node";
    chooser.args = {(test::source_dir() / "scripts/choose-port.js").string(), "127.0.0.1",
                    std::to_string(ephemeral_low)};
    chooser.env = proc::base_environment();
    chooser.timeout = std::chrono::seconds(60);
    const auto chosen = proc::run(chooser);
    ASSERT_TRUE(chosen.has_value());
    ASSERT_EQ(chosen->exit_code, 0) << chosen->out << chosen->err;
    const int port = std::atoi(chosen->out.c_str());
    EXPECT_GE(port, 1024) << chosen->out;
    EXPECT_LT(port, ephemeral_low) << chosen->out;
    // A program takes a moment to start before it binds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    churned_while_choosing += churned - before;
    const int listener = listen_on(port);
    if (listener < 0) {
      lost.push_back(std::to_string(port) + ": " + std::strerror(errno));
    } else {
      listeners.push_back(listener);
    }
  }
  done = true;
  churner.join();
  ::shutdown(sink, SHUT_RDWR);
  acceptor.join();
  ::close(sink);
  for (const int fd : listeners) ::close(fd);
  EXPECT_GT(churned_while_choosing, 0);
  EXPECT_EQ(lost, std::vector<std::string>{}) << listeners.size() << " of 20 bound";
}

// The pid the script said it started the front again with, after `offset`.
int restarted_front(const std::string& output, std::size_t offset) {
  const std::string said = "run-local: started the database front again (pid ";
  const auto at = output.find(said, offset);
  return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + said.size());
}

// The whole stack on a disk of 200 MiB that another program fills at full
// speed while SDK sessions write notes: the front keeps its margin (a
// quarter of the disk, under the default), the front killed outright while
// the disk is full is started again, twice, with its pause growing, though
// its log cannot be written and stack.pids may not be; reads go on; once there is
// room every note answered written is on disk and in its row, with no
// further write, and stack.pids lists the programs again.
TEST_F(RunLocal, AFullDiskNeverEndsTheStackAndEveryNoteAnsweredWrittenLands) {
  auto disk = test::small_disk(dir.path() / "disk", 200);
  disk_holder = std::move(disk.holder);
  start_on(disk);
  if (HasFatalFailure()) return;
  EXPECT_NE(read_file(state() / "log" / "db.log").find("INFO keeping 50.0 MiB free on the storage's disk of 200.0 MiB"),
            std::string::npos)
      << logs();
  auto password = admin_password();

  // Four sessions write notes until told to stop.
  const auto stop_file = dir.path() / "stop-writing";
  njson report;
  std::thread writers([&] {
    proc::Command c;
    c.program = "node";
    c.args = {(test::source_dir() / "tools/mcp-peer/sdk-note-writers.mjs").string(),
              mcp_url(),
              kAdmin,
              password,
              "full-disk",
              "4",
              stop_file.string()};
    c.env = proc::base_environment();
    proc::inherit(c.env, {"HOME", "NODE_OPTIONS"});
    c.cwd = test::source_dir() / "tools/mcp-peer";
    c.timeout = std::chrono::minutes(10);
    auto out = proc::run(c);
    if (out && out->exit_code == 0) report = njson::parse(out->out, nullptr, false);
  });
  const auto notes = module_root() / "full-disk";
  const auto started = std::chrono::steady_clock::now();
  auto written = [&] {
    std::error_code ec;
    return std::distance(stdfs::directory_iterator(notes, ec), stdfs::directory_iterator());
  };
  while (written() < 20 && std::chrono::steady_clock::now() - started < std::chrono::minutes(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(written(), 20) << logs();
  // A bearer of the Files API, taken while there is room to sign in.
  const auto bearer = mcp_peer_script("sdk-access-token.mjs", {mcp_url(), kAdmin, password});
  ASSERT_EQ(bearer.exit_code, 0) << bearer.err;
  const auto access = bearer.out.substr(0, bearer.out.find('\n'));

  test::fill_at_full_speed(disk.outside / "filler");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Killed outright on the full disk, twice within 10 s of its start.
  auto offset = script->output().size();
  ASSERT_TRUE(signal_program(listed_programs().at("database"), SIGKILL));
  ASSERT_TRUE(
      script->wait_for_after(offset, "run-local: started the database front again (pid ", std::chrono::seconds(60)))
      << script->output();
  EXPECT_NE(script->output().find(
                "run-local: the database front ended (killed by signal KILL); starting it again in 1 s.", offset),
            std::string::npos)
      << script->output().substr(offset);
  // Known as the script's child when it says it started it.
  const auto again = child_program("database", script->pid(), restarted_front(script->output(), offset));
  ASSERT_FALSE(again.since.empty()) << script->output().substr(offset);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  offset = script->output().size();
  ASSERT_TRUE(signal_program(again, SIGKILL));
  ASSERT_TRUE(
      script->wait_for_after(offset, "run-local: started the database front again (pid ", std::chrono::seconds(60)))
      << script->output();
  const auto said = script->output();
  EXPECT_NE(said.find("run-local: the database front ended (killed by signal KILL); starting it again in 2 s.", offset),
            std::string::npos)
      << said.substr(offset);
  // Whether stack.pids could be written at a start again turns on what other
  // programs let go of on the full disk in that moment (the front gives back
  // its room to open the storage as it starts): it lists the front that runs
  // now, or the script said it lags and, further down, that it caught up.
  const bool lagged = said.find("stack.pids could not be written (is its disk full?)") != std::string::npos;
  if (!lagged) {
    EXPECT_EQ(listed_programs()["database"].pid, restarted_front(said, offset)) << said;
  }
  EXPECT_FALSE(script->ended()) << said;
  // Reads go on while the disk is full.
  const auto read = call_tools(
      password, njson::array({njson{{"name", "use_tool"},
                                    {"arguments",
                                     {{"tool", "read_file_section"},
                                      {"module", "root"},
                                      {"args", {{"path", "system/declaration.json"}, {"start", 0}, {"count", 3}}}}}}}));
  ASSERT_FALSE(read.contains("failure")) << read.dump() << logs();
  EXPECT_NE(text_of(read["answers"][0][0]).find("\"found\":true"), std::string::npos) << read.dump() << logs();
  // An upload the full disk refuses says so, with the status that means it.
  // The front let go of the room it kept as it started again, so the disk is
  // filled once more, to its last block; then 40 MiB are given back, so that
  // the database has room for the sign-in's own writes (below a quarter of
  // its margin it refuses them too, and the request never reaches the
  // upload), and the upload, larger than that, meets the full disk itself.
  test::fill_at_full_speed(disk.outside / "filler-again");
  const auto filler = disk.outside / "filler";
  const auto given_back = std::uintmax_t{40} << 20;
  // No ASSERT while the writers run: their thread must be joined below.
  const auto filled = stdfs::file_size(filler);
  EXPECT_GE(filled, given_back);
  stdfs::resize_file(filler, filled - std::min(filled, given_back));
  // curl, which reads an answer that comes before the body has all gone:
  // the service refuses the upload as soon as the disk does.
  const auto big = dir.path() / "refused.txt";
  std::ofstream(big).close();
  stdfs::resize_file(big, std::uintmax_t{64} << 20);
  proc::Command curl;
  curl.program = "curl";
  curl.args = {"-sS",
               "-o",
               (dir.path() / "upload-answer").string(),
               "-w",
               "%{http_code}",
               "-H",
               "Authorization: Bearer " + access,
               "-H",
               "kavro-module: root",
               "-F",
               "folder=full-disk",
               "-F",
               "intent=create",
               "-F",
               "file=@" + big.string(),
               "http://127.0.0.1:" + std::to_string(mcp_port) + "/api/files/upload"};
  curl.env = proc::base_environment();
  curl.timeout = std::chrono::minutes(5);
  const auto sent = proc::run(curl);
  struct {
    int status = 0;
    std::string body;
  } upload;
  if (sent) {
    upload.status = std::atoi(sent->out.c_str());
    upload.body = read_file(dir.path() / "upload-answer") + sent->err;
  }
  EXPECT_EQ(upload.status, 507) << upload.body << logs();
  // The database's disk or the module files': whichever met it first.
  EXPECT_TRUE(upload.body.find("the database's disk is full") != std::string::npos ||
              upload.body.find(std::strerror(ENOSPC)) != std::string::npos)
      << upload.body;

  stdfs::remove(disk.outside / "filler");
  stdfs::remove(disk.outside / "filler-again");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::ofstream(stop_file) << "stop\n";
  writers.join();
  ASSERT_TRUE(report.is_object() && report.contains("done")) << report.dump();
  ASSERT_GT(report["done"].size(), 20u) << report.dump();

  // With no further write, every note answered written lands.
  std::map<std::string, std::string> answered;
  for (const auto& note : report["done"]) answered[note["file"].get<std::string>()] = note["digest"].get<std::string>();
  std::map<std::string, std::string> rows;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    rows.clear();
    const auto found = root_sql(
        "SELECT dir, name, content_sha256 FROM repo_node WHERE string::starts_with(dir, 'full-disk/');")[0]["result"];
    for (const auto& row : found) {
      rows[row["dir"].get<std::string>() + row["name"].get<std::string>() + ".md"] =
          row["content_sha256"].get<std::string>();
    }
    const bool all = std::all_of(answered.begin(), answered.end(), [&](const auto& a) {
      const auto it = rows.find(a.first);
      return it != rows.end() && it->second == a.second;
    });
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::size_t kept = 0;
  for (const auto& [file, digest] : answered) {
    const auto it = rows.find(file);
    EXPECT_TRUE(it != rows.end() && it->second == digest) << file << " has no row with the digest written";
    EXPECT_EQ(crypto::sha256_hex(read_file(module_root() / file)), digest) << file;
    kept += it != rows.end() && it->second == digest ? 1 : 0;
  }
  EXPECT_EQ(kept, answered.size()) << report["failures"].dump() << logs();
  if (lagged) {
    EXPECT_NE(script->output().find("stack.pids lists the programs again"), std::string::npos) << script->output();
  }
  EXPECT_TRUE(running);
  stop();
}

// A stack started while its database's disk is under the room the front
// keeps free says so before it says it runs, in the front's own words: the
// database refuses the writes of notes and accounts until there is room. A
// start with room says nothing of it.
TEST_F(RunLocal, AStackStartedWithItsDatabasesDiskUnderTheMarginSaysSo) {
  constexpr std::string_view kSaid = "run-local: the database's disk is under the room its front keeps free";
  auto disk = test::small_disk(dir.path() / "disk", 200);
  disk_holder = std::move(disk.holder);
  start_on(disk);
  if (HasFatalFailure()) return;
  EXPECT_EQ(script->output().find(kSaid), std::string::npos) << script->output();
  stop();

  // 20 MiB left: under the margin of 50 MiB, with the log's room the front
  // counts as free (at most half the margin) too, and over the quarter of
  // it under which the stack's own writes stop as well.
  struct statvfs space {};
  ASSERT_EQ(::statvfs(disk.outside.c_str(), &space), 0) << std::strerror(errno);
  const auto avail = static_cast<std::uintmax_t>(space.f_bavail) * space.f_frsize;
  const auto left = std::uintmax_t{20} << 20;
  ASSERT_GT(avail, left);
  const int filler = ::open((disk.outside / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(filler, 0) << std::strerror(errno);
  const int allocated = ::posix_fallocate(filler, 0, static_cast<off_t>(avail - left));
  ::close(filler);
  ASSERT_EQ(allocated, 0) << std::strerror(allocated);

  start_on(disk);
  if (HasFatalFailure()) return;
  const auto out = script->output();
  const auto said = out.find(kSaid);
  ASSERT_NE(said, std::string::npos) << out << logs();
  EXPECT_LT(said, out.find("Kavro is running.")) << out;
  const auto line = out.substr(said, out.find('\n', said) - said);
  EXPECT_NE(line.find("the database's disk is full: "), std::string::npos) << line;
  EXPECT_NE(line.find("under the 50.0 MiB kept free"), std::string::npos) << line;
  stdfs::remove(disk.outside / "filler");
  stop();
}

// A run killed outright leaves its programs running; the next run names
// them instead of starting a second database on the same storage.
TEST_F(RunLocal, ARunKilledOutrightIsNotStartedOver) {
  start();
  const auto pids = read_file(state() / "stack.pids");
  running = false;
  script->signal(SIGKILL);
  (void)script->wait_exit();

  script = std::make_unique<test::ServiceProcess>((test::source_dir() / "scripts/run-local.sh").string(),
                                                  std::vector<std::string>{}, environment(), dir.path().string());
  EXPECT_EQ(script->wait_exit(std::chrono::seconds(60)), 1) << script->output();
  EXPECT_NE(script->output().find("of an earlier run still runs"), std::string::npos) << script->output();
  EXPECT_EQ(read_file(state() / "stack.pids"), pids);
}

}  // namespace
}  // namespace kavro::local_stack
