/*
 * Runs sync and seed against the database. run_subcommand connects, wraps the client in a Session
 * and hands over to run_sync or run_seed. Both collect source files, read the ledger of recorded
 * hashes, skip files whose hash matches, and send each remaining one in a transaction that also
 * writes its ledger rows, so a file and its record commit together. A dry run of sync sends the
 * pending files in cancelled transactions instead. As files are wrapped or joined before sending,
 * relocate_lines and shift_first_line_locations map error positions back to the file.
 */
#include "deruvudira/sync_runner.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "config/env_config.hpp"
#include "crypto/sha256.hpp"
#include "db/connection.hpp"
#include "db/response_decoder.hpp"
#include "db/transport.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "schema_guard/ddl_head.hpp"
#include "schema_guard/source_walk.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::deruvudira {
namespace stdfs = std::filesystem;
namespace asio = boost::asio;

namespace {

// apply_script puts this directly before the file's text, so its 18 bytes are also the column
// shift that callers pass to print_failure.
constexpr std::string_view kBegin = "BEGIN TRANSACTION;";
constexpr std::string_view kUnauthorized = "HTTP status client error (401 Unauthorized)";

// The ledger tracks the kinds of definitions schema apply can own.
const std::set<std::string, std::less<>> kTrackedKinds = {"api",    "user",   "table",    "field",    "index",
                                                          "event",  "param",  "model",    "access",   "bucket",
                                                          "config", "module", "function", "analyzer", "sequence"};

// Writes a string as a JSON literal; the escapes keep a quote or backslash in a path or name from
// ending the literal inside a statement.
std::string lit(std::string_view s) { return json::write_compact(json::Value::string(std::string(s))); }

struct SourceFile {
  std::string key;  // path relative to the project, '/' separated
  stdfs::path path;
  std::string text;
  // Taken from the raw text before templates are filled in, so a new --var value alone does not
  // make a file pending.
  std::string hash;
};

// One request's outcome: the statement array, or the message to print.
struct SqlOutcome {
  bool ok = false;
  bool unauthorized = false;
  json::Value statements;
  std::string message;
};

class Session {
 public:
  Session(db::DbClient client, std::string host) : client_(std::move(client)), host_(std::move(host)) {}

  // Succeeds only on a 2xx status, a body that is a JSON array and "OK" for each statement in it.
  // Otherwise `ok` stays false and `message` holds the text to show.
  asio::awaitable<SqlOutcome> sql(std::string_view text) {
    SqlOutcome o;
    auto answer = co_await db::send_query(client_, text, {});
    if (!answer) {
      o.message = answer.error().text();
      co_return o;
    }
    // Kept apart from other failures because it concerns no file: print_failure leaves the file
    // name out, and dry_run_check gives up its search.
    if (answer->status == 401) {
      o.unauthorized = true;
      o.message = fmt::format("{} for url ({}/sql)", kUnauthorized, host_);
      co_return o;
    }
    auto body = json::read(answer->body);
    if (answer->status < 200 || answer->status > 299) {
      const json::Value* info = body ? body->find("information") : nullptr;
      // The server's "information" text is preferred; a body that is not JSON or lacks it is shown
      // as it came.
      o.message = info && info->is_string() ? info->as_string() : answer->body;
      co_return o;
    }
    if (!body || !body->is_array()) {
      o.message = "the server's answer was not a statement list";
      co_return o;
    }
    // The first failed statement that is not merely a victim of its transaction.
    std::string first_error;
    // One bad statement can make its neighbours in the transaction report failures too. Texts
    // known as transaction failures are passed over until another error turns up, and that one is
    // reported. If there is no other, the first failure text is used, which check_prefix relies on
    // to recognise a plain cancel.
    for (const auto& s : body->items()) {
      const json::Value* status = s.find("status");
      if (status && status->is_string() && status->as_string() == "OK") continue;
      const json::Value* result = s.find("result");
      std::string text_of = result && result->is_string() ? result->as_string() : "statement failed";
      if (first_error.empty()) first_error = text_of;
      if (!db::is_transaction_failure_text(text_of)) {
        o.message = text_of;
        co_return o;
      }
    }
    if (!first_error.empty()) {
      o.message = first_error;
      co_return o;
    }
    o.ok = true;
    o.statements = std::move(*body);
    co_return o;
  }

 private:
  db::DbClient client_;
  std::string host_;
};

std::expected<std::string, std::string> read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot read the file"));
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string s = buf.str();
  if (!text::is_valid_utf8(s)) return std::unexpected(std::string("the file is not UTF-8"));
  return s;
}

// The .surql files below `dir` (recursively or not), sorted by key. A link
// anywhere is refused: the tool applies only what the project holds.
std::expected<std::vector<SourceFile>, std::string> collect_sources(const stdfs::path& project_dir,
                                                                    const std::string& rel_dir, bool recursive) {
  std::vector<SourceFile> files;
  const stdfs::path dir = project_dir / rel_dir;
  std::error_code ec;
  const auto st = stdfs::symlink_status(dir, ec);
  // A missing folder counts as one without files. symlink_status does not follow links, so a link
  // to a directory fails the next check instead of being entered.
  if (ec || st.type() == stdfs::file_type::not_found) return files;
  if (st.type() != stdfs::file_type::directory) return std::unexpected(fmt::format("{} is not a directory", rel_dir));
  std::vector<stdfs::path> stack{dir};
  while (!stack.empty()) {
    const stdfs::path d = stack.back();
    stack.pop_back();
    // Errors from opening the folder, stepping through it or reading an entry's status land in
    // `ec` and end the loop. The check after it turns them into a failure, so a partly read folder
    // is not taken for the full list.
    for (stdfs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      const auto s = it->symlink_status(ec);
      if (ec) break;
      const auto rel = it->path().lexically_relative(project_dir).generic_string();
      if (s.type() == stdfs::file_type::symlink) return std::unexpected(fmt::format("{} is a symbolic link", rel));
      if (s.type() == stdfs::file_type::directory) {
        if (recursive) stack.push_back(it->path());
        // Without `recursive`, subfolders are passed over silently; seed files are therefore taken
        // from the top level only.
        continue;
      }
      if (s.type() != stdfs::file_type::regular || !schema_guard::has_surql_extension(it->path())) continue;
      auto text = read_text(it->path());
      if (!text) return std::unexpected(fmt::format("{}: {}", rel, text.error()));
      files.push_back(SourceFile{rel, it->path(), *text, crypto::sha256_hex(*text)});
    }
    if (ec)
      return std::unexpected(
          fmt::format("cannot list {}: {}", d.lexically_relative(project_dir).generic_string(), ec.message()));
  }
  // Directory iteration has no fixed order, so this sort decides the order in which files are
  // applied. Keys compare byte by byte: `10.surql` comes before `2.surql`.
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  return files;
}

struct Ledger {
  std::map<std::string, std::string> sync;  // schema file -> hash
  std::set<std::string> schema_keys;        // entity key texts
  std::map<std::string, std::string> seed;  // "./<file>" -> hash
};

std::string member_text(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->is_string() ? m->as_string() : std::string();
}

// INFO FOR DB shows which ledger tables exist, and only those are queried. A database that has
// never been synced therefore reads as an empty ledger, also in a dry run, which does not create
// the tables.
asio::awaitable<std::expected<Ledger, std::string>> read_ledger(Session& session) {
  Ledger ledger;
  auto info = co_await session.sql("INFO FOR DB;");
  if (!info.ok) co_return std::unexpected(info.message);
  const json::Value* tables = info.statements.items().empty() ? nullptr : info.statements.items()[0].find("result");
  tables = tables ? tables->find("tables") : nullptr;
  const bool has_entity = tables && tables->find("__entity");
  const bool has_seed = tables && tables->find("__seed");
  if (has_entity) {
    auto rows = co_await session.sql("SELECT ns, key, val FROM __entity WHERE ns IN ['sync', 'schema'];");
    if (!rows.ok) co_return std::unexpected(rows.message);
    const json::Value* list = rows.statements.items()[0].find("result");
    if (list && list->is_array()) {
      for (const auto& r : list->items()) {
        const auto ns = member_text(r, "ns");
        const auto key = member_text(r, "key");
        if (ns == "sync") {
          const json::Value* val = r.find("val");
          // A row without a hash is kept with an empty one. That matches no file, so the file is
          // applied again, as a changed file rather than a new one.
          ledger.sync[key] = val ? member_text(*val, "hash") : std::string();
        } else if (ns == "schema") {
          ledger.schema_keys.insert(key);
        }
      }
    }
  }
  if (has_seed) {
    auto rows = co_await session.sql("SELECT key, hash FROM __seed;");
    if (!rows.ok) co_return std::unexpected(rows.message);
    const json::Value* list = rows.statements.items()[0].find("result");
    if (list && list->is_array()) {
      for (const auto& r : list->items()) ledger.seed[member_text(r, "key")] = member_text(r, "hash");
    }
  }
  co_return ledger;
}

// The transaction that applies one file and records it. The file starts on
// the first line, after BEGIN, so the server's line numbers are the file's.
std::string apply_script(std::string_view body, std::string_view ledger_statements) {
  // The newline and `;` after the body close a last statement that has no semicolon or ends in a
  // line comment. Without them the first ledger statement would run into it.
  return fmt::format("{}{}\n;\n{}COMMIT TRANSACTION;\n", kBegin, body, ledger_statements);
}

// Builds one 'sync' row for the file and one 'schema' row for each tracked definition, the two
// kinds read_ledger reads back. The record id is made of namespace and key, so applying a file
// again replaces its rows instead of adding more.
std::string schema_ledger_statements(const SourceFile& f) {
  std::string s =
      fmt::format("UPSERT __entity:[{0}, {1}] CONTENT {{ ns: {0}, key: {1}, val: {{ hash: {2} }} }} RETURN NONE;\n",
                  lit("sync"), lit(f.key), lit(f.hash));
  // Works on the raw text, as run_sync does when it gathers the declared keys. Both sides must use
  // the same text, or names holding a template would look stale.
  for (const auto& d : schema_guard::ddl_definitions_with_statements(f.text)) {
    const auto key = entity_key_text(d.kind, d.name, d.table);
    if (key.empty()) continue;
    s += fmt::format(
        "UPSERT __entity:[{0}, {1}] CONTENT {{ ns: {0}, key: {1}, val: {{ source_path: {2}, file_hash: {3}, "
        "statement_hash: {4} }} }} RETURN NONE;\n",
        lit("schema"), lit(key), lit(f.key), lit(f.hash), lit(crypto::sha256_hex(d.statement)));
  }
  return s;
}

// `shift`: bytes put in front of the file on its first line. A schema file
// is quoted the way schema apply finds it in the failure text; the setup
// file, a seed file and the ledger are named plainly.
enum class Named { kSchemaFile, kPlain };
void print_failure(std::ostream& err, std::string_view file, const SqlOutcome& o, std::size_t shift,
                   Named named = Named::kPlain) {
  if (o.unauthorized) {
    err << "error: " << o.message << "\n";
    return;
  }
  // Zero means that nothing was put before the file's first line, or that the locations have been
  // relocated already.
  const auto message = shift ? shift_first_line_locations(o.message, shift) : o.message;
  if (named == Named::kSchemaFile) {
    err << "error: schema file '" << file << "': " << message << "\n";
  } else {
    err << "error: " << file << ": " << message << "\n";
  }
}

using Pending = std::vector<std::pair<const SourceFile*, std::string>>;

// The first `count` pending files in one transaction that is cancelled at the
// end: the server parses and runs them in order (so a file may use what an
// earlier one defines) and keeps nothing. Locations in the answer are made
// relative to the file they fall in.
asio::awaitable<SqlOutcome> check_prefix(Session& session, const Pending& pending, std::size_t count) {
  std::string script = "BEGIN TRANSACTION;\n";
  std::vector<std::size_t> first_lines;
  std::size_t line = 2;
  for (std::size_t i = 0; i < count; ++i) {
    first_lines.push_back(line);
    script += pending[i].second;
    script += "\n;\n";
    line += static_cast<std::size_t>(std::count(pending[i].second.begin(), pending[i].second.end(), '\n')) + 2;
  }
  script += "CANCEL TRANSACTION;\n";
  auto r = co_await session.sql(script);
  // The cancel itself can make statements answer with a transaction failure. For a statement list,
  // `sql` returns such a text only when it found no other error, so here it means the files
  // passed.
  if (!r.ok && !r.unauthorized && db::is_transaction_failure_text(r.message)) r.ok = true;
  // Locations are counted from the last file of the prefix, because that is the culprit once
  // dry_run_check has found the shortest failing prefix.
  if (!r.ok && count > 0) r.message = relocate_lines(r.message, first_lines[count - 1]);
  co_return r;
}

// Nothing when every pending file passes; else the index of the first file
// that fails, found by halving, and the answer that names its fault.
asio::awaitable<std::optional<std::pair<std::size_t, SqlOutcome>>> dry_run_check(Session& session,
                                                                                 const Pending& pending) {
  // Trying all files at once settles the passing case with one request. `pending` must not be
  // empty, since a failure is reported as index hi - 1; run_sync returns earlier when nothing is
  // pending.
  auto all = co_await check_prefix(session, pending, pending.size());
  if (all.ok) co_return std::nullopt;
  // Halving would say nothing about a refused login. Index 0 only fills the pair, as print_failure
  // names no file in this case.
  if (all.unauthorized) co_return std::make_pair(std::size_t{0}, all);
  // The smallest prefix that fails ends with the culprit.
  std::size_t lo = 1, hi = pending.size();
  SqlOutcome failing = all;
  // The prefix of `hi` files is known to fail, and those shorter than `lo` are taken to pass. With
  // 5 files and the third at fault, 3 files fail (hi = 3), 2 pass (lo = 3), and the result is
  // index 2. This relies on a failing prefix still failing when more files follow.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto r = co_await check_prefix(session, pending, mid);
    if (r.ok) {
      lo = mid + 1;
    } else {
      hi = mid;
      failing = std::move(r);
    }
  }
  if (hi == pending.size() && lo == hi) failing = all;
  co_return std::make_pair(hi - 1, failing);
}

// IF NOT EXISTS lets this be sent on each run without touching tables that are already there.
constexpr std::string_view kLedgerTables =
    "DEFINE TABLE IF NOT EXISTS __entity SCHEMALESS PERMISSIONS NONE;\n"
    "DEFINE TABLE IF NOT EXISTS __seed SCHEMALESS PERMISSIONS NONE;\n";

// Sources and ledger are read and stale entities counted before anything is written, so a refusal
// at that stage leaves the database as it was. Then come the setup file, the ledger tables and the
// pending files, in that order. The result is the exit status.
asio::awaitable<int> run_sync(Session& session, const SyncOptions& o, const ProjectConfig& config,
                              const stdfs::path& project_dir, std::ostream& out, std::ostream& err) {
  auto files = collect_sources(project_dir, config.schema, true);
  if (!files) {
    err << "error: " << files.error() << "\n";
    co_return 1;
  }
  auto ledger = co_await read_ledger(session);
  if (!ledger) {
    err << "error: cannot read the ledger: " << ledger.error() << "\n";
    co_return 1;
  }
  // Entities the ledger records that no schema file defines any more.
  std::set<std::string> declared;
  for (const auto& f : *files) {
    for (const auto& d : schema_guard::ddl_definitions_with_statements(f.text)) {
      declared.insert(entity_key_text(d.kind, d.name, d.table));
    }
  }
  std::size_t stale = 0;
  for (const auto& k : ledger->schema_keys) stale += declared.contains(k) ? 0 : 1;
  // Stale entities stop the run unless --no-prune is given; then their number is reported and they
  // stay in the database.
  if (stale > 0) {
    if (!o.no_prune) {
      err << "error: " << stale << " stale managed entities; pruning is not supported, rerun with --no-prune\n";
      co_return 1;
    }
    err << "detected " << stale << " stale managed entities; rerun without --no-prune to remove\n";
  }

  // The setup file runs on every dry run and sync, whatever the ledger says.
  const stdfs::path setup = project_dir / config.setup;
  std::error_code ec;
  // Only a regular file is run, and a missing one is no error.
  if (stdfs::symlink_status(setup, ec).type() == stdfs::file_type::regular) {
    auto text = read_text(setup);
    if (!text) {
      err << "error: " << config.setup << ": " << text.error() << "\n";
      co_return 1;
    }
    auto body = substitute_template(*text, o.vars);
    if (!body) {
      err << "error: " << config.setup << ": " << body.error() << "\n";
      co_return 1;
    }
    // No ledger statements are passed, so nothing records this run. The script ends in COMMIT, so
    // what the setup file changes remains after a dry run as well.
    auto r = co_await session.sql(apply_script(*body, ""));
    if (!r.ok) {
      print_failure(err, config.setup, r, kBegin.size());
      co_return 1;
    }
  }

  if (!o.dry_run) {
    auto r = co_await session.sql(kLedgerTables);
    if (!r.ok) {
      print_failure(err, "ledger", r, 0);
      co_return 1;
    }
  }
  // The files to apply, with their templates filled in.
  bool failed = false;
  // The pointers refer to elements of `files`, which must not be resized or reordered while this
  // list is in use.
  std::vector<std::pair<const SourceFile*, std::string>> pending;
  for (const auto& f : *files) {
    const auto recorded = ledger->sync.find(f.key);
    if (recorded != ledger->sync.end() && recorded->second == f.hash) continue;
    // A recorded file with another hash has been applied before, so its definitions get OVERWRITE
    // to replace the existing ones. A new file is sent as written, so it does not silently replace
    // a definition that came from elsewhere.
    auto body = substitute_template(recorded == ledger->sync.end() ? f.text : overwrite_definitions(f.text), o.vars);
    if (!body) {
      err << "error: " << f.key << ": " << body.error() << "\n";
      failed = true;
      if (o.fail_fast) co_return 1;
      continue;
    }
    pending.emplace_back(&f, std::move(*body));
  }
  // `failed` matters here: if each changed file had a template error, nothing is pending, yet the
  // schema is not in sync.
  if (files->empty() || (pending.empty() && !failed)) {
    out << "schema already in sync\n";
    co_return 0;
  }
  if (o.dry_run) {
    // A file left out for a template error might define what later files use, so checking the rest
    // could blame the wrong one.
    if (failed) co_return 1;
    auto culprit = co_await dry_run_check(session, pending);
    if (culprit) {
      print_failure(err, pending[culprit->first].first->key, culprit->second, 0, Named::kSchemaFile);
      co_return 1;
    }
    for (const auto& [f, body] : pending) out << "DRY RUN: would apply " << f->key << "\n";
    co_return 0;
  }
  for (const auto& [f, body] : pending) {
    // Each file has its own transaction, so files applied before a failure stay applied and
    // recorded, and the next run skips them. Without --fail-fast the later files are still tried.
    auto r = co_await session.sql(apply_script(body, schema_ledger_statements(*f)));
    if (!r.ok) {
      print_failure(err, f->key, r, kBegin.size(), Named::kSchemaFile);
      failed = true;
      if (o.fail_fast) break;
      continue;
    }
    out << "applied " << f->key << "\n";
  }
  co_return failed ? 1 : 0;
}

// Unlike sync, this stops at the first failing file, with or without a switch. A file already
// seeded but changed since is run again in full, without any OVERWRITE added.
asio::awaitable<int> run_seed(Session& session, const SyncOptions& o, const ProjectConfig& config,
                              const stdfs::path& project_dir, std::ostream& out, std::ostream& err) {
  auto files = collect_sources(project_dir, config.seed, false);
  if (!files) {
    err << "error: " << files.error() << "\n";
    co_return 1;
  }
  auto ledger = co_await read_ledger(session);
  if (!ledger) {
    err << "error: cannot read the ledger: " << ledger.error() << "\n";
    co_return 1;
  }
  auto tables = co_await session.sql(kLedgerTables);
  if (!tables.ok) {
    print_failure(err, "ledger", tables, 0);
    co_return 1;
  }
  for (const auto& f : *files) {
    // Seed rows are keyed with a leading "./", such as "./database/seed/a.surql". Lookup and
    // UPSERT must both use this form, or recorded files would be seeded again.
    const std::string key = "./" + f.key;
    const auto recorded = ledger->seed.find(key);
    if (recorded != ledger->seed.end() && recorded->second == f.hash) continue;
    auto body = substitute_template(f.text, o.vars);
    if (!body) {
      err << "error: " << f.key << ": " << body.error() << "\n";
      co_return 1;
    }
    auto r = co_await session.sql(apply_script(
        *body,
        fmt::format("UPSERT __seed:[{0}] CONTENT {{ key: {0}, hash: {1} }} RETURN NONE;\n", lit(key), lit(f.hash))));
    if (!r.ok) {
      print_failure(err, f.key, r, kBegin.size());
      co_return 1;
    }
    out << "seeded " << f.key << "\n";
  }
  co_return 0;
}

}  // namespace

// The text has the form kind:scope:name. Field `email` on table `person` gives
// "field:person:email", and table `person` gives "table::person". Access and user scopes are
// upper-cased, so `database` and `DATABASE` give one key. These texts are stored in the ledger and
// compared as they are, so a change of format would make recorded entities look stale. Untracked
// kinds give an empty text.
std::string entity_key_text(std::string_view kind, std::string_view name, const std::optional<std::string>& on) {
  if (!kTrackedKinds.contains(kind)) return {};
  std::string scope;
  if (on && (kind == "field" || kind == "index" || kind == "event")) scope = *on;
  if (on && (kind == "access" || kind == "user")) {
    scope = *on;
    std::transform(scope.begin(), scope.end(), scope.begin(), [](unsigned char c) { return std::toupper(c); });
  }
  return fmt::format("{}:{}:{}", kind, scope, name);
}

std::string overwrite_definitions(std::string_view text) {
  // Offsets found in the blanked, lower-cased copy are used to cut `text`, so both helpers must
  // keep each byte's position. Blanking keeps a `;` or `define` inside a string or comment from
  // being taken for code.
  const std::string blank = schema_guard::blank_strings_and_comments(text);
  const std::string lower = text::ascii_lower(blank);
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // Insert points, found at statement starts (after a ';' at depth 0 or the text start).
  std::vector<std::size_t> inserts;
  int depth = 0;
  bool at_start = true;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    const char c = lower[i];
    if (is_space(c)) continue;
    if (at_start && lower.compare(i, 6, "define") == 0 && i + 6 < lower.size() && is_space(lower[i + 6])) {
      std::size_t k = i + 6;
      while (k < lower.size() && is_space(lower[k])) ++k;
      std::size_t kind_end = k;
      while (kind_end < lower.size() && is_word(lower[kind_end])) ++kind_end;
      std::size_t n = kind_end;
      while (n < lower.size() && is_space(lower[n])) ++n;
      std::size_t next_end = n;
      while (next_end < lower.size() && is_word(lower[next_end])) ++next_end;
      const auto next = std::string_view(lower).substr(n, next_end - n);
      // The word goes right after the kind: `DEFINE TABLE person` becomes `DEFINE TABLE OVERWRITE
      // person`. A statement that already has OVERWRITE, or an IF clause there, is left alone.
      if (kind_end > k && next != "overwrite" && next != "if") inserts.push_back(kind_end);
    }
    at_start = false;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    // A `;` inside brackets does not end the statement, so a DEFINE within a function's `{ }` body
    // gets no OVERWRITE.
    if (c == ';' && depth <= 0) at_start = true;
  }
  std::string out;
  // Ten bytes is the length of " OVERWRITE". It holds no newline, so line numbers in failure texts
  // still match the file.
  out.reserve(text.size() + inserts.size() * 10);
  std::size_t from = 0;
  for (const auto at : inserts) {
    out.append(text.substr(from, at - from));
    out.append(" OVERWRITE");
    from = at;
  }
  out.append(text.substr(from));
  return out;
}

// Rewrites the line in each "--> [line:column" mark so that `first_line` becomes 1. With
// first_line 7, "[9:3]" becomes "[3:3]". Smaller line numbers belong to an earlier file and stay
// unchanged.
std::string relocate_lines(std::string_view message, std::size_t first_line) {
  std::string out(message);
  std::size_t pos = 0;
  while ((pos = out.find("--> [", pos)) != std::string::npos) {
    const std::size_t start = pos + 5;
    std::size_t end = start;
    while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
    // The limit of nine digits keeps std::stoul in range even where unsigned long has 32 bits.
    if (end > start && end < out.size() && out[end] == ':' && end - start <= 9) {
      const std::size_t l = std::stoul(out.substr(start, end - start));
      if (l >= first_line) out.replace(start, end - start, std::to_string(l - first_line + 1));
    }
    // Searching on from the number, past the marker, ensures progress even when the text was left
    // as it was or became shorter.
    pos = start;
  }
  return out;
}

std::string shift_first_line_locations(std::string_view message, std::size_t shift) {
  std::string out(message);
  std::size_t pos = 0;
  while ((pos = out.find("--> [1:", pos)) != std::string::npos) {
    const std::size_t start = pos + 7;
    std::size_t end = start;
    while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
    if (end > start && end < out.size() && out[end] == ']' && end - start <= 9) {
      const unsigned long col = std::stoul(out.substr(start, end - start));
      const unsigned long fixed = col > shift ? col - shift : 1;
      out.replace(start, end - start, std::to_string(fixed));
    }
    pos = start;
  }
  return out;
}

// The reference parameters must outlive the coroutine, since they are used after it suspends.
asio::awaitable<int> run_subcommand(const SyncOptions& options, const ProjectConfig& config,
                                    const stdfs::path& project_dir, std::string password, std::ostream& out,
                                    std::ostream& err) {
  config::EnvConfig env;
  env.surreal_endpoint = options.host;
  env.surreal_namespace = options.ns;
  env.surreal_database = options.db;
  env.surreal_user = options.user;
  env.surreal_pass = std::move(password);
  env.module_root = project_dir.string();
  auto client = co_await db::connect_database(env);
  if (!client) {
    // The error text carries no credentials.
    const auto text = client.error().text();
    // Any error text containing "401" is replaced by the fixed wording that `sql` also uses; other
    // texts are shown as they are.
    err << "error: signin failed: " << (text.find("401") != std::string::npos ? std::string(kUnauthorized) : text)
        << "\n";
    co_return 1;
  }
  Session session(std::move(*client), options.host);
  if (options.command == SyncOptions::Command::kSeed)
    co_return co_await run_seed(session, options, config, project_dir, out, err);
  co_return co_await run_sync(session, options, config, project_dir, out, err);
}

}  // namespace kavro::deruvudira
