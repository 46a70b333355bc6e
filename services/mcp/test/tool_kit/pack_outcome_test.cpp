// The pack tool's pure pieces: which arguments an action requires and in
// what order, the removal mode, the error cuts, the repository a token is
// bound to, the removal plan's follow-ups, the audit inputs and the web
// app's request binding.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack_tools/pack_outcome.hpp"
#include "pack_tools/pack_tool.hpp"

namespace kavro::pack_tools {
namespace {

using njson = nlohmann::json;

// Reads a body through the real argument reader. The module is set last, so a module given in the
// body is overwritten with "kid". A body that fails to read is recorded as a test failure and
// yields default arguments, so the caller runs on and may report a second failure that follows
// from the first.
tool_kit::PackArgs args_of(njson body) {
  body["module"] = "kid";
  auto args = tool_kit::deserialize_pack_args(body);
  EXPECT_TRUE(args) << args.error();
  return args ? *args : tool_kit::PackArgs{};
}

// Folds both outcomes into one string, so a single EXPECT_EQ per row covers passes and refusals.
// The pass marker cannot be mistaken for a wanted refusal, as those start with "pack: ".
std::string operands_error(njson body) {
  auto operands = pack_operands(args_of(std::move(body)));
  return operands ? std::string("(passed)") : operands.error();
}

TEST(PackOperands, EachActionRequiresItsArgumentsInOrder) {
  // A braced list of pairs that start with a string becomes a JSON object, so each body here is an
  // object. The rows supply the required arguments step by step: init with nothing asks for name,
  // and with a name it asks for prefix. A blank name or repository counts as missing. The removal
  // mode is matched exactly, so " purge" is refused and not trimmed.
  const struct {
    njson body;
    std::string want;
  } cases[] = {
      {{{"action", "list"}}, "(passed)"},
      {{{"action", "install"}}, "pack: repository is required"},
      {{{"action", "preview"}, {"repository", " \t "}}, "pack: repository is required"},
      {{{"action", "update"}, {"name", "   "}}, "pack: name is required"},
      {{{"action", "init"}}, "pack: name is required"},
      {{{"action", "init"}, {"name", "crm"}}, "pack: prefix is required"},
      {{{"action", "adopt"}, {"name", "crm"}, {"prefix", "crm"}}, "pack: version is required"},
      {{{"action", "fork"}}, "pack: name is required"},
      {{{"action", "fork"}, {"name", "crm"}}, "pack: repository is required"},
      {{{"action", "push"}, {"name", "crm"}}, "pack: message is required"},
      {{{"action", "apply"}, {"name", "crm"}}, "(passed)"},
      {{{"action", "remove"}, {"mode", "purge"}}, "pack: name is required"},  // the name comes first
      {{{"action", "remove"}, {"name", "crm"}, {"mode", " purge"}}, "pack: mode is dry_run, detach, or purge"},
      {{{"action", "remove"}, {"name", "crm"}, {"mode", "Purge"}}, "pack: mode is dry_run, detach, or purge"},
      {{{"action", "remove"}, {"name", "crm"}, {"mode", ""}}, "pack: mode is dry_run, detach, or purge"},
      {{{"action", "restore"}}, "(passed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(operands_error(c.body), c.want);
  }
  // Trimming does more than detect blanks: the operands carry the trimmed name, so later lookups
  // get "crm" and not " crm ".
  auto update = pack_operands(args_of({{"action", "update"}, {"name", " crm "}}));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->name, "crm");
  // A push without a message is refused in the table above, while an apply without one gets this
  // default text.
  auto apply = pack_operands(args_of({{"action", "apply"}, {"name", "crm"}}));
  ASSERT_TRUE(apply);
  EXPECT_EQ(apply->message, "Apply local pack edits.");
  auto blank_message = pack_operands(args_of({{"action", "apply"}, {"name", "crm"}, {"message", " "}}));
  ASSERT_TRUE(blank_message);
  EXPECT_EQ(blank_message->message, " ");  // a given message is kept as it is
  // Leaving the mode out is not the same as giving an empty one: the empty string is refused
  // above, and a missing mode becomes the dry run.
  auto remove = pack_operands(args_of({{"action", "remove"}, {"name", "crm"}}));
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->mode, pack::PackRemovalMode::kDryRun);
}

TEST(PackOutcome, ErrorCutsKeepWholeCharacters) {
  // The limit is 500 bytes inclusive: 500 pass whole, 501 lose the last one, and nothing is added
  // to show the cut.
  EXPECT_EQ(cut_pack_error(std::string(500, 'a')), std::string(500, 'a'));
  EXPECT_EQ(cut_pack_error(std::string(501, 'a')), std::string(500, 'a'));
  // "é" is two bytes: one starting at byte 499 cannot be half kept.
  EXPECT_EQ(cut_pack_error(std::string(499, 'a') + "\u00e9b"), std::string(499, 'a'));
  // Here the cut is marked. The ellipsis takes three bytes in UTF-8, so 2001 bytes in give 2003
  // bytes out: the limit of 2000 holds for the kept text, not for the result.
  EXPECT_EQ(cut_web_app_error(std::string(2000, 'w')), std::string(2000, 'w'));
  EXPECT_EQ(cut_web_app_error(std::string(2001, 'w')), std::string(2000, 'w') + "\u2026");
}

TEST(PackOutcome, TokenRepositoryByAction) {
  // This record shares the name "crm" with the next one, has no repository and comes first in the
  // list. The update row therefore passes only if the lookup goes on past a match that has no
  // repository.
  pack::InstallRecord unconnected;
  unconnected.name = "crm";
  pack::InstallRecord crm;
  crm.name = "crm";
  crm.repository = "https://packs.example.test/crm.git";
  pack::InstallRecord shop;
  shop.name = "shop";
  shop.repository = "https://packs.example.test/shop.git";
  const std::vector<pack::InstallRecord> installed{unconnected, crm, shop};
  // The surrounding spaces show that a repository taken from the arguments comes back trimmed.
  const std::optional<std::string> given = " https://packs.example.test/given.git ";
  // An action on a named pack uses the repository of the installed record and falls back to the
  // given one when no record matches, as with "ghost" and " crm". Restore and outdated take the
  // first installed repository, which is crm's and not shop's, and outdated does so even when a
  // repository is given. Remove, init and apply get none.
  const struct {
    tool_kit::PackAction action;
    std::optional<std::string> repository;
    std::optional<std::string> name;
    std::optional<std::string> want;
  } cases[] = {
      {tool_kit::PackAction::kInstall, given, std::nullopt, "https://packs.example.test/given.git"},
      {tool_kit::PackAction::kInstall, "  ", std::nullopt, std::nullopt},
      {tool_kit::PackAction::kUpdate, given, "crm", crm.repository},  // the installed pack's own wins
      {tool_kit::PackAction::kConnect, given, "ghost", "https://packs.example.test/given.git"},
      {tool_kit::PackAction::kPush, given, " crm", "https://packs.example.test/given.git"},  // names are exact
      {tool_kit::PackAction::kRestore, std::nullopt, std::nullopt, crm.repository},
      {tool_kit::PackAction::kOutdated, given, std::nullopt, crm.repository},
      {tool_kit::PackAction::kRemove, given, "crm", std::nullopt},
      {tool_kit::PackAction::kInit, given, "crm", std::nullopt},
      {tool_kit::PackAction::kApply, given, "crm", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(pack_action_name(c.action)));
    EXPECT_EQ(pack_credential_repository(c.action, c.repository, c.name, installed), c.want);
  }
  // With no connected pack installed there is no first repository to take, so the answer is empty.
  EXPECT_EQ(pack_credential_repository(tool_kit::PackAction::kRestore, std::nullopt, std::nullopt, {unconnected}),
            std::nullopt);
}

TEST(PackOutcome, RemovalPlansAskForTheirFollowUps) {
  pack::PackRemovalReport report;
  report.id = "crm";
  report.name = "crm";
  report.schema_dir = "system/database/schema/900_extension/crm";
  report.statements = {"REMOVE TABLE IF EXISTS crm__deal;"};
  // A purge yields a prefix only when the id is set and the schema directory ends in a usable
  // name. A trailing slash or the capital in "Crm" leaves the prefix unset, though the pack id is
  // still reported and purge stays true. With an empty id neither is set.
  const struct {
    pack::PackRemovalMode mode;
    std::string schema_dir;
    std::string id;
    std::optional<std::string> removed;
    std::optional<std::string> prefix;
    bool purge;
  } cases[] = {
      {pack::PackRemovalMode::kDryRun, report.schema_dir, "crm", std::nullopt, std::nullopt, false},
      {pack::PackRemovalMode::kDetach, report.schema_dir, "crm", "crm", std::nullopt, false},
      {pack::PackRemovalMode::kDetach, report.schema_dir, "", std::nullopt, std::nullopt, false},
      {pack::PackRemovalMode::kPurge, report.schema_dir, "crm", "crm", "crm", true},
      {pack::PackRemovalMode::kPurge, report.schema_dir + "/", "crm", "crm", std::nullopt, true},
      {pack::PackRemovalMode::kPurge, "system/database/schema/900_extension/Crm", "crm", "crm", std::nullopt, true},
      {pack::PackRemovalMode::kPurge, report.schema_dir, "", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema_dir + " " + std::string(pack::pack_removal_mode_name(c.mode)) + " id=" + c.id);
    // A fresh copy per row keeps changes from leaking into the next. The mode is passed as an
    // argument while the report keeps its default, printed as dry_run in the dump below, so the
    // detach and purge rows show that the argument decides.
    auto r = report;
    r.schema_dir = c.schema_dir;
    r.id = c.id;
    auto prepared = prepared_from_removal_report(r, c.mode);
    EXPECT_EQ(prepared.removal_statements, report.statements);  // in every mode
    EXPECT_EQ(prepared.removed_pack_id, c.removed);
    EXPECT_EQ(prepared.purged_prefix, c.prefix);
    EXPECT_EQ(prepared.purge, c.purge);
    EXPECT_FALSE(prepared.apply_schema);
    EXPECT_FALSE(prepared.record);
  }
  // The whole text is compared, so a new report field or a changed default breaks this line. Keys
  // come out in sorted order, not in the order they were set.
  EXPECT_EQ(serialize_pack_removal_report(report).dump(),
            R"({"applied":false,"files":[],"id":"crm","mode":"dry_run","name":"crm",)"
            R"("schema_dir":"system/database/schema/900_extension/crm",)"
            R"("statements":["REMOVE TABLE IF EXISTS crm__deal;"]})");
}

TEST(PackOutcome, UpdatesAskForTheApplyOnlyWhenApplied) {
  pack::PackUpdateOutcome waiting;
  waiting.record.id = "crm";
  waiting.conflicts = {"a.md"};
  auto pending = prepared_from_update(waiting);
  EXPECT_FALSE(pending.apply_schema);
  EXPECT_FALSE(pending.rollback_pack_id);
  EXPECT_TRUE(pending.record);  // the row is rewritten all the same
  // The key is left out altogether, not written as an empty list.
  EXPECT_FALSE(pending.result.contains("removals"));
  EXPECT_EQ(pending.result["conflicts"], njson::array({"a.md"}));

  pack::PackUpdateOutcome applied;
  applied.record.id = "crm";
  applied.applied = true;
  applied.removal_statements = {"REMOVE TABLE IF EXISTS crm__old;"};
  auto done = prepared_from_update(applied);
  EXPECT_TRUE(done.apply_schema);
  EXPECT_EQ(done.rollback_pack_id, "crm");
  // The same statements go to two places: the field that is acted on later and the result shown to
  // the caller.
  EXPECT_EQ(done.update_removals, applied.removal_statements);
  EXPECT_EQ(done.result["removals"], njson::array({"REMOVE TABLE IF EXISTS crm__old;"}));
}

TEST(PackOutcome, AuditInputsCarryEveryArgumentButTheToken) {
  // The views stay a JSON array because their elements are objects. The empty message is there to
  // show that an empty string is not turned into null.
  auto args = args_of({{"action", "credential"},
                       {"token", "ghp_secret_value_1234567890"},
                       {"views", {{{"id", "a"}, {"label", "A"}}, {{"id", "b"}, {"label", "B"}}}},
                       {"message", ""}});
  const auto inputs = pack_args_json(args);
  EXPECT_FALSE(inputs.contains("token"));
  // The check above looks at top-level keys; searching the dumped text also catches the token
  // nested under another key.
  EXPECT_EQ(inputs.dump().find("ghp_secret_value_1234567890"), std::string::npos);
  // The pack reader knows seventeen keys and the token is left out, which makes sixteen. A new
  // pack argument must raise this number.
  EXPECT_EQ(inputs.size(), 16U);
  // An unset optional is written as null, an empty string as "", and an unset list as []. Indexing
  // a const json requires the key to exist, so null must really be written.
  EXPECT_EQ(inputs["connection"], nullptr);
  EXPECT_EQ(inputs["message"], "");
  EXPECT_EQ(inputs["tools"], njson::array());
  EXPECT_EQ(inputs["views"].size(), 2U);
  EXPECT_EQ(inputs["views"][1], (njson{{"id", "b"}, {"label", "B"}}));
  EXPECT_TRUE(inputs.dump().starts_with(R"({"accept_commit":null,"action":"credential",)")) << inputs.dump();
}

TEST(PackOutcome, WebAppRequestsAreBoundToThePathsModule) {
  // Only a string naming another module is a mismatch. A missing, null or numeric module is
  // replaced by the path's own, so 7 passes. A body that is not an object, a misspelt action and
  // an unknown key are invalid.
  const struct {
    njson body;
    std::optional<PackRequestError> error;
  } cases[] = {
      {{{"action", "list"}}, std::nullopt},
      {{{"action", "list"}, {"module", "kid"}}, std::nullopt},
      {{{"action", "list"}, {"module", nullptr}}, std::nullopt},
      {{{"action", "list"}, {"module", 7}}, std::nullopt},
      {{{"action", "list"}, {"module", "root"}}, PackRequestError::kModuleMismatch},
      {njson::array({"list"}), PackRequestError::kInvalid},
      {{{"action", "List"}}, PackRequestError::kInvalid},
      {{{"action", "list"}, {"extra", 1}}, PackRequestError::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto args = pack_args_for_module("kid", c.body);
    if (c.error) {
      // These assertions guard the access below, since reading the error of a successful result is
      // not allowed. A failing one ends the test, so the remaining rows do not run.
      ASSERT_FALSE(args);
      EXPECT_EQ(args.error(), *c.error);
    } else {
      ASSERT_TRUE(args);
      EXPECT_EQ(args->module, "kid");
    }
  }
}

}  // namespace
}  // namespace kavro::pack_tools
