// Tool-call admission and its side-effect-free preview: the two fences, the
// choice of admission by where the caller signed in, the one opaque refusal,
// and a preview that answers as admission would while leaving no trace.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admission_world.hpp"
#include "db_front.hpp"
#include "run_awaitable.hpp"
#include "session/admission_preview.hpp"
#include "session/tool_call_admission.hpp"

namespace kavro::session {
namespace {

namespace s = module::substrate;
using test::admission_world;
using test::value_in;

// Compared as the exact text for ordinary refusals and as the start of the longer text a held
// person gets.
constexpr std::string_view kRefused = "module admission failed for this request";

// Describes a caller in plain strings, so the tables can list one per row. `subject` is a full
// record id such as "user:tca_root", and `authenticated_module` says where that user signed in.
// `pinned` and `scope` are the two optional fences.
struct Caller {
  std::string subject;
  std::string authenticated_module;
  std::optional<std::string> pinned;
  std::optional<std::string> scope;
};

// The context starts from the root client wherever the caller signed in; the sign-in module is
// passed as data. A fence that isn't given is left at the context's own default, so "no fence"
// differs from a fence with an empty name.
ToolCallContext context_of(const Caller& c) {
  const auto& w = admission_world();
  ToolCallContext out{w.root_client, w.settings, c.subject, c.authenticated_module, w.stage, "root"};
  if (c.pinned) out.pinned_module = *c.pinned;
  if (c.scope) out.scope_module = *c.scope;
  return out;
}

// Keeps the context in a named local, so it lives until the coroutine has run to its end.
std::expected<request::RequestSession, AdmissionError> admit(const Caller& c, std::string_view module) {
  const auto context = context_of(c);
  return test::run(admit_tool_call(context, module));
}

// Reads the other way round from admit: an empty result means admissible, and a value is the
// refusal text.
std::optional<std::string> preview(const Caller& c, std::string_view module) {
  const auto context = context_of(c);
  return test::run(preview_admission(context, module));
}

// Takes the database as well as the id, because the same id can exist in several modules. As it
// selects by record id, the count is 0 or 1.
int users_in(const test::TestDatabase& where, std::string_view id) {
  return value_in(where, fmt::format("RETURN count(SELECT id FROM user WHERE id = user:{});", id)).get<int>();
}

// Uses one caller per kind of admission. The session's namespace shows where the caller ended up,
// and the principal fields show as whom.
TEST(ToolCallAdmission, TheCallerIsAdmittedByWhereItSignedIn) {
  const auto& w = admission_world();
  // The third argument makes this caller a root administrator, which lets her enter kid without an
  // account there; a plain root user is refused in the test of refusals.
  test::make_root_user("tca_root", "tca root", true);
  test::make_local_user(w.kid, "tca_kid", "tca kid", false);
  test::make_local_user(w.grand, "tca_grand", "tca grand", false);

  // At the root, asking for the root itself: root admission, not own-module.
  auto root = admit({"user:tca_root", "root"}, "root");
  ASSERT_TRUE(root) << root.error().text;
  EXPECT_EQ(root->ns, "root");
  EXPECT_EQ(root->principal, "user:tca_root");

  // At the root, asking for a child: the same-ID account is made there.
  auto child = admit({"user:tca_root", "root"}, "kid");
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(child->ns, "kid");
  // For a caller from the root the origin is the plain record id, with no module in front.
  EXPECT_EQ(child->created_principal, "user:tca_root");

  // At the target itself: its own local user.
  auto own = admit({"user:tca_kid", "kid"}, "kid");
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_EQ(own->principal, "user:tca_kid");
  // Empty because nothing had to be made: the local user already existed in the target.
  EXPECT_EQ(own->created_principal, "");

  // Below the target: a same-ID account whose origin names the caller module.
  auto up = admit({"user:tca_grand", "grand"}, "kid");
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_EQ(up->ns, "kid");
  // For a caller from a module below, the link names grand along with the user. Without that, a
  // user of grand and a root user with the same id would claim the same origin in kid.
  EXPECT_EQ(up->created_principal, test::grand_link("tca_grand"));
}

// A person the front holds away after a request of hers ended it is told
// so, and until when, whether she is admitted at the root or in her own
// module; the others are admitted as before.
TEST(ToolCallAdmission, APersonTheDatabaseHoldsIsToldWhyAndUntilWhen) {
  // Each hold is set in the database where the person signed in: the registry for the root user,
  // kid for its own user. The third person isn't held and serves as the control at the end.
  const auto& w = admission_world();
  test::make_root_user("tch_root", "tch root", true);
  test::make_root_user("tch_beside", "tch beside", true);
  test::make_local_user(w.kid, "tch_kid", "tch kid", false);
  // Must outlast the polling below, which can take a minute or more for each case; a hold that ran
  // out meanwhile would let the caller in again.
  const auto until = std::chrono::system_clock::now() + std::chrono::hours(1);
  test::hold_on_db_front(w.registry, "user:tch_root", until);
  test::hold_on_db_front(w.kid, "user:tch_kid", until);
  // Stops right before the time, which is not compared.
  const std::string held = std::string(kRefused) + ": this account may not use the database until ";
  struct Case {
    std::string_view name;
    Caller caller;
    std::string_view module;
  };
  const Case cases[] = {
      {"root admission", {"user:tch_root", "root"}, "root"},
      {"own module", {"user:tch_kid", "kid"}, "kid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The front reads its list again within a second of the change.
    auto refused = admit(c.caller, c.module);
    // Retries while the caller is still admitted and stops at the first refusal. With 600 tries of
    // 100 ms it waits at least 60 seconds before giving up, and the assertion after the loop then
    // fails.
    for (int tries = 0; refused && tries < 600; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      refused = admit(c.caller, c.module);
    }
    ASSERT_FALSE(refused);
    // A hold is waited out: no cascade passes over it as over a module the
    // caller may not enter.
    EXPECT_EQ(refused.error().code, AdmissionErrc::kUnavailable);
    // The text is checked in two pieces, its start and the reason after the time, because the time
    // between them differs from run to run.
    EXPECT_TRUE(refused.error().text.starts_with(held)) << refused.error().text;
    EXPECT_NE(refused.error().text.find(", because a request it sent ended the database front"), std::string::npos)
        << refused.error().text;
  }
  // Asked after both holds have taken effect, so it shows that holding one root user doesn't shut
  // out another.
  auto beside = admit({"user:tch_beside", "root"}, "root");
  EXPECT_TRUE(beside) << beside.error().text;
}

// Collects refusals with quite different causes and demands the same code and text for each, so
// that a caller can't learn from the answer whether a module or an account exists.
TEST(ToolCallAdmission, EveryRefusalIsTheOneOpaqueText) {
  const auto& w = admission_world();
  test::make_root_user("tcr_admin", "tcr admin", true);
  test::make_root_user("tcr_plain", "tcr plain", false);
  test::make_local_user(w.kid, "tcr_off", "tcr off", false, ", enabled = false");
  test::make_local_user(w.kid, "tcr_kid", "tcr kid", false);

  struct Case {
    std::string_view name;
    Caller caller;
    std::string_view module;
  };
  // The fence rows use an administrator, who could enter kid or grand without the fence, so the
  // fence is what refuses her there. A scope of "kid" shuts out what lies below it (grand) and
  // beside it (other). "Kid" with a capital is no valid module argument, and tcr_kid shows that a
  // module's user can't go down into a child.
  const Case cases[] = {
      {"pinned to another module", {"user:tcr_admin", "root", "grand"}, "kid"},
      {"scope below the target's descendant", {"user:tcr_admin", "root", std::nullopt, "kid"}, "grand"},
      {"scope beside the target", {"user:tcr_admin", "root", std::nullopt, "kid"}, "other"},
      {"scope naming no module", {"user:tcr_admin", "root", std::nullopt, "nowhere"}, "kid"},
      {"root caller without an account there", {"user:tcr_plain", "root"}, "kid"},
      {"root caller asking for an unknown module", {"user:tcr_admin", "root"}, "nowhere"},
      {"own module, disabled row", {"user:tcr_off", "kid"}, "kid"},
      {"signed in at a module that is no module argument", {"user:tcr_kid", "Kid"}, "root"},
      {"descendant path downward", {"user:tcr_kid", "kid"}, "grand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = admit(c.caller, c.module);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, AdmissionErrc::kRefused);
    // Compares the whole text, so even a helpful suffix added to one of these refusals would fail.
    EXPECT_EQ(refused.error().text, kRefused);
  }
  EXPECT_EQ(users_in(w.grand, "tcr_admin"), 0) << "the scope fence stops before any account is made";
  // The refused way down from kid must not leave an account in grand either.
  EXPECT_EQ(users_in(w.grand, "tcr_kid"), 0);

  // The fences let through what they should: the scope module and its ancestors.
  for (std::string_view module : {"kid", "root"}) {
    SCOPED_TRACE(module);
    // With the scope at kid, kid itself and its ancestor root stay open, while the table above
    // showed grand closed. The round for kid succeeds for this administrator without an account
    // set up there beforehand.
    auto admitted = admit({"user:tcr_admin", "root", std::nullopt, "kid"}, module);
    EXPECT_TRUE(admitted) << admitted.error().text;
  }
  // A pin lets a call through when it names the target itself.
  auto pinned = admit({"user:tcr_admin", "root", "kid"}, "kid");
  EXPECT_TRUE(pinned) << pinned.error().text;
}

// Asks the preview about callers of many kinds, then counts rows to see that the answers created
// nothing. At the end a real admission confirms one of the positive answers.
TEST(AdmissionPreview, AnswersAsAdmissionWouldAndLeavesNoTrace) {
  const auto& w = admission_world();
  test::make_root_user("ap_admin", "ap admin", true);
  test::make_root_user("ap_plain", "ap plain", false);
  test::make_local_user(w.kid, "ap_kid", "ap kid", false);
  test::make_local_user(w.kid, "ap_off", "ap off", false, ", enabled = false");
  test::make_local_user(w.kid, "ap_reset", "ap reset", false, ", must_reset_password = true");
  test::make_local_user(w.grand, "ap_grand", "ap grand", false);
  // An independent account of kid under an id a root administrator also has.
  test::make_root_user("ap_twin", "ap twin", true);
  // The origin differs from 'user:ap_twin', so this row can't serve as the root administrator's
  // account although the ids are equal.
  test::make_local_user(w.kid, "ap_twin", "ap twin", false, ", root_subject = 'someone-else'");
  // Root members whom kid made its administrator, by its own decision or by
  // a right the root gave and has since taken back.
  for (const auto& [id, source] : {std::pair{"ap_kid_own", "module"}, std::pair{"ap_kid_above", "above"}}) {
    // Not an administrator at the root, so a way into grand can come just from the row in kid made
    // next.
    test::make_root_user(id, id, false);
    // The two rows differ in nothing but id, name and admin_source. Both are linked to the root
    // user and to kid's current incarnation, so the source of the right must decide the answer.
    test::make_local_user(
        w.kid, id, id, true,
        fmt::format(", root_subject = 'user:{}', module_incarnation = <uuid>'{}', admin_source = '{}'", id,
                    w.kid_incarnation, source));
  }

  // `admissible` is the expected answer; the refusal text needs no column because it is the same
  // for every refused row.
  struct Case {
    std::string_view name;
    Caller caller;
    std::string_view module;
    bool admissible;
  };
  // The pair for grand is the subtle one. A right kid gave by its own decision ('module') carries
  // its administrator down into grand. One that came from 'above' ended with the root's grant, so
  // it no longer does, even though kid's row still says administrator.
  const Case cases[] = {
      {"root administrator without an account yet", {"user:ap_admin", "root"}, "kid", true},
      {"root administrator into a grandchild", {"user:ap_admin", "root"}, "grand", true},
      {"root caller without an account", {"user:ap_plain", "root"}, "kid", false},
      {"administrator of the child by its own decision into the grandchild",
       {"user:ap_kid_own", "root"},
       "grand",
       true},
      {"administrator of the child by the root's ended right into the grandchild",
       {"user:ap_kid_above", "root"},
       "grand",
       false},
      {"root administrator whose id is an independent account", {"user:ap_twin", "root"}, "kid", false},
      {"pinned to another module", {"user:ap_admin", "root", "grand"}, "kid", false},
      {"scope excludes a descendant", {"user:ap_admin", "root", std::nullopt, "kid"}, "grand", false},
      {"own module, active", {"user:ap_kid", "kid"}, "kid", true},
      {"own module, disabled", {"user:ap_off", "kid"}, "kid", false},
      {"own module, password reset pending", {"user:ap_reset", "kid"}, "kid", false},
      {"descendant into an ancestor", {"user:ap_grand", "grand"}, "kid", true},
      {"descendant into the root", {"user:ap_grand", "grand"}, "root", true},
      {"caller module not below the target", {"user:ap_kid", "kid"}, "grand", false},
      {"caller module no module argument", {"user:ap_kid", "KID"}, "root", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asks twice, because a first preview that left something behind could change the second
    // answer.
    for (int round = 0; round < 2; ++round) {
      const auto answer = preview(c.caller, c.module);
      if (c.admissible) {
        EXPECT_FALSE(answer) << *answer;
      } else {
        // Must be an assertion, since the next line reads the value, which an empty optional
        // doesn't have.
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, kRefused);
      }
    }
  }
  // These ids got positive answers above, so an account made on the way would show up here. For
  // the way into grand, kid is checked as well, since it lies between the root and grand.
  EXPECT_EQ(users_in(w.kid, "ap_admin"), 0);
  EXPECT_EQ(users_in(w.grand, "ap_admin"), 0);
  EXPECT_EQ(users_in(w.grand, "ap_kid_own"), 0);
  EXPECT_EQ(users_in(w.kid, "ap_grand"), 0);
  EXPECT_EQ(users_in(w.registry, "ap_grand"), 0);

  // The preview's "admissible" holds: admission then goes through.
  auto admitted = admit({"user:ap_grand", "grand"}, "kid");
  ASSERT_TRUE(admitted) << admitted.error().text;
  // This time the account exists. The preview must accept the row admission made and not take it
  // for a conflict.
  EXPECT_FALSE(preview({"user:ap_grand", "grand"}, "kid")) << "the account admission made is present and fits";
}

// Calls the probe directly, where the specific reasons are still visible; the preview turns them
// into the one opaque text.
TEST(AdmissionPreview, ProbeAnswers) {
  const auto& w = admission_world();
  const module::ModuleRef kid{module::ModuleId("kid"), module::ModuleIncarnation(w.kid_incarnation)};
  // The form of an origin from a module below the target: module, incarnation, then the user
  // there. The case table keeps views into this string, so it must outlive the table.
  const std::string link = fmt::format("grand@{}/user:pb_x", w.grand_incarnation);
  // Claims `link` for pb_fits. That makes one case fit and makes another, the absent pb_new with
  // the same link, a conflict.
  test::make_local_user(w.kid, "pb_fits", "pb fits", false,
                        fmt::format(", root_subject = '{}', module_incarnation = <uuid>'{}'", link, w.kid_incarnation));
  // Its origin and incarnation fit, so the disabled flag alone is what the probe can object to.
  test::make_local_user(
      w.kid, "pb_off", "pb off", false,
      fmt::format(", root_subject = 'link-off', module_incarnation = <uuid>'{}', enabled = false", w.kid_incarnation));

  struct Case {
    std::string_view name, user, subject;
    std::string_view want;  // "" = admissible
  };
  // Id and origin are checked together: a present id needs its own origin, and an absent id needs
  // an origin nobody holds. So pb_fits passes with `link` but not with "link-other", and pb_new
  // passes with "link-free" but not with `link`. A record of another table is refused as an
  // inactive principal.
  const Case cases[] = {
      {"present and fitting", "user:pb_fits", link, ""},
      {"absent with a free origin", "user:pb_new", "link-free", ""},
      {"present for another origin", "user:pb_fits", "link-other",
       "same-ID target principal is independent, inactive or stale"},
      {"absent but the origin is claimed", "user:pb_new", link,
       "same-ID target principal is independent, inactive or stale"},
      {"present but disabled", "user:pb_off", "link-off", "descendant account must sign in here"},
      {"no user record", "member:pb_x", "link-free", "module session principal is inactive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probed = test::run(probe_target_principal(w.kid_client, c.user, c.subject, kid));
    // An empty `want` means the probe must succeed; error() is read in the other branch, after the
    // assertion has shown there is one.
    if (c.want.empty()) {
      EXPECT_TRUE(probed) << probed.error().text();
    } else {
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error().text(), c.want);
    }
  }
  EXPECT_EQ(users_in(w.kid, "pb_new"), 0) << "the probe never creates";

  // An account that could not be removed again is reported in full, since somebody has to clean it
  // up. The inactive principal below shows the ordinary case, where the reason is replaced by the
  // opaque text.
  EXPECT_EQ(public_admission_error(s::DescendantAccountLeftBehind{"home files: gone; admission: refused"}),
            "descendant account created by this admission could not be removed: home files: gone; admission: "
            "refused");
  EXPECT_EQ(public_admission_error(s::InactivePrincipal{}), kRefused);
}

}  // namespace
}  // namespace kavro::session
