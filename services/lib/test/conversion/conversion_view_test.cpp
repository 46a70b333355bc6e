// Conversion rows and views against the real kernel schema and a real file
// tree: a converted text is shown only while it still validates, a stale one
// asks the watcher for a repair pass, and every read stays bound to the
// caller's read grant.

#include "conversion/conversion_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "conversion/conversion_row.hpp"
#include "conversion/conversion_source.hpp"
#include "conversion/converted_snapshot.hpp"
#include "conversion_world.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "repo/repair_request.hpp"
#include "run_awaitable.hpp"

namespace kavro::conversion {
namespace {

using test::run;

void request_repair(const request::RequestSession& s) {
  run([](const request::RequestSession& session) -> boost::asio::awaitable<bool> {
    co_await repo::request_repo_repair(session);
    co_return true;
  }(s));
}

json::Value to_value(const nlohmann::json& j) {
  auto v = json::read(j.dump());
  if (!v) throw std::runtime_error("unreadable test value");
  return std::move(*v);
}

nlohmann::json to_json(const json::Value& v) { return nlohmann::json::parse(json::write_compact(v)); }

// The view as JSON, or {"error": text}.
nlohmann::json view_of(const request::RequestSession& s, std::string_view path) {
  auto row = run(load_conversion_row(s, path));
  if (!row) return {{"error", row.error()}};
  auto view = run(read_converted_text(*row, s, path));
  if (!view) return {{"error", view.error()}};
  return to_json(*view);
}

nlohmann::json repair_row(const test::ConversionWorld& world) {
  return world
      .sql("RETURN (SELECT repair, <string>requested_at AS at FROM ONLY repo_reconciliation_request:membership);")
      .back();
}

TEST(ConversionView, ReadyWhileTheFileMatchesStaleOnceItIsTouched) {
  test::ConversionWorld world;
  world.put_file("docs/report.pdf", "%PDF original");
  world.record_conversion("docs/report.pdf", "the converted text");
  const auto boss = world.session_as("boss");

  auto view = view_of(boss, "docs/report.pdf");
  EXPECT_EQ(view["state"], "ready");
  EXPECT_EQ(view["body"], "the converted text");
  EXPECT_EQ(view["validated_snapshot"], true);
  EXPECT_EQ(view["representation"], "converted");
  EXPECT_EQ(view["read_only"], true);
  EXPECT_EQ(view["operation"], "pdf_text");
  EXPECT_EQ(view["size"], 13);
  EXPECT_EQ(view["body_sha256"], source_sha256_text("the converted text"));
  EXPECT_TRUE(repair_row(world).is_null());

  std::ofstream(world.module_dir() / "docs/report.pdf", std::ios::app) << " edited";
  view = view_of(boss, "docs/report.pdf");
  EXPECT_EQ(view["state"], "stale");
  EXPECT_FALSE(view.contains("body"));
  EXPECT_FALSE(view.contains("validated_snapshot"));
  // The request matches its record, so the record's hashes still show.
  EXPECT_EQ(view["body_sha256"], source_sha256_text("the converted text"));
  const auto first = repair_row(world);
  EXPECT_EQ(first["repair"], true);

  // A second stale read updates the same request row.
  view = view_of(boss, "docs/report.pdf");
  EXPECT_EQ(view["state"], "stale");
  const auto second = repair_row(world);
  EXPECT_EQ(second["repair"], true);
  EXPECT_GT(second["at"].get<std::string>(), first["at"].get<std::string>());
  EXPECT_EQ(world.sql("RETURN count(SELECT id FROM repo_reconciliation_request);").back(), 1);
}

TEST(ConversionView, NewFileInTheFoldersPathMakesItStale) {
  test::ConversionWorld world;
  world.put_file("docs/a.pdf", "%PDF a");
  // An old folder time, so the new entry below moves it whatever the
  // file system's timestamp granularity.
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (world.module_dir() / "docs").c_str(), old, 0), 0);
  world.record_conversion("docs/a.pdf", "text");
  const auto boss = world.session_as("boss");
  ASSERT_EQ(view_of(boss, "docs/a.pdf")["state"], "ready");
  // The file is untouched, but its folder is not the folder it was read from.
  world.put_file("docs/b.pdf", "%PDF b");
  EXPECT_EQ(view_of(boss, "docs/a.pdf")["state"], "stale");
}

// Each change to the record or the row that must make a ready conversion
// stale, checked with validate_converted_snapshot directly.
TEST(ConvertedSnapshot, EveryRecordedFactMustAgree) {
  test::ConversionWorld world;
  world.put_file("a.pdf", "%PDF a");
  world.record_conversion("a.pdf", "text");
  const auto boss = world.session_as("boss");
  auto row = run(load_conversion_row(boss, "a.pdf"));
  ASSERT_TRUE(row && row->is_object());
  const auto base = to_json(*row);
  ASSERT_TRUE(run(validate_converted_snapshot(boss, "a.pdf", *row)));

  struct Case {
    std::string_view name;
    void (*change)(nlohmann::json& row, const test::ConversionWorld& world);
  };
  const Case cases[] = {
      {"state", [](nlohmann::json& r, const auto&) { r["conversion"]["state"] = "stale"; }},
      {"source path", [](nlohmann::json& r, const auto&) { r["conversion"]["source_path"] = "b.pdf"; }},
      {"older incarnation",
       [](nlohmann::json& r, const auto& w) {
         r["conversion"]["module"] = w.where().ns + "@0190a1b2-c3d4-7e5f-8a9b-000000000000";
       }},
      {"another stage", [](nlohmann::json& r, const auto&) { r["conversion"]["stage"] = "other"; }},
      {"byte size 6 against 6.0", [](nlohmann::json& r, const auto&) { r["byte_size"] = 6.0; }},
      {"size absent on one side", [](nlohmann::json& r, const auto&) { r.erase("byte_size"); }},
      {"content hash", [](nlohmann::json& r, const auto&) { r["content_sha256"] = std::string(64, '0'); }},
      {"created_at", [](nlohmann::json& r, const auto&) { r["created_at"] = "2001-01-01T00:00:00Z"; }},
      {"body", [](nlohmann::json& r, const auto&) { r["body"] = "other text"; }},
      {"body absent", [](nlohmann::json& r, const auto&) { r.erase("body"); }},
      {"source undecodable", [](nlohmann::json& r, const auto&) { r["conversion"]["source"].erase("ancestors"); }},
      {"recorded inode", [](nlohmann::json& r, const auto&) { r["conversion"]["source"]["generation"]["ino"] = 1; }},
      {"recorded ancestor",
       [](nlohmann::json& r, const auto&) { r["conversion"]["source"]["ancestors"][0]["mtime_ns"] = 1; }},
      {"recorded digest", [](nlohmann::json& r, const auto&) { r["conversion"]["source"]["sha256"] = "00"; }},
      {"no record", [](nlohmann::json& r, const auto&) { r.erase("conversion"); }},
      {"not a row", [](nlohmann::json& r, const auto&) { r = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = base;
    c.change(changed, world);
    EXPECT_FALSE(run(validate_converted_snapshot(boss, "a.pdf", to_value(changed))));
  }
  // The same size and the same kind of number on both sides still agree.
  EXPECT_EQ(base["byte_size"], 6);
  EXPECT_TRUE(run(validate_converted_snapshot(boss, "a.pdf", to_value(base))));
}

TEST(ConvertedSnapshot, FileOverTheValidationLimitNeverValidates) {
  test::ConversionWorld world;
  world.put_file("big.pdf", std::string(kValidationMaxBytes, 'x'));
  world.record_conversion("big.pdf", "text");
  const auto boss = world.session_as("boss");
  EXPECT_EQ(view_of(boss, "big.pdf")["state"], "ready");
  world.put_file("big.pdf", std::string(kValidationMaxBytes + 1, 'x'));
  world.record_conversion("big.pdf", "text");
  EXPECT_EQ(view_of(boss, "big.pdf")["state"], "stale");
}

TEST(ConversionView, StatesOfRequestsAndRecords) {
  test::ConversionWorld world;
  const auto boss = world.session_as("boss");
  const auto node = [&](std::string_view path) {
    world.put_file(path, "%PDF");
    return world.record_conversion(path, "text");
  };
  const auto set_request = [&](const std::string& id, std::string_view assignments) {
    world.sql("UPDATE conversion_request SET " + std::string(assignments) + " WHERE node = " + id + ";");
  };

  // A newer pending request past its deadline.
  set_request(node("p.pdf"), "attempt = 2, state = 'pending', expires_at = time::now() - 1s");
  auto view = view_of(boss, "p.pdf");
  EXPECT_EQ(view["state"], "expired");
  EXPECT_FALSE(view.contains("body_sha256"));
  // One pending or processing request per module: settle it before the next.
  world.sql("UPDATE conversion_request SET state = 'expired';");

  set_request(node("q.pdf"), "attempt = 2, state = 'processing', operation = 'ocr', expires_at = time::now() - 1s");
  view = view_of(boss, "q.pdf");
  EXPECT_EQ(view["state"], "interrupted");
  EXPECT_EQ(view["operation"], "ocr");
  world.sql("UPDATE conversion_request SET state = 'interrupted' WHERE state = 'processing';");

  // Still before its deadline.
  set_request(node("r.pdf"), "attempt = 2, state = 'pending', expires_at = time::now() + 1m");
  EXPECT_EQ(view_of(boss, "r.pdf")["state"], "pending");
  world.sql("UPDATE conversion_request SET state = 'expired' WHERE state = 'pending';");

  // A ready request of the same attempt whose record names another request.
  const auto s = node("s.pdf");
  world.sql("UPDATE type::record('repo_node_body', record::id(" + s +
            ")) SET conversion.request = 'conversion_request:other';");
  view = view_of(boss, "s.pdf");
  EXPECT_EQ(view["state"], "stale");
  EXPECT_FALSE(view.contains("body"));
  EXPECT_FALSE(view.contains("body_sha256"));
  EXPECT_FALSE(view.contains("source_sha256"));

  // A failed request with and without the watcher's diagnostic.
  const auto f = node("f.pdf");
  set_request(f, "state = 'failed'");
  world.sql("UPDATE type::record('repo_node_body', record::id(" + f + ")) SET conversion.state = 'failed';");
  EXPECT_EQ(view_of(boss, "f.pdf")["diagnostic"], "conversion_failed");
  world.sql("UPDATE type::record('repo_node_body', record::id(" + f +
            ")) SET conversion.diagnostic = 'encrypted pdf';");
  EXPECT_EQ(view_of(boss, "f.pdf")["diagnostic"], "encrypted pdf");

  // An older request is ignored: the record's own state and members show.
  const auto o = node("o.pdf");
  world.sql("UPDATE type::record('repo_node_body', record::id(" + o +
            ")) SET conversion.attempt = 3, conversion.state = 'empty';");
  view = view_of(boss, "o.pdf");
  EXPECT_EQ(view["state"], "empty");
  EXPECT_EQ(view["operation"], "pdf_text");
  EXPECT_TRUE(view.contains("body_sha256"));

  // No row at all, and a row without record or request.
  world.put_file("none.pdf", "%PDF");
  EXPECT_EQ(
      view_of(boss, "none.pdf"),
      (nlohmann::json{
          {"path", "none.pdf"}, {"state", "not_requested"}, {"representation", "converted"}, {"read_only", true}}));
  world.sql("CREATE repo_node SET dir = '', name = 'bare', file_type = 'pdf';");
  EXPECT_EQ(view_of(boss, "bare.pdf")["state"], "not_requested");
}

TEST(ConversionRow, BoundToTheReadGrantAndThePathRules) {
  test::ConversionWorld world;
  world.put_file("docs/a.pdf", "%PDF");
  world.record_conversion("docs/a.pdf", "text");
  const auto alice = world.session_as("alice");

  struct Case {
    std::string_view path, want;
  };
  const Case refused[] = {
      {"docs/a.pdf", "file_read_denied"},
      {"../a.pdf", "invalid relative directory: dot path segments are not allowed"},
      {".git/a.pdf", "repo path is excluded from canonical projection: .git/a.pdf"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(view_of(alice, c.path), (nlohmann::json{{"error", c.want}}));
  }
  // A listing grant sees that the file exists, not what it says.
  const auto summary = world.grant("docs/", "summary");
  EXPECT_EQ(view_of(alice, "docs/a.pdf"), (nlohmann::json{{"error", "file_read_denied"}}));
  world.revoke(summary);
  world.grant("docs/", "file");
  auto row = run(load_conversion_row(alice, "docs/a.pdf"));
  ASSERT_TRUE(row);
  const auto j = to_json(*row);
  EXPECT_EQ(j["dir"], "docs/");
  EXPECT_EQ(j["name"], "a");
  EXPECT_EQ(j["file_type"], "pdf");
  EXPECT_TRUE(j["id"].get<std::string>().starts_with("repo_node:"));
  EXPECT_EQ(view_of(alice, "docs/a.pdf")["state"], "ready");
}

TEST(ConversionView, GrantWithdrawnBeforeTheViewIsHandedOut) {
  test::ConversionWorld world;
  world.put_file("docs/a.pdf", "%PDF");
  world.record_conversion("docs/a.pdf", "text");
  const auto grant = world.grant("docs/", "file");
  const auto alice = world.session_as("alice");
  auto row = run(load_conversion_row(alice, "docs/a.pdf"));
  ASSERT_TRUE(row && row->is_object());
  world.revoke(grant);
  auto view = run(read_converted_text(*row, alice, "docs/a.pdf"));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "file_read_denied");
}

TEST(ConversionView, AFailedLookupTheDatabaseAnsweredLeavesTheSessionUsable) {
  test::ConversionWorld world;
  world.put_file("a.pdf", "%PDF");
  world.record_conversion("a.pdf", "text");

  // The request lookup itself fails on a row id that is no record.
  const auto boss = world.session_as("boss");
  auto row = to_value(nlohmann::json{{"id", "no record id"}});
  auto view = run(read_converted_text(row, boss, "a.pdf"));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "conversion_read_failed");
  // The database refused the statement and changed nothing: the request's
  // next lookup is answered.
  EXPECT_FALSE(boss.is_uncertain());
  auto again = run(load_conversion_row(boss, "a.pdf"));
  ASSERT_TRUE(again) << again.error();
}

TEST(ConversionView, FailedRepairRequestEndsInADenial) {
  test::ConversionWorld world;
  world.put_file("a.pdf", "%PDF");
  world.record_conversion("a.pdf", "text");
  std::ofstream(world.module_dir() / "a.pdf", std::ios::app) << "!";
  // The repair request is refused by the database, so its statement fails.
  world.sql("DEFINE EVENT refuse ON repo_reconciliation_request WHEN $event != 'DELETE' THEN { THROW 'refused' };");
  const auto boss = world.session_as("boss");
  EXPECT_EQ(view_of(boss, "a.pdf"), (nlohmann::json{{"error", "file_read_denied"}}));
  EXPECT_TRUE(boss.is_uncertain());
  EXPECT_TRUE(repair_row(world).is_null());
}

TEST(RepairRequest, CollapsesIntoOneRowAndNeverFailsItsCaller) {
  test::ConversionWorld world;
  const auto alice = world.session_as("alice");
  request_repair(alice);
  const auto first = repair_row(world);
  EXPECT_EQ(first["repair"], true);
  world.sql("UPDATE repo_reconciliation_request:membership SET repair = false;");
  request_repair(alice);
  const auto second = repair_row(world);
  EXPECT_EQ(second["repair"], true);
  EXPECT_GT(second["at"].get<std::string>(), first["at"].get<std::string>());
  EXPECT_FALSE(alice.is_uncertain());

  // A caller whose account was disabled: the request fails, is only logged,
  // and the session refuses what comes after.
  world.sql("UPDATE user:alice SET enabled = false;");
  world.sql("UPDATE repo_reconciliation_request:membership SET repair = false;");
  request_repair(alice);
  EXPECT_EQ(repair_row(world)["repair"], false);
  EXPECT_TRUE(alice.is_uncertain());
}

}  // namespace
}  // namespace kavro::conversion
