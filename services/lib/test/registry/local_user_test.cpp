// Local users and the DEDIDIV service principal as a module database holds
// them, through the kernel schema on the database front.

#include "registry/local_user.hpp"
#include "json_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "kernel_fixture.hpp"
#include "registry/credential_slots.hpp"
#include "registry/json_fields.hpp"
#include "registry/module_service_lookup.hpp"
#include "registry_client.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::registry {
namespace {

using test::run;

// Pairs the address used for root SQL with the client handed to the code under test. Both point at
// the same database, so rows written through one are what the other reads.
struct ModuleDb {
  test::TestDatabase where;
  db::DbClient client;
};

// Built on first use and then shared by the tests that call it, which spares a kernel load for
// each. Those tests only read from it; a test that needs other rows or another schema takes its
// own fresh database, so that no result depends on test order.
const ModuleDb& module_db() {
  static const ModuleDb db = [] {
    ModuleDb out{test::fresh_database(), {}};
    test::TempDir root;
    test::load_kernel(out.where, root.path());
    // One row per state the lookups tell apart: an administrator, a plain user whose id needs
    // quoting, an id with capitals, a disabled user and one with a pending reset. The disabled
    // user is also an administrator, so an administrator check that skipped the active check would
    // show.
    test::expect_ok(test::root_sql(out.where, R"(
      CREATE user:abc SET email = 'abc@example.org', password_hash = 'x', name = 'Abc', is_admin = true;
      CREATE user:`bob-2` SET email = 'bob@example.org', password_hash = 'x', timezone = 'Europe/Oslo';
      CREATE user:Bob_Smith SET email = 'smith@example.org', password_hash = 'x';
      CREATE user:off SET email = 'off@example.org', password_hash = 'x', enabled = false, is_admin = true;
      CREATE user:reset SET email = 'reset@example.org', password_hash = 'x', must_reset_password = true;
    )"));
    out.client = test::registry_client(out.where);
    return out;
  }();
  return db;
}

// Folds success and failure into one string, so that the case table can hold both kinds of outcome
// in a single column.
std::string lookup_outcome(std::string_view user) {
  auto r = run(lookup_local_user(module_db().client, user));
  return r ? "ok" : r.error().text();
}

TEST(LocalUser, Lookup) {
  struct Case {
    std::string_view user, want;
  };
  // Three refusals are kept apart. A stored but unusable user is inactive; an id that leads to no
  // user row, be it unknown, empty, dotted or of another table, has no projection. The last case,
  // with its leading blank, still reaches the row `abc`, but the id that comes back is compared
  // with the text asked for, and the difference is reported as a lookup failure.
  const Case cases[] = {
      {"user:abc", "ok"},
      {"user:bob-2", "ok"},  // comes back as user:⟨bob-2⟩
      {"user:Bob_Smith", "ok"},
      {"user:off", "module session principal is inactive"},
      {"user:reset", "module session principal is inactive"},
      {"user:nobody", "user `user:nobody` has no active module projection"},
      {"user:", "user `user:` has no active module projection"},
      {"member:abc", "user `member:abc` has no active module projection"},
      {"user:a.b", "user `user:a.b` has no active module projection"},
      {" user:abc", "target module principal lookup failed: local user lookup returned `user:abc` for ` user:abc`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(lookup_outcome(c.user), c.want);
  }
}

TEST(LocalUser, LoadAndAdministrator) {
  const auto& db = module_db();
  auto abc = run(load_local_user(db.client, "user:abc"));
  ASSERT_TRUE(abc) << abc.error().text();
  EXPECT_EQ(abc->find("name")->as_string(), "Abc");
  EXPECT_EQ(abc->find("email")->as_string(), "abc@example.org");
  EXPECT_EQ(run(load_local_user(db.client, "user:bob-2"))->find("timezone")->as_string(), "Europe/Oslo");

  // Loading is less specific than the lookup: `user:nobody` and `member:abc`, which the lookup
  // reports as having no projection, get the same inactive text here as a disabled user. The
  // administrator query goes through the same refusal, so it gives an error for these users and
  // not a plain "no".
  for (auto user : {"user:off", "user:reset", "user:nobody", "user:", "member:abc", "user:a.b"}) {
    SCOPED_TRACE(user);
    auto r = run(load_local_user(db.client, user));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "module session principal is inactive");
    auto admin = run(load_user_is_admin(db.client, user));
    ASSERT_FALSE(admin);
    EXPECT_EQ(admin.error().text(), "module session principal is inactive");
  }
  // The answer has two layers: the outer result says whether the user could be loaded, the inner
  // optional is filled only for an administrator. For `bob-2` the call succeeds and the optional
  // is empty, so testing the outer result alone would take every active user for an administrator.
  auto admin = run(load_user_is_admin(db.client, "user:abc"));
  ASSERT_TRUE(admin);
  EXPECT_TRUE(admin->has_value());
  auto plain = run(load_user_is_admin(db.client, "user:bob-2"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_value());
}

TEST(LocalUser, QueryFailureIsALookupFailure) {
  // Nothing listens on port 1 of the loopback: the request itself fails.
  const auto& live = module_db().client;
  // Everything but the endpoint is taken from the working client, so the address is the only cause
  // of the failure. Making the client succeeds even so; the error comes with the first query.
  auto dead = db::make_client("http://127.0.0.1:1", live.ns, live.database, live.customer, live.module_root,
                              live.credentials, live.http, "");
  ASSERT_TRUE(dead) << dead.error().text();
  auto r = run(lookup_local_user(*dead, "user:abc"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<module::substrate::TargetPrincipalLookupFailed>()) << r.error().debug();
  EXPECT_TRUE(r.error().text().starts_with("target module principal lookup failed: ")) << r.error().text();
  // A failed request keeps its own error type through the load as well. It must not turn into the
  // inactive text, which would blame the user for a database that did not answer.
  auto load = run(load_local_user(*dead, "user:abc"));
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().is<module::substrate::TargetPrincipalLookupFailed>()) << load.error().debug();
}

TEST(LocalUser, ActiveMeansEnabledTrueAndNoPendingReset) {
  // The kernel types these fields, so the loose shapes are checked on the
  // decoder's own ground: a row as a bare table of the engine returns it.
  auto where = test::fresh_database();
  // The table has no field types, so it stores values as given. A null or absent reset flag counts
  // as no pending reset, while `enabled` must be the boolean true: absent, or the text 'true',
  // means inactive.
  test::expect_ok(test::root_sql(where, R"(
    DEFINE TABLE user SCHEMALESS;
    CREATE user:nullreset SET enabled = true, must_reset_password = NULL;
    CREATE user:noenabled SET must_reset_password = false;
    CREATE user:textenabled SET enabled = 'true';
    CREATE user:textadmin SET enabled = true, is_admin = 'true';
  )"));
  auto client = test::registry_client(where);
  EXPECT_TRUE(run(lookup_local_user(client, "user:nullreset")));
  EXPECT_EQ(run(lookup_local_user(client, "user:noenabled")).error().text(), "module session principal is inactive");
  EXPECT_EQ(run(lookup_local_user(client, "user:textenabled")).error().text(), "module session principal is inactive");
  // The text 'true' does not make an administrator either, but it is no error: the user is active,
  // so the call succeeds with an empty optional.
  auto admin = run(load_user_is_admin(client, "user:textadmin"));
  ASSERT_TRUE(admin);
  EXPECT_FALSE(admin->has_value());
}

// ---- DEDIDIV service principal ---------------------------------------------

constexpr std::string_view kModuleIncarnation = "01a28320-c18d-7cf2-aa8f-fa99cc9071d2";

TEST(DedidivService, LookupAgainstTheKernelTable) {
  auto where = test::fresh_database();
  test::TempDir root;
  test::load_kernel(where, root.path());
  auto client = test::registry_client(where);
  const ModuleRef m{ModuleId("alpha-1"), ModuleIncarnation(std::string(kModuleIncarnation))};

  // With no matching row the lookup succeeds and holds no value, so a caller can tell "not there
  // yet" from a failure.
  auto none = run(lookup_dedidiv_service(client, m, "main"));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  // The two rows share module and incarnation but differ in stage, so the unique index admits both
  // and the disabled one can be asked for by its stage, `draft`.
  test::expect_ok(test::root_sql(where, std::string(R"(
    CREATE module_service:`svc-1` SET module_id = 'alpha-1', module_incarnation = u')") +
                                            std::string(kModuleIncarnation) + R"(',
      stage = 'main', service = 'DEDIDIV', enabled = true, is_admin = true;
    CREATE module_service:off SET module_id = 'alpha-1', module_incarnation = u')" +
                                            std::string(kModuleIncarnation) + R"(',
      stage = 'draft', service = 'DEDIDIV', enabled = false, is_admin = true;
  )"));
  auto found = run(lookup_dedidiv_service(client, m, "main"));
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->first, m);
  EXPECT_EQ((*found)->second, "main");

  // Another lifetime or stage has none.
  EXPECT_FALSE(run(lookup_dedidiv_service(
                       client, ModuleRef{m.module, ModuleIncarnation("01a28320-0000-7000-8000-000000000000")}, "main"))
                   .value());
  // A disabled row is an error, not an empty answer; otherwise it would look the same as a module
  // that has no principal.
  auto disabled = run(lookup_dedidiv_service(client, m, "draft"));
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().text(), "database: initial module service principal differs from exact storage identity");

  // The unique index keeps one principal per lifetime, stage and service;
  // without it the lookup still refuses two.
  test::expect_ok(test::root_sql(where, std::string(R"(
    REMOVE INDEX module_service_exact_identity_unique ON module_service;
    CREATE module_service:twin SET module_id = 'alpha-1', module_incarnation = u')") +
                                            std::string(kModuleIncarnation) + R"(',
      stage = 'main', service = 'DEDIDIV', enabled = true, is_admin = true;
  )"));
  // `svc-1` and `twin` now agree on module, incarnation, stage and service, so the query returns
  // two rows. The index is dropped in this test's own database, which no other test uses.
  auto twins = run(lookup_dedidiv_service(client, m, "main"));
  ASSERT_FALSE(twins);
  EXPECT_EQ(twins.error().text(), "database: initial module requires exactly one DEDIDIV principal");
}

TEST(DedidivService, DecodesRowsStrictly) {
  const ModuleRef m{ModuleId("m"), ModuleIncarnation(std::string(kModuleIncarnation))};
  // The defaults make a row that is accepted, so each case changes just the field it is about.
  // `enabled` goes in without quotes and becomes a JSON boolean; the doubled braces are how fmt
  // writes a literal one.
  auto row = [&](std::string_view id, std::string_view service = "DEDIDIV", std::string_view enabled = "true",
                 std::string_view module_id = "m", std::string_view stage = "main") {
    return fmt::format(R"({{"id":"{}","module_id":"{}","module_incarnation":"{}","stage":"{}","service":"{}",)"
                       R"("enabled":{},"is_admin":true}})",
                       id, module_id, kModuleIncarnation, stage, service, enabled);
  };
  const std::string differs = "database: initial module service principal differs from exact storage identity";
  struct Case {
    std::string name, answer, want;  // want "" = found
  };
  // Rows may be objects or arrays of seven values in field order. The count comes from the rows as
  // they stand: two identical ones are still two. The comparison is exact, so the stage `main `
  // does not match `main`. Answers of the wrong shape fail earlier, with the JSON reader's own
  // text.
  const Case cases[] = {
      {"object", "[" + row("module_service:abc") + "]", ""},
      {"quoted token", "[" + row("module_service:\u27E8a-1\u27E9") + "]", ""},
      {"array form", fmt::format(R"([["module_service:abc","m","{}","main","DEDIDIV",true,true]])", kModuleIncarnation),
       ""},
      {"two identical", "[" + row("module_service:abc") + "," + row("module_service:abc") + "]",
       "database: initial module requires exactly one DEDIDIV principal"},
      {"another service", "[" + row("module_service:abc", "watcher") + "]", differs},
      {"empty token", "[" + row("module_service:") + "]", differs},
      {"another table", "[" + row("user:abc") + "]", differs},
      {"disabled", "[" + row("module_service:abc", "DEDIDIV", "false") + "]", differs},
      {"another module", "[" + row("module_service:abc", "DEDIDIV", "true", "m2") + "]", differs},
      {"stage with space", "[" + row("module_service:abc", "DEDIDIV", "true", "m", "main ") + "]", differs},
      {"not an array", "{}", "json: invalid type: object, expected a sequence"},
      {"short array form", R"([["module_service:abc"]])",
       "json: invalid length 1, expected struct InitialServiceRow with 7 elements"},
      {"missing member", R"([{"id":"module_service:abc"}])", "json: missing field `module_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_initial_service_rows(test::json_value(c.answer), m, "main");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  // An empty array is a valid answer that holds no principal, unlike the `{}` case above, which is
  // an error.
  EXPECT_FALSE(decode_initial_service_rows(test::json_value("[]"), m, "main").value());
}

TEST(JsonFields, Readers) {
  // One object serves most readers: `a` is a record id with a quoted key, `b` lacks the colon, `e`
  // has the colon but nothing after it, and `c` is a string that is empty yet present.
  const auto v =
      test::json_value(R"({"a":"x:⟨1y⟩","b":"user-abc","c":"","e":"x:","n":5,"home_module_incarnation":null})");
  EXPECT_EQ(json_object_string_field(v, "c").value(), "");
  EXPECT_EQ(json_object_string_field(v, "n").error().text(), "database: n is missing or not a string");
  EXPECT_EQ(json_object_string_field(test::json_value("[]"), "a").error().text(),
            "database: a is missing or not a string");
  EXPECT_EQ(json_object_record_id_field(v, "a").value(), "x:⟨1y⟩");
  EXPECT_EQ(json_object_record_id_field(v, "b").error().text(), "database: b must be a record id");
  EXPECT_EQ(json_object_record_id_field(v, "e").error().text(), "database: e must be a record id");
  // Null, a missing member and a value that is not an object at all read as unset. Only a member
  // that is present with another type, such as the 7 below, is an error.
  EXPECT_EQ(home_module_incarnation_field(v).value(), std::nullopt);
  EXPECT_EQ(home_module_incarnation_field(test::json_value("{}")).value(), std::nullopt);
  EXPECT_EQ(home_module_incarnation_field(test::json_value("3")).value(), std::nullopt);
  EXPECT_EQ(home_module_incarnation_field(test::json_value(R"({"home_module_incarnation":"u"})")).value(), "u");
  EXPECT_EQ(home_module_incarnation_field(test::json_value(R"({"home_module_incarnation":7})")).error().text(),
            "database: home_module_incarnation is missing or not a string");
  EXPECT_EQ(census_string_field(v, "gone").error().text(), "database: repo_node path census omitted gone");
  // The plain string reader takes `x:` as it is; the record id reader above refuses the same value
  // for its empty key.
  EXPECT_EQ(census_string_field(v, "e").value(), "x:");
}

TEST(CredentialSlots, BlankTextsAreUnsetAndThePairIsReplacedWhole) {
  EXPECT_EQ(non_empty_string(std::nullopt), CredentialSlots{});
  EXPECT_EQ(non_empty_string("   "), CredentialSlots{});
  EXPECT_EQ(non_empty_string("\u3000\t"), CredentialSlots{});
  EXPECT_EQ(non_empty_string(" ghp_x \n").text, "ghp_x");
  EXPECT_FALSE(non_empty_string("ghp_x").pair);

  // The pair is stored as given: the password keeps its outer blanks, whereas the single text is
  // trimmed. Setting the pair leaves the text alone.
  auto slots = replace_optional_pair(non_empty_string("tok"), "alice", " s3cret ");
  EXPECT_EQ(slots.text, "tok");
  ASSERT_TRUE(slots.pair);
  EXPECT_EQ(*slots.pair, std::make_pair(std::string("alice"), std::string(" s3cret ")));
  // An empty password still counts as a new pair. The result is `bob` with an empty string, and
  // nothing of `alice` or her password is carried over.
  slots = replace_optional_pair(std::move(slots), "bob", "");
  EXPECT_EQ(*slots.pair, std::make_pair(std::string("bob"), std::string()));
}

}  // namespace
}  // namespace kavro::registry
