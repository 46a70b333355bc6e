// The entry briefing as a client reads it: one YAML document whose members
// stand in byte order, the discipline text only when the client's revision
// is not the current one, and only the cards the caller may read.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "audit_call_world.hpp"
#include "briefing/operating_discipline.hpp"
#include "dispatch/in_process_calls.hpp"
#include "file_helpers.hpp"
#include "run_awaitable.hpp"

namespace kavro::briefing {
namespace {

using njson = nlohmann::json;
using test::admission_world;
using test::root_admin_context;

// Scalars read back as YAML gives them: texts stay texts.
njson from_yaml(const YAML::Node& node) {
  if (node.IsMap()) {
    njson out = njson::object();
    for (const auto& member : node) out[member.first.as<std::string>()] = from_yaml(member.second);
    return out;
  }
  if (node.IsSequence()) {
    njson out = njson::array();
    for (const auto& item : node) out.push_back(from_yaml(item));
    return out;
  }
  if (node.IsNull()) return nullptr;
  if (node.Tag() == "!") return node.as<std::string>();  // quoted
  if (node.as<std::string>() == "true" || node.as<std::string>() == "false") return node.as<bool>();
  return node.as<std::string>();
}

struct Briefing {
  std::string yaml;
  njson value;
};

Briefing bootstrap(const tool_kit::ServiceContext& context, njson arguments) {
  const auto table = dispatch::builtin_in_process_tools();
  const auto* route = table.find("bootstrap_session");
  EXPECT_NE(route, nullptr);
  auto boxed = route->start(context, "bootstrap_session", std::move(arguments));
  EXPECT_TRUE(boxed) << boxed.error();
  auto answer = test::run(std::move(*boxed));
  EXPECT_TRUE(answer) << answer.error();
  return Briefing{*answer, from_yaml(YAML::Load(*answer))};
}

tool_kit::ServiceContext member(std::string_view id) {
  auto context = root_admin_context(id);
  test::value_in(admission_world().registry, fmt::format("UPDATE user:{} SET is_admin = false;", id));
  return context;
}

TEST(BootstrapSession, BriefsTheCallerInOneDocument) {
  const auto& w = admission_world();
  const auto admin = root_admin_context("b_admin");
  test::put_on_disk(w.registry, "README.md", "# Root module\n");
  test::put_on_disk(w.registry, "users/b-admin/README.md", "my notes: true\n");
  test::put_on_disk(w.registry, "users/b-admin/cortex/README.md", std::string(40000, 'x'));
  test::put_on_disk(w.registry, "system/cortex/README.md", "module card");
  test::put_on_disk(w.registry, "system/packs/crm/cortex/README.md",
                    "\xEF\xBB\xBF\n---\ntitle: CRM\r\n  cortex: yes\n---\n# crm");
  test::put_on_disk(w.registry, "system/packs/crm/pack.json",
                    R"({"id":"crm","name":"crm","version":"1.0.0","prefix":"crm","kavro":"*"})");
  test::put_on_disk(w.registry, ".kavro/pack-install/crm.json", R"({"name":"crm","audience_override":[]})");
  test::put_on_disk(w.registry, ".kavro/pack-install/plain.json", R"({"name":"plain"})");
  test::put_on_disk(w.registry, "system/packs/plain/pack.json", "{");
  test::put_on_disk(w.registry, "system/packs/plain/cortex/README.md", "# no front matter\n");
  // A folder under system/packs that is no installed pack has no card, even
  // with a card that declares a Cortex.
  test::put_on_disk(w.registry, "system/packs/bare/cortex/README.md", "---\ncortex: 1\n---\n# bare\n");

  const auto first = bootstrap(admin, njson{{"module", "root"}});
  const auto revision = operating_discipline_revision();
  const njson want = {
      {"cortex", {{"card", ""}, {"module_card", "module card"}, {"path", "users/b-admin/cortex/"}}},
      {"module", "root"},
      {"operating", {{"revision", revision}, {"text", std::string(kOperatingDiscipline)}}},
      {"pack_cortexes", njson::array({{{"name", "crm"}, {"path", "system/packs/crm/cortex/"}, {"present", true}}})},
      {"readme", "# Root module\n"},
      {"user",
       {{"email", "b_admin@example.org"},
        {"home_directory", "users/b-admin"},
        {"id", "user:b_admin"},
        {"is_admin", true},
        {"name", "b_admin"}}},
      {"user_context", "my notes: true\n"},
  };
  EXPECT_EQ(first.value, want) << first.yaml;
  // Members in byte order of their names.
  // Top-level members start a line without indentation.
  const auto lines = "\n" + first.yaml;
  std::size_t last = 0;
  for (const auto* key : {"\"cortex\"", "\"module\"", "\"operating\"", "\"pack_cortexes\"", "\"readme\"", "\"user\"",
                          "\"user_context\""}) {
    const auto at = lines.find(fmt::format("\n{}:", key), last);
    ASSERT_NE(at, std::string::npos) << key;
    last = at;
  }

  // The client holds the current text: only its revision comes back.
  const auto second = bootstrap(admin, njson{{"known_operating_revision", revision}});
  EXPECT_EQ(second.value["operating"], (njson{{"revision", revision}, {"unchanged", true}}));
  EXPECT_EQ(second.value["module"], "root");
  for (const auto& stale : {revision.substr(1), revision + " "}) {
    EXPECT_TRUE(bootstrap(admin, njson{{"known_operating_revision", stale}}).value["operating"].contains("text"));
  }
}

TEST(BootstrapSession, CardsFollowTheCallersReadRights) {
  const auto& w = admission_world();
  test::put_on_disk(w.registry, "README.md", "# Root module\n");
  const auto who = member("b_member");
  test::put_on_disk(w.registry, "users/b-member/README.md", "mine");
  const auto briefing = bootstrap(who, njson::object());
  EXPECT_EQ(briefing.value["readme"], "");
  EXPECT_EQ(briefing.value["user_context"], "mine");
  EXPECT_EQ(briefing.value["cortex"]["path"], "users/b-member/cortex/");
  EXPECT_EQ(briefing.value["user"]["is_admin"], false);
}

// What the account's creation wrote is what the briefing carries: the
// home's README as the person's context and the Cortex card, read under the
// names they were made with.
TEST(BootstrapSession, CarriesTheReadmeAndCardTheAccountWasMadeWith) {
  const auto& w = admission_world();
  const auto who = member("b_fresh");
  const auto home = w.folder_of(w.registry) / "users" / "b-fresh";
  ASSERT_TRUE(std::filesystem::is_regular_file(home / "README.md"));
  const auto briefing = bootstrap(who, njson::object());
  const std::string context = briefing.value["user_context"];
  EXPECT_TRUE(context.starts_with("# b_fresh\n\nThis is the personal directory of b_fresh@example.org.\n")) << context;
  EXPECT_EQ(context, test::read_file(home / "README.md"));
  EXPECT_EQ(briefing.value["cortex"]["path"], "users/b-fresh/cortex/");
  EXPECT_EQ(briefing.value["cortex"]["card"], test::value_in(w.registry, "RETURN fn::cortex_template()[0].text;"));
}

// A bot's agent account has no home: its Cortex is that of its one live bot.
TEST(BootstrapSession, AnAgentsCortexIsItsBots) {
  const auto& w = admission_world();
  const auto agent = member("b_agent");
  // The account's home key stays; an agent has no home directory.
  test::value_in(w.registry, "UPDATE user:b_agent SET kind = 'agent';");
  test::value_in(w.registry,
                 "CREATE bot:b_one SET name = 'One', key = 'b-one', db_user = user:b_agent, created_by = "
                 "user:b_agent;");
  test::put_on_disk(w.registry, "bots/b-one/cortex/README.md", "bot card");
  auto briefing = bootstrap(agent, njson::object());
  ASSERT_TRUE(briefing.value["user"]["home_directory"].is_null()) << briefing.yaml;
  EXPECT_EQ(briefing.value["cortex"]["path"], "bots/b-one/cortex/");
  EXPECT_EQ(briefing.value["cortex"]["card"], "bot card");
  EXPECT_EQ(briefing.value["user_context"], "");

  test::value_in(w.registry,
                 "CREATE bot:b_two SET name = 'Two', key = 'b-two', db_user = user:b_agent, created_by = "
                 "user:b_agent;");
  briefing = bootstrap(agent, njson::object());
  EXPECT_TRUE(briefing.value["cortex"]["path"].is_null());
  EXPECT_EQ(briefing.value["cortex"]["card"], "");

  test::value_in(w.registry, "UPDATE bot:b_two SET archived = true;");
  EXPECT_EQ(bootstrap(agent, njson::object()).value["cortex"]["path"], "bots/b-one/cortex/");
}

}  // namespace
}  // namespace kavro::briefing
