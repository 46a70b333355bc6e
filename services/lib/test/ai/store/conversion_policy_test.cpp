// Conversion policy resolution against the front with the kernel schema:
// which engine each operation and format resolves to, what the module's
// exclusions and settings refuse, and what the fingerprint covers.

#include "ai/conversion/conversion_policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai_provider_fake.hpp"
#include "db_client_fixture.hpp"
#include "file_world.hpp"
#include "json/reader.hpp"
#include "run_awaitable.hpp"

namespace kavro::ai::provider {
namespace {

// Resolves conversion policies against a live database world and compares each answer, flattened
// to one string, with the expected engine or error message. The tests of this fixture share one
// world and one client, while the AI tables and the exclusion parameter are emptied before each of
// them, so a test starts with no bindings and default settings. Tests then change that state
// through SQL and resolve again, which makes the order of statements inside a test matter. The
// ConversionPolicyDocument tests at the end need no database: they call the prefix match and the
// fingerprint function on values built in memory.
class ConversionPolicyResolution : public ::testing::Test {
 protected:
  // The client connects to the address of the world, so the world has to exist first; the teardown
  // goes the other way and deletes the client before the world it talks to.
  static void SetUpTestSuite() {
    world_ = new test::FileWorld();
    system_ = new db::DbClient(test::connect_test_client(world_->where()));
  }
  static void TearDownTestSuite() {
    delete system_;
    delete world_;
  }
  // The excluded folders are a schema parameter, not a row, so deleting tables does not reset them
  // and they need their own OVERWRITE. Functions are not reset here: a test that redefines one has
  // to put it back.
  void SetUp() override {
    world_->sql(
        "DELETE ai_feature_use; DELETE ai_connection; DELETE module_env; DELETE ai_settings;"
        "DEFINE PARAM OVERWRITE $enrichment_excluded_dirs VALUE [];");
  }

  static ModuleRef me() { return ModuleRef{world_->where().ns, world_->incarnation()}; }
  // The default module is evaluated at each call, so it carries the world's current incarnation.
  // Passing another ModuleRef resolves for a different module over the same stored rows.
  static std::expected<ai::conversion::ConversionPolicy, AiError> resolve(std::string operation, std::string path,
                                                                          ModuleRef module = me()) {
    return test::run(
        ai::conversion::resolve_conversion_policy(*system_, std::move(module), std::move(operation), std::move(path)));
  }
  // Success and failure share one string so that a table needs a single expect column: a policy
  // for local_pdf reads "resolved local_pdf", a refusal is the bare error message.
  static std::string code(const std::expected<ai::conversion::ConversionPolicy, AiError>& r) {
    return r ? "resolved " + r->plan.adapter : r.error().message;
  }
  // The record id is fixed, so a second call rebinds the same row instead of adding one. The owner
  // is the world's own namespace in both uses and only the incarnation varies. No ai_connection
  // row is written, so 'docai' names a connection that does not exist.
  static void bind_ocr(std::string_view incarnation) {
    world_->sql(
        "UPSERT ai_feature_use:files_ocr SET feature_key = 'files.ocr', operation = 'ocr', connection_owner = " +
        test::sql_text(world_->where().ns) + ", connection_owner_incarnation = " + test::sql_text(incarnation) +
        ", connection_id = 'docai', model = 'projects/p/locations/us/processors/abc';");
  }

  static test::FileWorld* world_;
  static db::DbClient* system_;
};
test::FileWorld* ConversionPolicyResolution::world_ = nullptr;
db::DbClient* ConversionPolicyResolution::system_ = nullptr;

TEST_F(ConversionPolicyResolution, EachOperationAndFormatFindsItsEngine) {
  struct Case {
    std::string operation, path, expect;
  };
  // The table fixes several rules at once. The extension is compared without regard to case
  // (A.PDF), and a dot in a folder name is not an extension, so "reports.v2/summary" has no
  // format. A ".." segment or an empty one ("docs//a.pdf") makes the path invalid even though its
  // format would be accepted.
  const std::vector<Case> cases{
      {"pdf_text", "docs/a.pdf", "resolved local_pdf"},
      {"pdf_text", "docs/A.PDF", "resolved local_pdf"},
      {"pdf_text", "scan.PNG", "unsupported_format"},
      {"ocr", "scan.PNG", "resolved local_ocr"},  // no files.ocr binding: local OCR
      {"ocr", "scan.jpeg", "resolved local_ocr"},
      {"local_ocr", "docs/a.pdf", "resolved local_ocr"},
      {"local_ocr", "notes/a.md", "unsupported_format"},
      {"ocr", "reports.v2/summary", "unsupported_format"},
      {"describe", "scan.png", "conversion_disabled"},  // no binding and no fallback
      {"summarise", "notes/a.md", "unsupported_operation"},
      {"pdf_text", "../a.pdf", "invalid_conversion_path"},
      {"pdf_text", "docs//a.pdf", "invalid_conversion_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.path);
    EXPECT_EQ(code(resolve(c.operation, c.path)), c.expect);
  }
  auto ocr = resolve("ocr", "scan.png");
  // Stops here on an error, because the lines below dereference the policy.
  ASSERT_TRUE(ocr.has_value());
  // The plan keeps the operation that was asked for, although the engine chosen is local_ocr. With
  // no settings stored the limits are the maximum constants, and a local engine carries no
  // credential.
  EXPECT_EQ(ocr->plan.operation, "ocr");
  EXPECT_EQ(ocr->plan.model, kavro::conversion::default_ocr_preset());
  EXPECT_EQ(ocr->plan.max_input_bytes, kConversionMaxInputBytes);
  EXPECT_EQ(ocr->plan.timeout_seconds, kConversionMaxTimeoutSeconds);
  EXPECT_TRUE(ocr->plan.credential.empty());
  auto pdf = resolve("pdf_text", "docs/a.pdf");
  ASSERT_TRUE(pdf.has_value());
  EXPECT_EQ(pdf->plan.model, "pdftotext");
  // 64 lowercase hex digits, which is a digest of 32 bytes.
  EXPECT_EQ(pdf->policy_fingerprint.size(), 64u);
  EXPECT_EQ(pdf->policy_fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(ConversionPolicyResolution, ABindingOfAnotherIncarnationIsRefusedWithoutFallingBack) {
  // The namespace is right and only the incarnation differs, so the refusal below comes from the
  // incarnation alone.
  bind_ocr("someone-else");
  EXPECT_EQ(code(resolve("ocr", "scan.png")), "conversion_owner_mismatch");
  EXPECT_EQ(resolve("ocr", "scan.png").error().kind, AiErrorKind::Forbidden);
  // The module's own OCR preset never looks at the binding.
  EXPECT_EQ(code(resolve("local_ocr", "scan.png")), "resolved local_ocr");
  // The binding of this incarnation naming a connection that is not there.
  bind_ocr(world_->incarnation());
  // Ownership now matches, so resolution gets as far as looking for the connection. The missing
  // row leads to local OCR, whereas the foreign binding above was an error.
  EXPECT_EQ(code(resolve("ocr", "scan.png")), "resolved local_ocr");
}

TEST_F(ConversionPolicyResolution, ExclusionsOfTheSettingsAndOfTheModule) {
  // One prefix is stored with two trailing slashes and one with none, to show that both forms
  // cover the same kind of subtree.
  world_->sql("RETURN fn::ai_settings_set({ conversion_excluded_path_prefixes: ['docs//', 'private'] });");
  struct Case {
    std::string path, expect;
  };
  // A prefix covers the folder itself and everything below it, by whole segments: "docs//" refuses
  // "docs" and "docs/a.pdf" but not "docs2/a.pdf", and "private" leaves "privateer.pdf" alone.
  const std::vector<Case> cases{
      {"docs/a.pdf", "conversion_excluded"},   {"docs", "conversion_excluded"},
      {"docs2/a.pdf", "resolved local_pdf"},   {"private/deep/a.pdf", "conversion_excluded"},
      {"privateer.pdf", "resolved local_pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The format check comes last, so the folder name "docs" is refused first.
    EXPECT_EQ(code(resolve("pdf_text", c.path)), c.expect);
  }
  // Deleting the settings drops their prefixes, so the refusals that follow can only come from the
  // module's parameter.
  world_->sql("DELETE ai_settings; DEFINE PARAM OVERWRITE $enrichment_excluded_dirs VALUE ['vault'];");
  EXPECT_EQ(code(resolve("pdf_text", "vault/a.pdf")), "conversion_excluded");
  EXPECT_EQ(code(resolve("ocr", "vault/a.png")), "conversion_excluded");
  EXPECT_EQ(code(resolve("pdf_text", "vault2/a.pdf")), "resolved local_pdf");
}

TEST_F(ConversionPolicyResolution, TheFingerprintFollowsTheSettingsNotThePath) {
  // Uses EXPECT because ASSERT cannot be used in a lambda that returns a value. A failed resolve
  // gives an empty string and the test goes on.
  auto fingerprint = [](const std::string& operation, const std::string& path, ModuleRef module = me()) {
    auto r = resolve(operation, path, std::move(module));
    EXPECT_TRUE(r.has_value()) << code(r);
    return r ? r->policy_fingerprint : std::string();
  };
  const std::string pdf = fingerprint("pdf_text", "docs/a.pdf");
  const std::string ocr = fingerprint("ocr", "docs/a.pdf");
  EXPECT_EQ(fingerprint("pdf_text", "other/b.pdf"), pdf);
  // Different path, different operation name, same digest: both calls resolve to the local OCR
  // engine, and neither the path nor the requested name is told apart.
  EXPECT_EQ(fingerprint("local_ocr", "scan.png"), ocr);
  EXPECT_NE(pdf, ocr);
  EXPECT_NE(fingerprint("pdf_text", "docs/a.pdf", ModuleRef{world_->where().ns, "another-incarnation"}), pdf);

  world_->sql("RETURN fn::ai_settings_set({ conversion_automatic: true });");
  const std::string automatic = fingerprint("pdf_text", "docs/a.pdf");
  EXPECT_NE(automatic, pdf);
  world_->sql("DEFINE PARAM OVERWRITE $enrichment_excluded_dirs VALUE ['vault'];");
  const std::string excluded = fingerprint("pdf_text", "docs/a.pdf");
  // Compared with the previous digest rather than the first one, so only the change of the
  // excluded folders can explain the difference.
  EXPECT_NE(excluded, automatic);
  world_->sql("RETURN fn::ai_settings_set({ conversion_automatic: false });");
  world_->sql("DEFINE PARAM OVERWRITE $enrichment_excluded_dirs VALUE [];");
  // With both values back the first digest returns, so it depends on current values and not on
  // history. An automatic flag stored as false also counts the same as one never stored.
  EXPECT_EQ(fingerprint("pdf_text", "docs/a.pdf"), pdf);
}

TEST_F(ConversionPolicyResolution, AnExclusionAnswerWithoutABooleanIsUnavailable) {
  // The return type is widened to any so that a text can come back. The resolver has to report
  // that as unavailable and not read it as "not excluded".
  world_->sql(
      "DEFINE FUNCTION OVERWRITE fn::enrichment_path_excluded($path: string) -> any { RETURN 'no'; } "
      "PERMISSIONS FULL;");
  EXPECT_EQ(code(resolve("pdf_text", "docs/a.pdf")), "conversion_exclusions_unavailable");
  EXPECT_EQ(resolve("pdf_text", "docs/a.pdf").error().kind, AiErrorKind::Unavailable);
  // Puts a boolean answer back, since the world outlives this test. The added '/' gives whole
  // segments: 'vault' becomes 'vault/', which "vault2/a.pdf" does not start with.
  world_->sql(
      "DEFINE FUNCTION OVERWRITE fn::enrichment_path_excluded($path: string) -> bool { RETURN "
      "array::any($enrichment_excluded_dirs ?? [], |$d| string::starts_with($path, <string>$d + '/')); } "
      "PERMISSIONS FULL;");
  EXPECT_EQ(code(resolve("pdf_text", "docs/a.pdf")), "resolved local_pdf");
}

TEST(ConversionPolicyDocument, PrefixesMatchWholeSegments) {
  struct Case {
    std::string path, prefix;
    bool under;
  };
  // Trailing slashes are dropped before matching and case counts. A prefix with nothing left, "/"
  // or "", matches no path instead of every path.
  const std::vector<Case> cases{
      {"docs", "docs/", true},          {"docs/a.pdf", "docs//", true}, {"docs2/a.pdf", "docs/", false},
      {"Docs/a.pdf", "docs", false},    {"a.pdf", "/", false},          {"a.pdf", "", false},
      {"docs/a/b.pdf", "docs/a", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ai::conversion::path_under_prefix(c.path, c.prefix), c.under) << c.path << " " << c.prefix;
}

TEST(ConversionPolicyDocument, TheProviderFingerprintCoversEverySetting) {
  const ModuleRef module{"alpha", "inc-1"};
  ai::store::FeatureUse feature;
  feature.feature_key = "files.ocr";
  feature.connection_id = "docai";
  feature.connection_owner = "alpha";
  feature.model = "projects/p/locations/us/processors/abc";
  ResolvedConnection connection;
  connection.adapter = "documentai";
  connection.endpoint = "https://documentai.example";
  connection.model = *feature.model;
  connection.credential_updated_at = "2026-01-01T00:00:00Z";
  ConversionSettings settings = default_conversion_settings();
  settings.excluded_path_prefixes = {"a", "b"};
  auto exclusions = json::read(R"({"excluded":false,"prefixes":["vault"]})").value();

  // Captures by reference, so each call digests the values as last edited. The check on has_value
  // matters: a failure yields "", which would satisfy the EXPECT_NE comparisons below.
  auto digest = [&] {
    auto d = ai::conversion::conversion_settings_fingerprint(module, feature, connection, settings, exclusions);
    EXPECT_TRUE(d.has_value());
    return d.value_or("");
  };
  const std::string base = digest();
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(digest(), base);

  // Each edit from here is undone before the next, so a digest that differs from base points to
  // one field.
  settings.excluded_path_prefixes = {"b", "a"};
  EXPECT_NE(digest(), base) << "the order of the prefixes counts";
  settings.excluded_path_prefixes = {"a", "b"};
  connection.credential_updated_at.reset();
  const std::string no_revision = digest();
  EXPECT_NE(no_revision, base);
  connection.credential_updated_at = "2026-01-01T00:00:00Z";
  feature.resolved = "Document OCR";
  EXPECT_NE(digest(), base);
  feature.resolved.reset();
  // Exclusions that are not an object, or have no prefixes, write null.
  exclusions = json::read(R"({"excluded":false})").value();
  const std::string without = digest();
  exclusions = json::read("[1]").value();
  EXPECT_EQ(digest(), without);
  EXPECT_NE(without, base);
}

}  // namespace
}  // namespace kavro::ai::provider
