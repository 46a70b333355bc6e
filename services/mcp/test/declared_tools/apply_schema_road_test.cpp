// apply_schema reached through use_tool from the template's declaration, over
// the admission tests' module tree: the refusals every road makes before the
// module's schema is touched, and the audit row of a call.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "audit/inline_use_tool.hpp"
#include "audit_call_world.hpp"
#include "file_helpers.hpp"
#include "run_awaitable.hpp"
#include "source_dir.hpp"
#include "tools/builtin_dispatch.hpp"

namespace kavro::tools {
namespace {

using njson = nlohmann::json;
using test::admission_world;
using test::shown;

// Drives one call through run_use_tool to its end, so the tests can treat the coroutine's outcome
// as a plain value. The target module is fixed to kid here, and args holds only apply_schema's own
// operands.
audit::ToolResult apply_call(const ServiceContext& context, njson args) {
  UseToolArgs call{"apply_schema", "kid", std::move(args)};
  return test::run(run_use_tool(std::move(call), context));
}

class ApplySchemaRoad : public ::testing::Test {
 protected:
  // The declaration is read from the template in the source tree, not spelled out here, so a
  // change to the template is what these tests run against.
  static void SetUpTestSuite() {
    const auto& w = admission_world();
    test::put_on_disk(w.kid, "system/declaration.json", "{}\n");
    const auto declaration = test::read_file(test::source_dir() / "module-template/system/tools/apply_schema.md");
    test::put_on_disk(w.kid, "system/tools/apply_schema.md", declaration);
  }
};

TEST_F(ApplySchemaRoad, RefusesBeforeTheSchemaIsTouched) {
  const auto& w = admission_world();
  const auto member = test::root_user_context("as_member", false);
  // The local account is tied to user:as_member and to kid's incarnation, so the refusal expected
  // below is about administering the module, not about a caller unknown to it.
  test::make_local_user(
      w.kid, "as_member_kid", "Member", false,
      fmt::format(", root_subject = 'user:as_member', module_incarnation = <uuid>'{}'", w.kid_incarnation));
  EXPECT_EQ(shown(test::run_builtin(member, "apply_schema", {{"module", "kid"}})),
            "error: apply_schema: administrator_required: your admitted account must administer this module");

  const auto admin = test::root_user_context("as_admin", true);
  // Each row breaks one rule: limit 65 is one past the stated maximum of 64, while offset 2 lies
  // inside 0..8192 and is refused only because no fingerprint comes with it.
  const struct {
    njson args;
    std::string expected;
  } cases[] = {
      {{{"confirm", "abc"}}, "error: apply_schema: migration_required: confirm requires a migration ID"},
      {{{"inventory", true}, {"migration", "m1"}},
       "error: apply_schema: inventory_operands: inventory cannot be combined with migration or confirm"},
      {{{"offset", 3}}, "error: apply_schema: inventory_required: paging operands require inventory:true"},
      {{{"inventory", true}, {"limit", 65}},
       "error: apply_schema: schema_inventory: inconclusive: page exceeds inventory bounds (limit 1..64, offset "
       "0..8192)"},
      {{{"inventory", true}, {"offset", 2}},
       "error: apply_schema: schema_inventory: inconclusive: later pages require the preceding fingerprint"},
      {{{"inventory", true}, {"fingerprint", "ABC"}},
       "error: apply_schema: schema_inventory: inconclusive: invalid preceding fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(shown(apply_call(admin, c.args)), c.expected);
  }
  // The admission tree's modules carry no schema folder: the static guards
  // refuse, with the coded prefix in place of the pipeline's.
  const auto applied = shown(apply_call(admin, njson::object()));
  // The text between the parentheses is left out of both checks and shown on failure.
  EXPECT_TRUE(applied.starts_with("error: apply_schema: refused: schema apply: the schema directory is missing ("))
      << applied;
  EXPECT_TRUE(applied.ends_with("). Apply stopped before the static checks.")) << applied;

  bool recorded = false;
  for (auto& row : test::audit_rows_of(w.kid, "as_admin")) {
    // This looks for the first row of the table above, a call that was refused, so it shows that
    // refusals are audited together with their inputs. Calls without confirm do not match.
    if (row["tool"] == "apply_schema" && row["inputs"]["confirm"] == "abc") recorded = true;
  }
  EXPECT_TRUE(recorded);
}

}  // namespace
}  // namespace kavro::tools
