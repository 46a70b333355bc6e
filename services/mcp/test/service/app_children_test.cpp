// The module app's audited actions on children and packs against the built
// kavro_mcp over the module app tree: child creation's refusals (body shape,
// name, administrator, icon, the operation's own), child deletion from the
// parent's app and from the child's own, and pack actions under a pack row
// with the web app as origin.

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "module_app_world.hpp"

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;
using test::app_call;
using test::module_app_world;
using test::value_of;

constexpr const char* kNotAdministrator =
    "You cannot create a submodule here. Ask an administrator of this module to create it or give your account "
    "administrator access.";
constexpr const char* kIconRefusal = "Choose a PNG, JPEG or WebP image, at most 256 KB.";
constexpr const char* kConfirmationText = "Confirmation did not match that module's exact current name and lifetime.";

const std::string kChildPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";
const std::string kChildJpeg = std::string("\xff\xd8\xff\xe0", 4) + "rest of a photo";

test::HttpAnswer post_json(const std::string& target, const std::string& bearer, const std::string& body,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("content-type", "application/json");
  return app_call("POST", target, bearer, std::move(headers), body);
}

test::HttpAnswer delete_child(const std::string& parent, const std::string& child, const std::string& bearer,
                              const njson& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("content-type", "application/json");
  return app_call("DELETE", "/api/app/" + parent + "/children/" + child, bearer, std::move(headers), body.dump());
}

njson rows_of(const std::string& tool) {
  return value_of(module_app_world().registry,
                  "SELECT outcome, error, inputs, outputs, at FROM mcp_audit WHERE tool = '" + tool + "' ORDER BY at;");
}

TEST(AppChildren, CreationRefusalsComeInTheirOrder) {
  const auto& w = module_app_world();
  const auto ada = w.bearer("ada");
  const auto max = w.bearer("max");
  // The parent's layout is read before the arguments are weighed.
  if (!std::filesystem::exists(w.root_dir / "system/declaration.json")) {
    std::filesystem::create_directories(w.root_dir / "system");
    std::ofstream(w.root_dir / "system/declaration.json") << "{}\n";
  }
  const auto before = rows_of("create_module").size();
  const auto icon = codec::base64_encode(kChildPng);
  const struct {
    std::string bearer;
    std::string body;
    int status;
    std::string text;  // "" for an empty body; "*" when only the status counts
  } cases[] = {
      // The body's shape is the server's refusal, before anyone is asked.
      {"", R"({"child":"Guestbook","colour":"red"})", 422, "*"},
      {"", R"({"repository":"x"})", 422, "*"},
      {"", R"({"child":7})", 422, "*"},
      {ada, R"({"child":"Guestbook","child":"Other"})", 422, "*"},
      // A name that makes no module is refused in words, before the caller is asked.
      {"", R"({"child":"!!!"})", 400,
       "A module's name may hold only the letters A to Z, digits, spaces, hyphens and underscores, and \u201C!\u201D "
       "is not one of them. Type the name without it: once the module is made, Settings \u2192 Module renames it to "
       "any name you like."},
      {ada, R"({"child":" root "})", 400,
       "\u201CRoot\u201D names the top module of this installation. Choose another name."},
      {"", R"({"child":"Guestbook"})", 401, ""},
      // The administrator read comes before the icon check.
      {max, R"({"child":"Guestbook"})", 403, kNotAdministrator},
      {max, R"({"child":"Guestbook","icon_type":"image/png"})", 403, kNotAdministrator},
      {ada, R"({"child":"Guestbook","icon_type":"image/png"})", 400, kIconRefusal},
      {ada, fmt::format(R"({{"child":"Guestbook","icon":"{}"}})", icon), 400, kIconRefusal},
      {ada,
       fmt::format(R"({{"child":"Guestbook","icon":"{}","icon_type":"image/png"}})", codec::base64_encode(kChildJpeg)),
       400, kIconRefusal},
      {ada, R"({"child":"Guestbook","icon":"","icon_type":"image/png"})", 400, kIconRefusal},
      // Unpadded Base64 is not the canonical form.
      {ada,
       fmt::format(R"({{"child":"Guestbook","icon":"{}","icon_type":"image/png"}})",
                   icon.substr(0, icon.find_last_not_of('=') + 1)),
       icon.ends_with('=') ? 400 : 409, icon.ends_with('=') ? kIconRefusal : "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = post_json("/api/app/root/children", c.bearer, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.text != "*") {
      EXPECT_EQ(got.body, c.text);
    }
  }
  // Nothing reached the operation, so no row was opened.
  EXPECT_EQ(rows_of("create_module").size(), before);

  // The header may only repeat the path's module.
  EXPECT_EQ(post_json("/api/app/root/children", ada, R"({"child":"Guestbook"})", {{"kavro-module", "alpha"}}).status,
            403);
  EXPECT_EQ(post_json("/api/app/root/children", ada, R"({"child":"Guestbook"})", {{"kavro-module", "Root"}}).status,
            403);
}

// A childless child of root with its own row and folder, as a placement
// leaves the registry side of one.
std::pair<std::string, std::string> place_leaf(const std::string& id, const std::string& name) {
  const auto& w = module_app_world();
  value_of(w.registry,
           fmt::format("CREATE module:`{}` SET name = '{}', key = '{}', parent = module:root;", id, name, id));
  std::filesystem::create_directories(w.root_dir / "modules" / id);
  const auto incarnation = value_of(w.registry, fmt::format("RETURN <string>module:`{}`.incarnation;", id));
  return {name, incarnation.get<std::string>()};
}

TEST(AppChildren, DeletionFromTheParentAndFromTheChildsOwnApp) {
  const auto& w = module_app_world();
  const auto ada = w.bearer("ada");
  const auto max = w.bearer("max");
  const auto [name, incarnation] = place_leaf("leaf-one", "Leaf one");
  const njson wrong{{"confirm_name", name}, {"confirm_incarnation", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}};
  const njson right{{"confirm_name", name}, {"confirm_incarnation", incarnation}};
  const njson beta{{"confirm_name", "Beta"},
                   {"confirm_incarnation", value_of(w.registry, "RETURN <string>module:beta.incarnation;")}};

  const struct {
    std::string label;
    std::string parent;
    std::string child;
    std::string bearer;
    njson body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string text;
  } refusals[] = {
      {"stale lifetime", "root", "leaf-one", ada, wrong, {}, 409, kConfirmationText},
      {"blank confirmation",
       "root",
       "leaf-one",
       ada,
       njson{{"confirm_name", " "}, {"confirm_incarnation", incarnation}},
       {},
       409,
       kConfirmationText},
      {"member of the parent", "root", "leaf-one", max, right, {}, 403, ""},
      {"no bearer", "root", "leaf-one", "", right, {}, 401, ""},
      {"a third module's app", "root", "leaf-one", ada, right, {{"kavro-module", "alpha"}}, 403, ""},
      {"bad path value", "root", "Leaf", ada, right, {}, 400, ""},
      {"the root",
       "alpha",
       "root",
       ada,
       njson{{"confirm_name", "Root"}, {"confirm_incarnation", incarnation}},
       {},
       403,
       "The Root module cannot be deleted."},
      {"not this parent's child",
       "alpha",
       "leaf-one",
       ada,
       right,
       {},
       403,
       "That module is not a child of this parent."},
      {"a child with children",
       "alpha",
       "beta",
       ada,
       beta,
       {},
       409,
       "Delete child modules first. This operation refuses modules that still have children, including disabled "
       "ones."},
      // From the child's own app the deletion runs in the parent, where the
      // confirmation is checked as from the parent's app; a member of the
      // parent is refused there.
      {"own app, stale lifetime",
       "beta",
       "gamma",
       ada,
       njson{{"confirm_name", "Gamma"}, {"confirm_incarnation", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}},
       {{"kavro-module", "gamma"}},
       409,
       kConfirmationText},
      {"own app, member", "alpha", "beta", max, beta, {{"kavro-module", "beta"}}, 403, ""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.label);
    const auto got = delete_child(r.parent, r.child, r.bearer, r.body, r.headers);
    EXPECT_EQ(got.status, r.status) << got.body;
    EXPECT_EQ(got.body, r.text);
  }
  // The body's array form, the same check.
  EXPECT_EQ(delete_child("root", "leaf-one", ada, njson::array({name, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"})).body,
            kConfirmationText);

  const auto before = rows_of("delete_module").size();
  const auto deleted = delete_child("root", "leaf-one", ada, right);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  const auto receipt = njson::parse(deleted.body);
  EXPECT_EQ(receipt["child"], "leaf-one");
  EXPECT_EQ(receipt["name"], name);
  EXPECT_NE(receipt["status"], "already_absent") << deleted.body;
  EXPECT_TRUE(value_of(w.registry, "SELECT VALUE enabled FROM module:`leaf-one`;").empty() ||
              value_of(w.registry, "RETURN module:`leaf-one`.enabled;") == false);
  const auto rows = rows_of("delete_module");
  ASSERT_EQ(rows.size(), before + 1) << rows.dump();
  EXPECT_EQ(rows.back()["outcome"], "ok");
  EXPECT_EQ(rows.back()["inputs"]["_kavro_origin"], "web_app");
  EXPECT_EQ(rows.back()["inputs"]["confirm_incarnation"], incarnation);
}

TEST(AppPack, ActionsRunUnderAPackRow) {
  const auto& w = module_app_world();
  const auto ada = w.bearer("ada");
  const auto before = rows_of("pack").size();
  const struct {
    std::string bearer;
    std::string body;
    int status;
    std::string text;
  } refusals[] = {
      {ada, "[]", 400, "The pack request is not valid."},
      {ada, R"({"action":"fly"})", 400, "The pack request is not valid."},
      {ada, R"({"action":"list","module":"other"})", 403, "The pack request does not match this module."},
      {"", R"({"action":"list"})", 401, ""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    const auto got = post_json("/api/app/root/pack", r.bearer, r.body);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.body, r.text);
  }
  EXPECT_EQ(post_json("/api/app/root/pack", ada, R"({"action":"list"})", {{"kavro-module", "alpha"}}).status, 403);
  EXPECT_EQ(rows_of("pack").size(), before);

  // A module member that is not a text counts as absent.
  const auto listed = post_json("/api/app/root/pack", ada, R"({"action":"list","module":7})");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_TRUE(njson::parse(listed.body).is_object()) << listed.body;
  const auto preview = post_json("/api/app/root/pack", ada, R"({"action":"preview","module":"root"})");
  EXPECT_EQ(preview.status, 400);
  EXPECT_TRUE(preview.body.starts_with("pack: ")) << preview.body;
  const auto member = post_json("/api/app/root/pack", w.bearer("max"), R"({"action":"list"})");
  EXPECT_EQ(member.status, 403);
  EXPECT_NE(member.body.find("administrator"), std::string::npos) << member.body;

  const auto rows = rows_of("pack");
  ASSERT_EQ(rows.size(), before + 3) << rows.dump();
  EXPECT_EQ(rows[before]["outcome"], "ok");
  EXPECT_EQ(rows[before]["inputs"]["action"], "list");
  EXPECT_EQ(rows[before]["inputs"]["module"], "root");
  EXPECT_EQ(rows[before]["inputs"]["_kavro_origin"], "web_app");
  EXPECT_EQ(rows[before + 1]["outcome"], "error");
  EXPECT_EQ(rows[before + 1]["error"]["message"], preview.body);
  EXPECT_EQ(rows[before + 1]["inputs"]["action"], "preview");
}

// An action that took effect but whose audit row cannot be completed (here a
// database event completes it first) is answered as the tool road answers
// it: with the completion's text, never as a success.
TEST(AppActions, AnActionWhoseRowCannotBeCompletedIsNoSuccess) {
  const auto& w = module_app_world();
  const auto ada = w.bearer("ada");
  const auto [name, incarnation] = place_leaf("leaf-unrecorded", "Leaf unrecorded");
  value_of(
      w.registry,
      "DEFINE EVENT OVERWRITE complete_first ON mcp_audit WHEN $event = 'CREATE' AND $after.inputs._kavro_origin = "
      "'web_app' AND ($after.tool = 'pack' OR $after.inputs.child = 'leaf-unrecorded') THEN (UPDATE $after.id SET "
      "outcome = 'ok');");
  const struct {
    std::string label;
    test::HttpAnswer answer;
    int status;
  } cases[] = {
      {"pack list", post_json("/api/app/root/pack", ada, R"({"action":"list"})"), 503},
      {"child deletion",
       delete_child("root", "leaf-unrecorded", ada,
                    njson{{"confirm_name", name}, {"confirm_incarnation", incarnation}}),
       409},
  };
  value_of(w.registry, "REMOVE EVENT complete_first ON mcp_audit;");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.answer.status, c.status);
    EXPECT_EQ(c.answer.body, "access attribution outcome is uncertain");
  }
  // The deletion itself took effect.
  EXPECT_TRUE(value_of(w.registry, "SELECT VALUE enabled FROM module:`leaf-unrecorded`;").empty() ||
              value_of(w.registry, "RETURN module:`leaf-unrecorded`.enabled;") == false);
  EXPECT_EQ(post_json("/api/app/root/pack", ada, R"({"action":"list"})").status, 200);
}

}  // namespace
}  // namespace kavro::oauth_sse
