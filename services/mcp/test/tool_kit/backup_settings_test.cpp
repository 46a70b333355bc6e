// The backup settings files on a scratch module root: the value rules, the
// reading of s3.env and destination.env, the view, and the private write
// that never leaves a half-written file.

#include "app_api/backup_settings.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app_api/settings_endpoints.hpp"
#include "file_helpers.hpp"
#include "fs/fault_injection.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "temp_dir.hpp"

namespace kavro::app_api {
namespace {

namespace stdfs = std::filesystem;

// Checks how backup settings are validated, read from the module's backup directory, shown in a
// view and written back, and how other stored settings are made fit for display. The fixture gives
// each file test a scratch root; tests put files there and then call the reading functions on that
// root, so what is on disk is the only state passed between the steps. This helper turns one view
// member into JSON text for comparison: strings keep their quotes, a JSON null gives "null", and a
// member that does not exist gives "<absent>", which keeps the two cases apart.
std::string member_text(const json::Value& view, std::string_view name) {
  const auto* value = view.find(name);
  return value == nullptr ? "<absent>" : json::write_compact(*value);
}

// googletest builds a new fixture object for each test, so files put by one test are not seen by
// the next.
class BackupFiles : public ::testing::Test {
 protected:
  // The path comes from `backup_dir`, so tests do not spell out the directory layout. Tests put
  // the same name repeatedly and rely on the later text replacing the earlier one.
  void put(std::string_view name, std::string_view text) { test::write_file(backup_dir(root()) / name, text); }
  [[nodiscard]] const stdfs::path& root() const { return module_.path(); }
  test::TempDir module_;
};

TEST(BackupValues, RulesOfEachValue) {
  // Both rules ignore surrounding blanks and refuse empty text, capitals and underscores. They
  // differ in three ways: a bucket may contain dots and a region may not; a region may start or
  // end with a dash and a bucket may not; a bucket ends at 63 characters and a region at 64. That
  // is why 64 letters pass as a region but not as a bucket, and 65 fail both.
  const struct {
    std::string text;
    bool bucket;
    bool region;
  } names[] = {
      {"my-bucket.logs", true, false},
      {".starts.with.dot", true, false},
      {"-starts", false, true},
      {"ends-", false, true},
      {std::string(63, 'b'), true, true},
      {std::string(64, 'b'), false, true},
      {std::string(65, 'r'), false, false},
      {"eu-west-1", true, true},
      {"Upper", false, false},
      {"  eu-west-1  ", true, true},
      {"", false, false},
      {"a_b", false, false},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.text);
    EXPECT_EQ(is_backup_bucket(n.text), n.bucket);
    EXPECT_EQ(is_backup_region(n.text), n.region);
  }
  // A key has 16 to 128 characters once the surrounding blanks are gone. The three rows with a
  // blank inside are 18 characters long, so the blank and not the length is what refuses them; the
  // no-break space, C2 A0 in UTF-8, counts as one too. Its literal is split in two because a \x
  // escape would otherwise take the following digits as part of itself.
  const struct {
    std::string text;
    bool ok;
  } keys[] = {
      {std::string(15, 'k'), false},
      {std::string(16, 'k'), true},
      {std::string(128, 'k'), true},
      {std::string(129, 'k'), false},
      {"  " + std::string(16, 'k') + "\t", true},
      {"AKIA 1234567890123", false},
      {"AKIA\t1234567890123", false},
      {"AKIA\xC2\xA0"
       "1234567890123",
       false},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(is_backup_key(k.text), k.ok);
  }
  // Outer blanks and slashes are removed, and an empty result such as that of `///` is valid: it
  // means no prefix. Two dots in a row are refused anywhere, even inside a name like `a..b`, as is
  // an inner blank. The limit is 512 characters. `nullopt` marks a refusal.
  const struct {
    std::string text;
    std::optional<std::string> normalized;
  } prefixes[] = {
      {"  /daily/instance/  ", "daily/instance"},
      {"///", ""},
      {"", ""},
      {"a/../b", std::nullopt},
      {"a..b", std::nullopt},
      {"with space", std::nullopt},
      {std::string(512, 'p'), std::string(512, 'p')},
      {std::string(513, 'p'), std::nullopt},
  };
  for (const auto& p : prefixes) {
    SCOPED_TRACE(p.text);
    auto got = normalize_backup_prefix(p.text);
    if (p.normalized) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *p.normalized);
    } else {
      ASSERT_FALSE(got);
      // Every refusal carries the same text, so the message does not tell which rule failed.
      EXPECT_EQ(got.error(), kBackupPrefixRefused);
    }
  }
}

TEST_F(BackupFiles, S3SettingsAreReadByTheLineRules) {
  // The expected values are bucket, region, prefix, auth and the keys flag. For a repeated name
  // the last line wins, and CRLF endings are accepted. A name followed by a blank before the `=`
  // does not match, and neither does a line starting with `#`. One unacceptable value, such as
  // auth `token`, prefix `../up` or a byte that is not UTF-8, discards the whole file, good bucket
  // included. An empty prefix merely counts as unset and leaves the `role` beside it intact.
  const struct {
    std::string file;
    S3Settings expected;
  } cases[] = {
      {"KAVRO_BACKUP_S3_BUCKET=b1\nKAVRO_BACKUP_S3_REGION=eu-west-1\nKAVRO_BACKUP_S3_AUTH=keys\n",
       {"b1", "eu-west-1", std::nullopt, "keys", false}},
      {"KAVRO_BACKUP_S3_BUCKET=b1\nKAVRO_BACKUP_S3_REGION=eu-west-1\nKAVRO_BACKUP_S3_AUTH=token\n", {}},
      {"KAVRO_BACKUP_S3_BUCKET=first\r\nKAVRO_BACKUP_S3_BUCKET=second\r\n", {"second", {}, {}, {}, false}},
      {"KAVRO_BACKUP_S3_BUCKET =ignored\n# KAVRO_BACKUP_S3_REGION=eu-west-1\nKAVRO_BACKUP_S3_AUTH=\n"
       "KAVRO_BACKUP_S3_REGION = x\nOTHER=1\n",
       {}},
      {"KAVRO_BACKUP_S3_PREFIX=/nightly/\nKAVRO_BACKUP_S3_AUTH=role\n", {{}, {}, "nightly", "role", false}},
      {"KAVRO_BACKUP_S3_PREFIX=\nKAVRO_BACKUP_S3_PREFIX=//\nKAVRO_BACKUP_S3_AUTH=role\n", {{}, {}, {}, "role", false}},
      {"KAVRO_BACKUP_S3_BUCKET=b1\nKAVRO_BACKUP_S3_PREFIX=../up\n", {}},
      {"KAVRO_BACKUP_S3_BUCKET=b1\xff\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    put("s3.env", c.file);
    // The keys flag is false in every row because no key file has been written yet; the key files
    // have to come after this loop.
    EXPECT_EQ(read_s3_settings(root()), c.expected);
  }
  // A key file holding nothing but blanks counts as missing, even with the secret in place.
  put("aws.access_key", "  \n");
  put("aws.secret_key", "secret");
  EXPECT_FALSE(read_s3_settings(root()).keys_configured);
  put("aws.access_key", "AKIAEXAMPLE12345");
  // The flag reports that both files have content. It does not apply the length rule for keys: the
  // secret here has six characters.
  EXPECT_TRUE(read_s3_settings(root()).keys_configured);
}

TEST_F(BackupFiles, TheViewShowsOnlyASafeDestinationAndNoSecret) {
  // https is shown for a remote host, plain http only for the loopback names and addresses. User
  // info, a query or a fragment may carry a secret, so each hides the URL as null. A good second
  // line does not make up for a bad first one, unlike in s3.env, where the last line wins. The
  // long URL has 8 + 2041 = 2049 characters.
  const struct {
    std::string file;
    std::string shown;
  } cases[] = {
      {"KAVRO_OFFHOST_URL=https://backup.example.com/in\n", R"("https://backup.example.com/in")"},
      {"KAVRO_OFFHOST_URL=http://localhost:8443/x\n", R"("http://localhost:8443/x")"},
      {"KAVRO_OFFHOST_URL=http://127.0.0.1/x\n", R"("http://127.0.0.1/x")"},
      {"KAVRO_OFFHOST_URL=http://[::1]:9/x\n", R"("http://[::1]:9/x")"},
      {"KAVRO_OFFHOST_URL=http://backup.example.com/x\n", "null"},
      {"KAVRO_OFFHOST_URL=https://u:p@backup.example.com/x\n", "null"},
      {"KAVRO_OFFHOST_URL=https://backup.example.com/x?k=1\n", "null"},
      {"KAVRO_OFFHOST_URL=https://backup.example.com/x#f\n", "null"},
      {"KAVRO_OFFHOST_URL=ftp://backup.example.com/x\n", "null"},
      {"KAVRO_OFFHOST_URL=not a url\nKAVRO_OFFHOST_URL=https://backup.example.com/x\n", "null"},
      {"KAVRO_OFFHOST_URL=https://" + std::string(2041, 'h') + "\n", "null"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that the long URL does not flood the failure output.
    SCOPED_TRACE(c.file.substr(0, 60));
    put("destination.env", c.file);
    EXPECT_EQ(member_text(backup_settings_view(root()), "destination_url"), c.shown);
  }
  // Both secrets are on disk before the view is built, so their absence below means they were
  // withheld and not merely missing.
  put("offhost.token", "tok-en-value-1234");
  put("last-confirmed.json", R"([{"stamp":"s1"}])");
  put("aws.access_key", "AKIAEXAMPLE12345");
  put("aws.secret_key", "very-secret-key-text");
  auto view = backup_settings_view(root());
  EXPECT_EQ(member_text(view, "token_configured"), "true");
  EXPECT_EQ(member_text(view, "last_confirmed"), R"([{"stamp":"s1"}])");
  // The whole document is searched as text, which would catch a secret in any member. For the
  // token a fragment is enough, so a shortened form would be found too.
  const auto text = json::write_compact(view);
  EXPECT_EQ(text.find("tok-en-value"), std::string::npos);
  EXPECT_EQ(text.find("very-secret-key-text"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& m : view.members()) names.push_back(m.name);
  // The complete list of members is fixed: a new member, even a harmless one, has to be added here
  // on purpose.
  EXPECT_EQ(names, (std::vector<std::string>{"activation", "destination_url", "interruption", "last_confirmed",
                                             "restoration", "retention", "s3_auth", "s3_bucket", "s3_keys_configured",
                                             "s3_prefix", "s3_region", "schedule", "token_configured"}));
  // A record that cannot be parsed becomes null, and the view is still built.
  put("last-confirmed.json", "not json");
  EXPECT_EQ(member_text(backup_settings_view(root()), "last_confirmed"), "null");
}

TEST_F(BackupFiles, APrivateWriteIsWholeOrNothing) {
  auto dir = ensure_backup_dir(root());
  ASSERT_TRUE(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 lets only the owner enter
  // the directory, and the file below gets 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ASSERT_TRUE(write_private_file(*dir / "s3.env", "old\n"));
  ASSERT_EQ(::stat((*dir / "s3.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // Fails the write, the sync and the rename in turn. After each failure the old content must
  // still be there.
  for (const auto op : {fs::Op::kWrite, fs::Op::kSyncFile, fs::Op::kRename}) {
    SCOPED_TRACE(static_cast<int>(op));
    // The hook returns an errno value to make a step fail and 0 to let it run, so only the chosen
    // step breaks.
    fs::set_fault_hook([op](fs::Op seen, std::string_view) { return seen == op ? EIO : 0; });
    auto failed = write_private_file(*dir / "s3.env", "new\n");
    // Cleared before the assertions: a failing ASSERT leaves the test at once and would keep the
    // hook active for whatever runs next.
    fs::set_fault_hook({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kBackupSaveFailed);
    EXPECT_EQ(test::read_file(*dir / "s3.env"), "old\n");
    // With s3.env as the only entry, no temporary file was left behind by the failed attempt.
    EXPECT_EQ(test::tree_of(*dir), (std::vector<std::string>{"s3.env"}));
  }
  // A link where the file goes is replaced, never followed.
  const auto outside = root() / "outside.txt";
  test::write_file(outside, "outside\n");
  stdfs::create_symlink(outside, *dir / "aws.access_key");
  ASSERT_TRUE(write_private_file(*dir / "aws.access_key", "AKIAEXAMPLE12345"));
  EXPECT_EQ(test::read_file(outside), "outside\n");
  EXPECT_FALSE(stdfs::is_symlink(*dir / "aws.access_key"));
  // An empty prefix is still written, as a line with nothing after the `=`.
  EXPECT_EQ(render_s3_env("b", "r", "keys", std::string()),
            "KAVRO_BACKUP_S3_BUCKET=b\nKAVRO_BACKUP_S3_REGION=r\nKAVRO_BACKUP_S3_AUTH=keys\nKAVRO_BACKUP_S3_PREFIX=\n");
}

TEST(SettingsDisplay, StoredTextsShownSafely) {
  // A URL with user info, a query or a fragment is replaced by one notice, a URL that does not
  // parse by another. Text that is no URL is shown as it stands up to 4096 characters. Control
  // characters hide the value, including those of the C1 range: C2 9F is U+009F in UTF-8.
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"https://embed.example.com/v1", "https://embed.example.com/v1"},
      {"https://user:pw@embed.example.com/v1", "Configured; sensitive URL hidden"},
      {"https://embed.example.com/v1?key=x", "Configured; sensitive URL hidden"},
      {"https://embed.example.com/v1#frag", "Configured; sensitive URL hidden"},
      {"https://exa mple.com://", "Configured; invalid URL hidden"},
      {"Europe/Berlin", "Europe/Berlin"},
      {std::string(4096, 'x'), std::string(4096, 'x')},
      {std::string(4097, 'x'), "Configured; value hidden"},
      {"tab\there", "Configured; value hidden"},
      {"c1\xC2\x9F", "Configured; value hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(display_safe_setting(c.text), c.shown);
  }
}

TEST(SettingsDisplay, ConfigurationSectionsInTheirRowOrder) {
  const auto settings = *json::read(R"({"body_file_types":["md","txt"],"embedding_dims":1536})");
  // Values keep their JSON type, so 1536 stays a number. With no excluded folders passed and no
  // timezone in the settings, these two rows are `unverified` and show an empty list and the
  // fallback text.
  EXPECT_EQ(json::write_compact(module_configuration_document(settings, std::nullopt)),
            R"({"sections":[{"rows":[{"key":"body_file_types","label":"Enrichment text extensions","state":"active",)"
            R"("value":["md","txt"]},{"key":"enrichment_excluded_dirs","label":"Folders excluded from AI enrichment",)"
            R"("state":"unverified","value":[]}]},{"rows":[{"key":"default_user_timezone","label":"Default timezone )"
            R"(for new users","state":"unverified","value":"UTC fallback"}]},{"rows":[{"key":"embedding_dims",)"
            R"("label":"Embedding dimensions","state":"active","value":1536}]}]})");
  // A timezone of the wrong type still makes its row `active`, since the key is present, but the
  // value shown is the fallback. `embedding_dims` is `active` even when absent, with null as its
  // value.
  const auto numeric = *json::read(R"({"default_user_timezone":5})");
  const auto doc = json::write_compact(module_configuration_document(numeric, *json::read(R"(["archive"])")));
  EXPECT_NE(doc.find(R"("state":"active","value":"UTC fallback")"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("state":"active","value":["archive"])"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("key":"embedding_dims","label":"Embedding dimensions","state":"active","value":null)"),
            std::string::npos)
      << doc;
  // Excluded folders must be an array. A bare string is treated like no answer at all:
  // `unverified` with an empty list.
  const auto stringly = json::write_compact(module_configuration_document(numeric, *json::read(R"("archive")")));
  EXPECT_NE(stringly.find(R"("state":"unverified","value":[])"), std::string::npos) << stringly;
}

}  // namespace
}  // namespace kavro::app_api
