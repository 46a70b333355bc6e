// The settings endpoints against the built kavro_mcp over the module app
// tree: the instance's backup settings read and changed by the root's
// administrator (files, modes and the view), the settings guard's refusals,
// and a module's configuration sections and actions.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_helpers.hpp"
#include "module_app_world.hpp"

namespace kavro::oauth_sse {
namespace {

namespace stdfs = std::filesystem;
using njson = nlohmann::json;
using test::app_call;
using test::module_app_world;
using test::value_of;

// The same path serves the GET that reads the settings and the POST that changes them. The path
// alone does not get a caller in: the accepted requests also carry the header kavro-module with
// the value root, and one without it is answered 403.
constexpr std::string_view kInstance = "/api/app/root/instance-configuration";

// The tests read and write this folder directly, next to the running service, so a file found here
// is what the service itself wrote or will read.
stdfs::path backup_folder() { return module_app_world().root_dir / ".kavro" / "backup"; }

// Returns 0 when the path cannot be read, so a missing file fails a comparison with 0600 or 0700
// as an ordinary mismatch and nothing throws.
unsigned mode_of(const stdfs::path& path) {
  struct stat st {};
  // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Posts one action as JSON. The content type is appended to whatever headers the caller gives, and
// the default headers name the root module, so a test of the guard needs to vary only the bearer.
// An empty bearer stands for a caller who is not signed in.
test::HttpAnswer save(const std::string& bearer, const njson& body,
                      std::vector<std::pair<std::string, std::string>> headers = {{"kavro-module", "root"}}) {
  headers.emplace_back("content-type", "application/json");
  return app_call("POST", std::string(kInstance), bearer, std::move(headers), body.dump());
}

// The comparison is exact, so names must be given in lower case as the answers hold them. The
// first match wins, and an absent header gives an empty string, which fails a comparison with
// "no-store".
std::string header_of(const test::HttpAnswer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return {};
}

// The backup folder is on disk and shared by the tests, so it is removed before and after each
// one. Without that, a saved s3.env would break the checks that expect no settings at the start.
class SettingsEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ignored;
    // This overload reports through the error code and does not throw; a folder that is not there
    // is no error either.
    stdfs::remove_all(backup_folder(), ignored);
  }
  void TearDown() override {
    std::error_code ignored;
    stdfs::remove_all(backup_folder(), ignored);
  }
};

// Each request breaks one condition of the guard at a time: the header, its value, the bearer, the
// person, and the module the bearer belongs to.
TEST_F(SettingsEndpoints, TheInstanceGuardRefusesBeforeAnyFile) {
  const auto& w = module_app_world();
  const auto ada = w.bearer("ada");
  EXPECT_EQ(app_call("GET", std::string(kInstance), ada).status, 403);  // no kavro-module header
  EXPECT_EQ(app_call("GET", std::string(kInstance), ada, {{"kavro-module", "alpha"}}).status, 403);
  EXPECT_EQ(app_call("GET", std::string(kInstance), "", {{"kavro-module", "root"}}).status, 401);
  EXPECT_EQ(app_call("GET", std::string(kInstance), w.bearer("max"), {{"kavro-module", "root"}}).status, 403);
  // The same person and the same header as in an accepted request, but a bearer made for alpha.
  // The 403 can therefore come only from the token.
  const auto elsewhere = w.bearer_in("ada", "", "alpha");
  const auto refused = app_call("GET", std::string(kInstance), elsewhere, {{"kavro-module", "root"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.body.empty());
  // The body has to be valid here. A malformed one is answered 422 whoever sends it, and would say
  // nothing about the guard.
  const njson valid{{"action", "SaveBackupS3"}, {"bucket", "b1"}, {"region", "eu-west-1"}, {"auth", "role"}};
  EXPECT_EQ(save(elsewhere, valid).status, 403);
  EXPECT_EQ(save("", valid).status, 401);
  // A malformed body is refused before the guard runs.
  EXPECT_EQ(save("", {{"action", "fly"}}).status, 422);
  // SetUp removed the folder, so its absence shows that no refused post created it.
  EXPECT_FALSE(stdfs::exists(backup_folder()));
}

// The steps build on each other: settings with key authentication, then the keys, then the change
// to role authentication that removes them.
TEST_F(SettingsEndpoints, SavesS3SettingsAndKeysPrivately) {
  const auto ada = module_app_world().bearer("ada");
  const auto read = app_call("GET", std::string(kInstance), ada, {{"kavro-module", "root"}});
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(header_of(read, "cache-control"), "no-store");
  // Indexing a mutable JSON object with an unknown key yields null, so this holds for a null
  // member and for a missing one.
  EXPECT_TRUE(njson::parse(read.body)["backup"]["s3_bucket"].is_null());

  // The padded values check the clean-up: " /nightly/ " loses its spaces and then its outer
  // slashes and is stored as nightly.
  const auto saved = save(ada, {{"action", "SaveBackupS3"},
                                {"bucket", " backups.example "},
                                {"region", "eu-west-1"},
                                {"auth", "keys"},
                                {"prefix", " /nightly/ "}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(header_of(saved, "cache-control"), "no-store");
  // The whole text is compared, so the order of the lines and the final newline are fixed too.
  EXPECT_EQ(test::read_file(backup_folder() / "s3.env"),
            "KAVRO_BACKUP_S3_BUCKET=backups.example\nKAVRO_BACKUP_S3_REGION=eu-west-1\nKAVRO_BACKUP_S3_AUTH=keys\n"
            "KAVRO_BACKUP_S3_PREFIX=nightly\n");
  EXPECT_EQ(mode_of(backup_folder()), 0700U);
  EXPECT_EQ(mode_of(backup_folder() / "s3.env"), 0600U);
  const auto view = njson::parse(saved.body)["backup"];
  EXPECT_EQ(view["s3_bucket"], "backups.example");
  EXPECT_EQ(view["s3_prefix"], "nightly");
  // Key authentication is chosen, but no key files have been saved yet.
  EXPECT_EQ(view["s3_keys_configured"], false);
  // Checked on the raw text because a parsed object sorts its members and no longer shows the
  // order in which they were sent.
  EXPECT_TRUE(saved.body.starts_with(R"({"backup":{"activation":)")) << saved.body;

  const std::string access(16, 'A');
  // The prefix has 23 characters, and 23 + 105 = 128 is the longest secret accepted; one more "x"
  // is refused below. The distinctive start makes the later searches for a leaked secret
  // unambiguous.
  const std::string secret = "kvleak-s3cr3t-qwzmtrpx-" + std::string(105, 'k');  // 128 bytes
  // Lengths 15 and 129 lie just outside the range of 16 to 128. The third key has 17 characters
  // and is refused for its inner space, while spaces around a key are trimmed.
  const struct {
    std::string access_key;
    std::string secret_key;
    std::string error;
  } refusals[] = {
      {std::string(15, 'A'), secret, "Enter an Amazon S3 access key between 16 and 128 characters."},
      {std::string(129, 'A'), secret, "Enter an Amazon S3 access key between 16 and 128 characters."},
      {"AKIA 567890123456", secret, "Enter an Amazon S3 access key between 16 and 128 characters."},
      {access, secret + "x", "Enter an Amazon S3 secret key between 16 and 128 characters."},
  };
  for (const auto& r : refusals) {
    const auto got =
        save(ada, {{"action", "SaveBackupS3Keys"}, {"access_key", r.access_key}, {"secret_key", r.secret_key}});
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, njson({{"error", r.error}}).dump());
    EXPECT_EQ(got.body.find(r.access_key), std::string::npos);
  }
  const auto keys =
      save(ada, {{"action", "SaveBackupS3Keys"}, {"access_key", "  " + access + " "}, {"secret_key", secret}});
  ASSERT_EQ(keys.status, 200) << keys.body;
  EXPECT_EQ(test::read_file(backup_folder() / "aws.access_key"), access);
  EXPECT_EQ(test::read_file(backup_folder() / "aws.secret_key"), secret);
  EXPECT_EQ(mode_of(backup_folder() / "aws.secret_key"), 0600U);
  EXPECT_EQ(njson::parse(keys.body)["backup"]["s3_keys_configured"], true);
  EXPECT_EQ(keys.body.find(secret), std::string::npos);
  // The secret must not reach the service's own output either, not only the answer.
  EXPECT_EQ(module_app_world().service->output().find(secret), std::string::npos);

  // Role authentication deletes the key files; keys cannot be saved then.
  ASSERT_EQ(save(ada, {{"action", "SaveBackupS3"}, {"bucket", "b1"}, {"region", "eu-west-1"}, {"auth", "role"}}).status,
            200);
  EXPECT_FALSE(stdfs::exists(backup_folder() / "aws.access_key"));
  // This save sent no prefix, and the earlier prefix line is gone: the file is replaced as a
  // whole, not merged.
  EXPECT_EQ(test::read_file(backup_folder() / "s3.env"),
            "KAVRO_BACKUP_S3_BUCKET=b1\nKAVRO_BACKUP_S3_REGION=eu-west-1\nKAVRO_BACKUP_S3_AUTH=role\n");
  // Both keys have valid lengths, so the refusal comes from the stored role setting.
  EXPECT_EQ(save(ada, {{"action", "SaveBackupS3Keys"}, {"access_key", access}, {"secret_key", secret}}).body,
            njson({{"error", "Save Amazon S3 settings with access-key authentication before saving keys."}}).dump());
}

TEST_F(SettingsEndpoints, ActionRefusalsAndRemovals) {
  const auto ada = module_app_world().bearer("ada");
  // Several rows have more than one bad field and so fix the order of the checks. The first has a
  // bad bucket, region and auth and reports the bucket; with "b1" the region is reported, and with
  // "eu" the auth.
  const struct {
    njson body;
    std::string error;
  } refusals[] = {
      {{{"action", "SaveBackupS3"}, {"bucket", "-bad"}, {"region", "EU"}, {"auth", "x"}},
       "Enter a valid Amazon S3 bucket name."},
      {{{"action", "SaveBackupS3"}, {"bucket", "b1"}, {"region", "EU"}, {"auth", "x"}},
       "Enter a valid Amazon S3 region."},
      {{{"action", "SaveBackupS3"}, {"bucket", "b1"}, {"region", "eu"}, {"auth", "x"}},
       "Choose host AWS role or access keys."},
      {{{"action", "SaveBackupS3"}, {"bucket", "b1"}, {"region", "eu"}, {"auth", "role"}, {"prefix", "a/../b"}},
       "Enter an optional directory prefix without spaces or parent segments."},
      {{{"action", "TestBackupS3"}}, "The Amazon S3 connection check is retired."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body.dump());
    const auto got = save(ada, r.body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, njson({{"error", r.error}}).dump());
  }
  EXPECT_FALSE(stdfs::exists(backup_folder() / "s3.env"));
  // Nothing is stored at this point, so each removal must succeed when there is nothing to remove.
  for (const auto* action : {"RemoveBackupS3Keys", "RemoveBackupS3", "RemoveBackupDestination", "RemoveBackupToken"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(save(ada, {{"action", action}}).status, 200);
  }
  // The files are written behind the service's back, so the address in the next answer must have
  // been read from disk.
  test::write_file(backup_folder() / "destination.env", "KAVRO_OFFHOST_URL=https://backup.example.com/in\n");
  test::write_file(backup_folder() / "offhost.token", "token");
  EXPECT_EQ(
      njson::parse(
          app_call("GET", std::string(kInstance), ada, {{"kavro-module", "root"}}).body)["backup"]["destination_url"],
      "https://backup.example.com/in");
  EXPECT_EQ(save(ada, {{"action", "RemoveBackupDestination"}}).status, 200);
  EXPECT_EQ(save(ada, {{"action", "RemoveBackupToken"}}).status, 200);
  EXPECT_FALSE(stdfs::exists(backup_folder() / "destination.env"));
  EXPECT_FALSE(stdfs::exists(backup_folder() / "offhost.token"));
}

TEST_F(SettingsEndpoints, ModuleConfigurationSectionsAndActions) {
  const auto& w = module_app_world();
  const auto ada = w.bearer("ada");
  value_of(w.registry,
           "DEFINE PARAM OVERWRITE $embedding_dims VALUE 'https://u:pw@embed.example.com/v1'; "
           "REMOVE PARAM IF EXISTS $default_user_timezone; RETURN true;");
  const auto got = app_call("GET", "/api/app/root/configuration", ada);
  // The parameter is removed before the first ASSERT, which would leave the test early and let the
  // value stay in the registry for other tests.
  value_of(w.registry, "REMOVE PARAM IF EXISTS $embedding_dims; RETURN true;");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(header_of(got, "cache-control"), "no-store");
  const auto doc = njson::parse(got.body);
  ASSERT_EQ(doc["sections"].size(), 3U);
  EXPECT_EQ(doc["sections"][0]["rows"][0]["key"], "body_file_types");
  EXPECT_EQ(doc["sections"][0]["rows"][1]["key"], "enrichment_excluded_dirs");
  // The parameter was removed before the request, so the row shows the fallback value and the
  // state unverified.
  EXPECT_EQ(doc["sections"][1]["rows"][0], (njson{{"key", "default_user_timezone"},
                                                  {"label", "Default timezone for new users"},
                                                  {"state", "unverified"},
                                                  {"value", "UTC fallback"}}));
  // The stored value is a URL with a user and password in it; the view must say that it is set
  // without showing it.
  EXPECT_EQ(doc["sections"][2]["rows"][0]["value"], "Configured; sensitive URL hidden");
  EXPECT_TRUE(got.body.find(R"({"key":"embedding_dims","label":"Embedding dimensions","state":"active",)") !=
              std::string::npos);
  EXPECT_EQ(app_call("GET", "/api/app/root/configuration", w.bearer("max")).status, 403);

  // Unlike save, this sends no kavro-module header; here the path names the module.
  auto post = [&](const std::string& bearer, const std::string& body) {
    return app_call("POST", "/api/app/root/configuration", bearer, {{"content-type", "application/json"}}, body);
  };
  // The empty bearer shows that a retired action is answered before the caller is checked.
  const auto retired = post("", R"({"action":"build_web_app"})");
  EXPECT_EQ(retired.status, 400);
  EXPECT_EQ(retired.body,
            R"({"error":"The configuration action build_web_app is retired. POST /api/app/root/build-web-app builds )"
            R"(this module."})");
  // An unknown action is a 400 with an empty body, whereas a body without an action is a 422.
  EXPECT_EQ(post(ada, R"({"action":"reticulate"})").status, 400);
  EXPECT_TRUE(post(ada, R"({"action":"reticulate"})").body.empty());
  EXPECT_EQ(post(ada, "{}").status, 422);
  EXPECT_EQ(post(w.bearer("max"), R"({"action":"apply_schema"})").status, 403);
}

}  // namespace
}  // namespace kavro::oauth_sse
