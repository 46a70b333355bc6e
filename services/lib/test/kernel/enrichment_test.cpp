// Enrichment capture and publication (embeddings and summaries) and the file
// conversion commands, as the watcher and administrators drive them.

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db_client_fixture.hpp"
#include "kernel_test_fixture.hpp"
#include "repo_notes.hpp"
#include "run_awaitable.hpp"
#include "schema_apply/embedding_space_stamp.hpp"

namespace kavro::test {
namespace {

using njson = nlohmann::json;
using ::testing::HasSubstr;

// Drives stored database functions through SurrealQL text and checks both their answers and the
// rows they leave. In enrichment, a capture as the projection writer hands out one note with its
// body and hash, and a publication must bring back the same id, path and hash before its result is
// stored. In conversion, an administrator's request or the automatic policy makes a command, which
// the writer claims and then settles. Root statements change rows between those steps, so a test
// can show what happens when the source, the settings or a person's rights move while work is
// under way.
class EnrichmentTest : public KernelTest {
 protected:
  // Asks for one row at a time. The "next" field of an answer is the cursor to pass as `after`,
  // and an empty cursor starts the scan from the beginning.
  njson capture(std::string_view kind, std::string_view after = "") {
    return as_value(writer(), "RETURN fn::capture_repo_node_" + std::string(kind) + "(" + sql_text(after) + ");");
  }
  // The engine computes the hash, so the expected value comes from the database's own
  // crypto::sha256 and not from a second implementation in the test.
  std::string sha(std::string_view text) {
    return root_value("RETURN crypto::sha256(" + sql_text(text) + ");").get<std::string>();
  }
  // A SurrealQL vector of 768 numbers; `varied` makes it non-constant.
  static std::string vector(bool varied, int length = 768) {
    // Only the first number differs from the rest: with varied it is 0.1 followed by 0.5s,
    // otherwise all are 0.5. The length counts that first number, so 767 gives 1 + 766 values.
    return std::string("array::concat([") + (varied ? "0.1" : "0.5") + "], array::repeat(0.5, " +
           std::to_string(length - 1) + "))";
  }
  // The id, path and hash are quoted as text, but `vec` and `space` are spliced in as SurrealQL
  // expressions. Callers can therefore pass an array expression, an object literal or NONE, and
  // must pass valid SurrealQL.
  njson publish_embedding(const std::string& id, std::string_view path, const std::string& hash, const std::string& vec,
                          std::string_view space = kSpaceOne) {
    return as_value(writer(), "RETURN fn::publish_repo_node_embedding(" + sql_text(id) + ", " + sql_text(path) + ", " +
                                  sql_text(hash) + ", " + vec + ", " + std::string(space) + ");");
  }
  // File search bound to `space`, as a selection stores it.
  void select_space(std::string_view space) {
    // UPSERT on a fixed record id means that a second call replaces the selection, so a test can
    // move from one space to another.
    root(
        "UPSERT ai_feature_use:knowledge_embedding SET feature_key = 'knowledge.embedding', operation = 'embed', "
        "connection_id = 'c1', model = 'm', space = " +
        std::string(space) + ";");
  }
  static constexpr std::string_view kSpaceOne =
      "{ adapter: 'gemini', endpoint: 'https://one.example', model: 'embed-one', dims: 768, task: 'task-format-v1' }";
  // Differs from kSpaceOne in the model alone, so a vector that goes out of date between the two
  // does so because of the model, with equal dimensions, endpoint and task.
  static constexpr std::string_view kSpaceTwo =
      "{ adapter: 'gemini', endpoint: 'https://one.example', model: 'embed-two', dims: 768, task: 'task-format-v1' }";
};

TEST_F(EnrichmentTest, EmbeddingCaptureRotatesAndPublishesOnlyForTheCapturedBody) {
  // Follows one note through its states. A vector counts as current only while it is non-constant,
  // matches the body's hash and carries the selected space; each block breaks one of these and
  // expects "candidate" again.
  EXPECT_EQ(capture("embedding"), njson({{"status", "none"}, {"next", ""}}));
  select_space(kSpaceOne);

  const std::string text = "hello world";
  const auto note = put_note(*this, "", "a", text);
  put_note(*this, "", "scan", "pdf text", "pdf");  // described media: never enriched
  // Ids travel as the engine's text form of the record id.
  const auto note_text = root_value("RETURN <string>" + note + ";");
  auto first = capture("embedding");
  EXPECT_EQ(first["status"], "candidate");
  EXPECT_EQ(first["id"], note_text);
  EXPECT_EQ(first["path"], "a.md");
  EXPECT_EQ(first["body"], text);
  EXPECT_EQ(first["content_sha256"], sha(text));
  // One eligible row: the scan wraps around to it.
  EXPECT_EQ(capture("embedding", first["next"].get<std::string>())["id"], note_text);

  // One number short of the 768 that the publications below use. This goes through as() since the
  // expected answer is an error, unlike the mismatches that follow, which answer a status.
  EXPECT_THAT(first_error(as(writer(), "RETURN fn::publish_repo_node_embedding(" + sql_text(note) + ", 'a.md', " +
                                           sql_text(sha(text)) + ", " + vector(true, 767) + ");")),
              HasSubstr("invalid embedding publication"));
  // The hash is right but the path is not, as when a note moves after its capture: the answer is
  // "stale". An id with no row behind it answers "deleted" instead.
  EXPECT_EQ(publish_embedding(note, "b.md", sha(text), vector(true))["status"], "stale");
  EXPECT_EQ(publish_embedding("repo_node:gone", "a.md", sha(text), vector(true))["status"], "deleted");

  // A constant vector is a placeholder, never current.
  EXPECT_EQ(publish_embedding(note, "a.md", sha(text), vector(false))["status"], "applied");
  // "applied" alone does not end the work: the constant vector was accepted, yet the note is
  // handed out again until a varied one is stored.
  EXPECT_EQ(capture("embedding")["status"], "candidate");
  EXPECT_EQ(publish_embedding(note, "a.md", sha(text), vector(true))["status"], "applied");
  EXPECT_EQ(capture("embedding")["status"], "current");

  EXPECT_EQ(root_value("SELECT VALUE embedding_space.model FROM ONLY " + body_row(note) + ";"), "embed-one");

  // File search moves to another model: the stored vector is of the old
  // space, so it is computed again; one of no recorded space likewise.
  select_space(kSpaceTwo);
  EXPECT_EQ(capture("embedding")["status"], "candidate");
  EXPECT_EQ(publish_embedding(note, "a.md", sha(text), vector(true), kSpaceTwo)["status"], "applied");
  EXPECT_EQ(capture("embedding")["status"], "current");
  // The vector and hash are as good as in the call before; only the space is missing, and that is
  // enough to make the note a candidate again.
  EXPECT_EQ(publish_embedding(note, "a.md", sha(text), vector(true), "NONE")["status"], "applied");
  EXPECT_EQ(capture("embedding")["status"], "candidate");
  // The schema apply marks a vector of none recorded with the selected space:
  // the enrichment keeps it instead of sending the note to the provider.
  auto stamped = run(schema_apply::stamp_embedding_spaces(connect_test_client(db())));
  // The stamp runs over its own client connection to the same database. It has to succeed before
  // the next capture means anything, hence ASSERT and not EXPECT.
  ASSERT_TRUE(stamped) << stamped.error().text();
  EXPECT_EQ(capture("embedding")["status"], "current");
  // The stamp records the space selected now, embed-two, though nothing on the row told which
  // model made the vector.
  EXPECT_EQ(root_value("SELECT VALUE embedding_space.model FROM ONLY " + body_row(note) + ";"), "embed-two");
  EXPECT_EQ(publish_embedding(note, "a.md", sha(text), vector(true), kSpaceTwo)["status"], "applied");

  // The body changes after a capture: the old capture's vector is stale, and
  // the next capture clears the stored vector and hash in the same call.
  root("UPDATE " + body_row(note) + " SET body = 'changed';");
  // The update above touched the body alone, so the rows still hold the hash of "hello world". The
  // publication carries that same old hash and is refused all the same, so a match with the stored
  // hash is not enough.
  EXPECT_EQ(publish_embedding(note, "a.md", sha(text), vector(true))["status"], "stale");
  const auto again = capture("embedding");
  EXPECT_EQ(again["status"], "candidate");
  EXPECT_EQ(again["content_sha256"], sha("changed"));
  const auto row = root_value("SELECT content_sha256, embedding_body FROM ONLY " + body_row(note) + ";");
  // The hash is kept on two rows, the public node and its body row, and the capture must bring
  // both up to date together.
  EXPECT_EQ(root_value("SELECT VALUE content_sha256 FROM ONLY " + note + ";"), sha("changed"));
  EXPECT_EQ(row["content_sha256"], sha("changed"));
  // A cleared optional field may be left out of the answer or come back as null; both count as
  // cleared.
  EXPECT_TRUE(!row.contains("embedding_body") || row["embedding_body"].is_null());
}

// Exclusion goes by whole folder names: "Private" covers Private/secret.md but not
// Private-extra/note.md. The malformed entries, one with ".." and one with a leading slash,
// exclude neither bad/x.md nor abs/x.md.
TEST_F(EnrichmentTest, ExcludedFoldersAndBlankBodiesAreNotSent) {
  root("DEFINE PARAM OVERWRITE $enrichment_excluded_dirs VALUE ['Private', 'bad/../x', '/abs'];");
  put_note(*this, "Private/", "secret", "do not send");
  put_note(*this, "Private-extra/", "note", "fine");
  put_note(*this, "", "blank", "  \n ", "txt");
  struct Case {
    std::string_view path;
    bool excluded;
  };
  for (const Case& c : std::vector<Case>{
           {"Private/secret.md", true}, {"Private-extra/note.md", false}, {"bad/x.md", false}, {"abs/x.md", false}}) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(root_value("RETURN fn::enrichment_path_excluded(" + sql_text(c.path) + ");"), c.excluded);
  }
  std::vector<std::string> seen;
  std::string after;
  // Three notes, three calls: each call passes on the cursor of the one before, so rows that are
  // not sent still take a turn and move the scan forward.
  for (int i = 0; i < 3; ++i) {
    const auto got = capture("embedding", after);
    seen.push_back(got["path"].get<std::string>() + "=" + got["status"].get<std::string>());
    after = got["next"].get<std::string>();
  }
  // The scan's order is not what is tested here, so the results are sorted before the comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Private-extra/note.md=candidate", "Private/secret.md=excluded",
                                            "blank.txt=empty"}));
}

// A generated summary is stored only while the body has none of its own. It goes into the
// properties of the body row, and publication checks its text first: 2001 characters or nothing
// but spaces is an error.
TEST_F(EnrichmentTest, AuthoredSummaryWinsOverGeneratedOnes) {
  const std::string plain = "just text";
  const auto note = put_note(*this, "", "plain", plain);
  auto got = capture("summary");
  EXPECT_EQ(got["status"], "candidate");
  EXPECT_EQ(as_value(writer(), "RETURN fn::publish_repo_node_summary(" + sql_text(note) + ", 'plain.md', " +
                                   sql_text(sha(plain)) + ", 'A generated abstract.');")["status"],
            "applied");
  EXPECT_EQ(root_value("SELECT VALUE properties.summary FROM ONLY " + body_row(note) + ";"), "A generated abstract.");
  EXPECT_EQ(capture("summary")["status"], "current");
  EXPECT_THAT(first_error(as(writer(), "RETURN fn::publish_repo_node_summary(" + sql_text(note) + ", 'plain.md', " +
                                           sql_text(sha(plain)) + ", string::repeat('x', 2001));")),
              HasSubstr("invalid summary publication"));
  EXPECT_THAT(first_error(as(writer(), "RETURN fn::publish_repo_node_summary(" + sql_text(note) + ", 'plain.md', " +
                                           sql_text(sha(plain)) + ", '   ');")),
              HasSubstr("invalid summary publication"));

  // The author adds a summary after the capture: publication stores theirs.
  const std::string authored = "---\nsummary: Mine\n---\nbody";
  // Hash and body change together here, so the publication below carries a matching hash. Its
  // "authored" answer then comes from the frontmatter and not from a stale capture.
  root("UPDATE " + note + " SET content_sha256 = " + sql_text(sha(authored)) + "; UPDATE " + body_row(note) +
       " SET body = " + sql_text(authored) + ";");
  EXPECT_EQ(as_value(writer(), "RETURN fn::publish_repo_node_summary(" + sql_text(note) + ", 'plain.md', " +
                                   sql_text(sha(authored)) + ", 'Generated.');")["status"],
            "authored");
  EXPECT_EQ(root_value("SELECT VALUE properties.summary FROM ONLY " + body_row(note) + ";"), "Mine");
  // The abstract never lands on the public row.
  EXPECT_EQ(root_value("SELECT VALUE properties FROM ONLY " + note + ";"),
            njson::parse(R"({"aliases": [], "tags": []})"));
}

// The open bracket makes the frontmatter invalid YAML, so no summary value can be read from it.
// The summary line still counts as the author's, and the note answers "current" instead of being
// offered for generation.
TEST_F(EnrichmentTest, UnparsableFrontmatterSummaryLineIsNeverReplaced) {
  put_note(*this, "", "odd", "---\nsummary: [unclosed\ntitle: x\n---\nbody");
  EXPECT_EQ(capture("summary")["status"], "current");
}

// The helper trims the generated text, lets an existing summary win, turns NONE with a blank
// summary into an empty object, and cuts long text: 2500 characters become 2000.
TEST_F(EnrichmentTest, GeneratedSummarySurvivesAReprojectionWithoutAnAuthoredOne) {
  EXPECT_EQ(root_value("RETURN fn::properties_keeping_generated_summary({ a: 1 }, '  gen  ');"),
            njson({{"a", 1}, {"summary", "gen"}}));
  EXPECT_EQ(root_value("RETURN fn::properties_keeping_generated_summary({ summary: 'mine' }, 'gen');"),
            njson({{"summary", "mine"}}));
  EXPECT_EQ(root_value("RETURN fn::properties_keeping_generated_summary(NONE, '   ');"), njson::object());
  EXPECT_EQ(root_value(
                "RETURN string::len(fn::properties_keeping_generated_summary({}, string::repeat('y', 2500)).summary);"),
            2000);
}

// Administrator status is not enough for a capture; the check is on the projection authority
// itself.
TEST_F(EnrichmentTest, OnlyTheProjectionWriterCapturesAndPublishes) {
  put_note(*this, "", "a", "text");
  for (const Role role : {Role::kAdmin, Role::kPerson}) {
    SCOPED_TRACE(std::string(role_name(role)));
    EXPECT_THAT(first_error(as(principal(role), "RETURN fn::capture_repo_node_embedding('');")),
                HasSubstr("exact projection authority required"));
    EXPECT_THAT(first_error(as(principal(role), "RETURN fn::capture_repo_node_summary('');")),
                HasSubstr("exact projection authority required"));
  }
  // A system session passes.
  EXPECT_EQ(root_value("RETURN fn::capture_repo_node_embedding('');")["status"], "candidate");
}

// Commands here start as "pending", become "processing" when claimed and end as "ready" or "stale"
// when settled. An overdue one becomes "expired", and one cut off by the policy "interrupted".
class ConversionTest : public EnrichmentTest {
 protected:
  njson request(const Principal& who, std::string_view path, std::string_view op = "ocr") {
    return as_value(who, "RETURN fn::request_file_conversion(" + sql_text(path) + ", " + sql_text(op) + ");");
  }
  // The metadata the watcher reports for the node's current state.
  njson metadata(const std::string& node, const std::string& request, int attempt, std::string_view state) {
    // The creation time, hash and size are read from the node at the time of the call, so metadata
    // taken before a change to the node describes the older source.
    const auto row =
        root_value("SELECT <string>created_at AS created, content_sha256, byte_size FROM ONLY " + node + ";");
    return {{"node_created_at", row["created"]},
            {"source_sha256", row["content_sha256"]},
            {"size", row["byte_size"]},
            {"request", request},
            {"attempt", attempt},
            {"state", state}};
  }
};

TEST_F(ConversionTest, AdministratorRequestsOneLiveCommandAtATime) {
  const auto scan = put_note(*this, "notes/", "scan", "pdf bytes", "pdf");
  put_note(*this, "notes/", "other", "pdf bytes", "pdf");
  // An upper-case suffix is part of the name, as the watcher projects it.
  put_note(*this, "notes/", "scan.PDF", "bytes", "");

  EXPECT_THAT(first_error(as(person(), "RETURN fn::request_file_conversion('notes/scan.pdf', 'ocr');")),
              HasSubstr("administrator required"));
  // Even an administrator cannot ask for local_ocr by hand; it is the operation that the automatic
  // policy gives its own commands.
  EXPECT_THAT(first_error(as(admin(), "RETURN fn::request_file_conversion('notes/scan.pdf', 'local_ocr');")),
              HasSubstr("unsupported operation"));
  // An unknown path answers a state, not an error, and leaves no command behind: the request after
  // it is still the first attempt and is not held up.
  EXPECT_EQ(request(admin(), "notes/missing.pdf"),
            njson({{"path", "notes/missing.pdf"}, {"state", "source_not_reconciled"}}));

  EXPECT_EQ(request(admin(), "notes/scan.pdf"),
            njson({{"path", "notes/scan.pdf"}, {"state", "pending"}, {"operation", "ocr"}, {"attempt", 1}}));
  EXPECT_EQ(request(admin(), "notes/other.pdf"),
            njson({{"path", "notes/other.pdf"}, {"state", "busy"}, {"active_path", "notes/scan.pdf"}}));
  EXPECT_EQ(request(admin(), "notes/scan.PDF")["state"], "busy");
  // ONLY expects a single row, which LIMIT 1 guarantees.
  const auto stored =
      root_value("SELECT actor, authority, node FROM ONLY conversion_request WHERE path = 'notes/scan.pdf' LIMIT 1;");
  EXPECT_EQ(stored["actor"], admin().id);
  EXPECT_EQ(stored["authority"], "administrator");
  EXPECT_EQ(stored["node"], scan);

  // Once the first command is overdue, the next request retires it.
  root("UPDATE conversion_request SET expires_at = time::now() - 1s WHERE path = 'notes/scan.pdf';");
  EXPECT_EQ(request(admin(), "notes/other.pdf")["state"], "pending");
  EXPECT_EQ(root_value("SELECT VALUE state FROM ONLY conversion_request WHERE path = 'notes/scan.pdf' LIMIT 1;"),
            "expired");
  // A finished command is reused with the next attempt.
  root("UPDATE conversion_request SET state = 'ready' WHERE path = 'notes/other.pdf';");
  // Marking the other command ready frees the single live slot. The expired command for scan.pdf
  // had attempt 1, so taking it up again gives 2.
  EXPECT_EQ(request(admin(), "notes/scan.pdf")["attempt"], 2);
}

TEST_F(ConversionTest, ClaimAndSettleNeedTheSameSourceAndALiveAdministrator) {
  const auto scan = put_note(*this, "", "scan", "pdf bytes", "pdf");
  request(admin(), "scan.pdf");
  const auto id = root_value("SELECT VALUE <string>id FROM ONLY conversion_request LIMIT 1;").get<std::string>();
  const auto meta = metadata(scan, id, 1, "ready");
  auto claim = [&](const njson& m, int attempt) {
    // The JSON dump is spliced in unquoted, since SurrealQL reads it as an object literal. A claim
    // that does not fit answers false and raises no error.
    return as_value(writer(), "RETURN fn::claim_file_conversion(" + sql_text(id) + ", " + std::to_string(attempt) +
                                  ", " + m.dump() + ");");
  };
  EXPECT_THAT(
      first_error(as(admin(), "RETURN fn::claim_file_conversion(" + sql_text(id) + ", 1, " + meta.dump() + ");")),
      HasSubstr("exact projection authority required"));
  // The command is at attempt 1, so a claim for attempt 2 fails. Failed claims must leave it
  // pending, or the correct claim further down could not succeed.
  EXPECT_EQ(claim(meta, 2), false);
  auto wrong_hash = meta;
  wrong_hash["source_sha256"] = std::string(64, '0');
  EXPECT_EQ(claim(wrong_hash, 1), false);
  EXPECT_EQ(claim(meta, 1), true);
  EXPECT_EQ(root_value("SELECT VALUE state FROM ONLY " + id + ";"), "processing");
  EXPECT_EQ(claim(meta, 1), false);  // no longer pending

  // The administrator loses administrator rights before the result arrives.
  root("UPDATE user:admin SET is_admin = false;");
  const auto settled = as_value(
      writer(), "RETURN fn::settle_file_conversion(" + sql_text(id) + ", 1, " + meta.dump() + ", 'converted text');");
  // The metadata still says "ready", but the administrator's rights are checked again at
  // settlement. The command and the node's conversion both end as "stale", and the converted text
  // is not stored.
  EXPECT_EQ(settled, false);
  EXPECT_EQ(root_value("SELECT VALUE state FROM ONLY " + id + ";"), "stale");
  const auto node = root_value("SELECT conversion, body, body_len FROM ONLY " + body_row(scan) + ";");
  EXPECT_EQ(node["conversion"]["state"], "stale");
  EXPECT_TRUE(!node.contains("body") || node["body"].is_null());
  EXPECT_EQ(node["body_len"], 0);
}

TEST_F(ConversionTest, SettledReadyCommandPublishesTheBody) {
  const auto scan = put_note(*this, "", "scan", "pdf bytes", "pdf");
  request(admin(), "scan.pdf");
  const auto id = root_value("SELECT VALUE <string>id FROM ONLY conversion_request LIMIT 1;").get<std::string>();
  const auto meta = metadata(scan, id, 1, "ready");
  // Settlement follows a successful claim, so the test stops here if the claim fails.
  ASSERT_EQ(as_value(writer(), "RETURN fn::claim_file_conversion(" + sql_text(id) + ", 1, " + meta.dump() + ");"),
            true);
  EXPECT_EQ(as_value(writer(), "RETURN fn::settle_file_conversion(" + sql_text(id) + ", 1, " + meta.dump() +
                                   ", 'converted text');"),
            true);
  const auto node = root_value("SELECT conversion, body, body_len FROM ONLY " + body_row(scan) + ";");
  EXPECT_EQ(node["body"], "converted text");
  // "converted text" is 9 + 1 + 4 = 14 characters, so the length is stored along with the body.
  EXPECT_EQ(node["body_len"], 14);
  EXPECT_EQ(node["conversion"]["state"], "ready");
  EXPECT_EQ(root_value("SELECT VALUE state FROM ONLY " + id + ";"), "ready");
}

// With the policy on, noting a path records it as eligible and a separate promote call turns a
// note into a command. A path under an excluded prefix and a Markdown note are both turned down.
TEST_F(ConversionTest, AutomaticPolicyNotesPromotesAndFences) {
  put_note(*this, "in/", "a", "pdf", "pdf");
  put_note(*this, "skip/", "b", "pdf", "pdf");
  put_note(*this, "in/", "c", "text");
  auto note = [&](std::string_view path) {
    return as_value(writer(), "RETURN fn::note_indexed_conversion(" + sql_text(path) + ");");
  };
  // Off: nothing is written.
  EXPECT_EQ(note("in/a.pdf"), njson({{"noted", false}}));
  EXPECT_EQ(root_value("RETURN count(SELECT * FROM conversion_eligibility);"), 0);

  root("RETURN fn::ai_settings_set({ conversion_automatic: true, conversion_excluded_path_prefixes: ['skip'] });");
  EXPECT_EQ(note("skip/b.pdf"), njson({{"noted", false}}));
  EXPECT_EQ(note("in/c.md"), njson({{"noted", false}}));
  EXPECT_EQ(note("in/a.pdf"), njson({{"noted", true}}));
  const auto promoted = as_value(writer(), "RETURN fn::promote_indexed_conversion();");
  EXPECT_EQ(promoted, njson({{"promoted", true}, {"skipped", false}, {"fenced", false}}));
  const auto command = root_value("SELECT authority, operation, state, actor FROM ONLY conversion_request LIMIT 1;");
  EXPECT_EQ(command["authority"], "module_policy");
  EXPECT_EQ(command["operation"], "local_ocr");
  EXPECT_EQ(command["state"], "pending");

  // Turning the policy off fences the live automatic command and sweeps the
  // notes of older generations, 8 per call.
  root(
      "FOR $i IN 0..20 { CREATE conversion_eligibility SET node = type::record('repo_node', 'n' + <string>$i), "
      "path = 'x.pdf', operation = 'local_ocr', source_sha256 = 'h', policy_generation = 1; };");
  root("RETURN fn::ai_settings_set({ conversion_automatic: false });");
  // One call does both jobs: it interrupts the live command and removes the first batch of notes.
  // "skipped" stays true while a further call is needed.
  EXPECT_EQ(as_value(writer(), "RETURN fn::promote_indexed_conversion();"),
            njson({{"promoted", false}, {"fenced", true}, {"skipped", true}}));
  EXPECT_EQ(root_value("SELECT VALUE state FROM ONLY conversion_request LIMIT 1;"), "interrupted");
  EXPECT_EQ(as_value(writer(), "RETURN fn::promote_indexed_conversion();")["skipped"], true);
  // The 20 rows made above go in three calls, 8, 8 and the remaining 4. The third answers false,
  // and the count below confirms that nothing is left.
  EXPECT_EQ(as_value(writer(), "RETURN fn::promote_indexed_conversion();")["skipped"], false);
  EXPECT_EQ(root_value("RETURN count(SELECT * FROM conversion_eligibility);"), 0);
}

}  // namespace
}  // namespace kavro::test
