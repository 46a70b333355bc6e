// POST /api/app/{module}/children placing real children: a second kavro_mcp
// over the module app tree, given the release source and the Web App
// toolchain (bubblewrap over the offline store), so the standard app is
// placed and built; the icon sent with it lands in the new module.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_world.hpp"
#include "codec/base64.hpp"
#include "file_helpers.hpp"
#include "module_app_world.hpp"
#include "standard_app_source.hpp"
#include "temp_dir.hpp"

namespace kavro::oauth_sse {
namespace {

namespace stdfs = std::filesystem;
using njson = nlohmann::json;
using test::module_app_world;
using test::value_of;

// The folder is declared first and so destroyed last, after the process whose builds and temporary
// files lie in it.
struct PlacingService {
  test::TempDir dir;
  test::ChildSourceWorld source;
  int port = 0;
  std::unique_ptr<test::ServiceProcess> service;
};

// Started once; a failed start fails every test that asks for it.
const PlacingService& placing_service() {
  // A static local is initialised once, even with several threads calling. If the lambda throws,
  // it stays uninitialised and the next caller tries the whole start again.
  static const auto placing = [] {
    const auto& w = module_app_world();
    auto p = std::make_unique<PlacingService>();
    p->source = test::make_child_source(p->dir.path());
    test::write_file(p->source.served_source_file, "{}\n");
    // The tree belongs to the shared module app world, so a declaration already there is kept. The
    // kernel contract below is overwritten regardless, since it must match this release source.
    if (!stdfs::exists(w.root_dir / "system/declaration.json"))
      test::write_file(w.root_dir / "system/declaration.json", "{}\n");
    test::write_file(w.root_dir / "system/database/kernel-contract.json", p->source.kernel_contract);
    p->port = test::free_port();
    // Uses the world's root folder and registry but a port of its own. Accounts, modules and audit
    // rows are therefore shared with whatever else uses that world.
    auto env = test::service_env(w.root_dir, p->port, w.registry);
    env["KAVRO_PUBLIC_ORIGIN"] = w.origin;  // the world's tokens name it
    env["MCP_OAUTH_CLIENT_ID"] = test::kAuthClient;
    env["MCP_OAUTH_CLIENT_SECRET"] = test::kAuthSecret;
    env["KAVRO_CORE_SPA_SOURCE"] = p->source.served_source_file.string();
    env["KAVRO_CHILD_GENERATIONS"] = (p->dir.path() / "child-generations").string();
    env["DERUVUDIRA_BINARY"] = DERUVUDIRA_PROGRAM;
    env["KAVRO_BWRAP_MIN_VERSION"] = test::installed_bwrap_version();
    env["KAVRO_WEB_APP_TOOLCHAIN"] = test::provide_standard_app(p->source, p->dir.path() / "toolchain").string();
    env["KAVRO_WEB_APP_BUILDS"] = (p->dir.path() / "builds").string();
    env["KAVRO_SOURCE_REPOSITORY"] = p->source.source_repository.string();
    // Created before the start because programs that honour TMPDIR expect the folder to exist.
    stdfs::create_directories(p->dir.path() / "tmp");
    env["TMPDIR"] = (p->dir.path() / "tmp").string();
    p->service =
        std::make_unique<test::ServiceProcess>(KAVRO_MCP_PROGRAM, std::vector<std::string>{}, env, w.root_dir.string());
    if (!p->service->wait_for("KAVRO MCP OAuth SSE server started")) {
      throw std::runtime_error("kavro_mcp did not start: " + p->service->output());
    }
    return p;
  }();
  return *placing;
}

// The first call also starts the service. The answer is returned unjudged, so the same helper
// serves the refused requests.
test::HttpAnswer create_child(const std::string& parent, const std::string& bearer, const njson& body) {
  const auto& p = placing_service();
  test::HttpCall call{"POST",
                      "/api/app/" + parent + "/children",
                      {{"content-type", "application/json"}, {"authorization", "Bearer " + bearer}},
                      body.dump()};
  return test::http_call(p.port, call);
}

// Sorted by time, so back() is the latest attempt. Refused creations appear too, with the outcome
// error.
njson creation_rows() {
  return value_of(
      module_app_world().registry,
      "SELECT outcome, error, inputs, outputs, at FROM mcp_audit WHERE tool = 'create_module' ORDER BY at;");
}

TEST(AppChildCreation, TheStandardAppIsPlacedWithItsIcon) {
  test::require_real_toolchain();
  const auto& w = module_app_world();
  const auto ada = w.bearer("ada");
  // The registry is shared and may already hold creation rows, so the checks below count from here
  // instead of from zero.
  const auto before = creation_rows().size();
  // The explicit length takes exactly the eight bytes of the PNG signature. The 300 letters after
  // it are filler, 308 bytes in all: the icon is accepted without being a complete image.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p');

  // The base64 text is wrapped in a space and a newline on purpose. The stored file must still
  // equal the original bytes, so the whitespace has to be dropped before decoding.
  const auto created = create_child(
      "root", ada,
      {{"child", "Guestbook"}, {"icon", " " + codec::base64_encode(png) + "\n"}, {"icon_type", "image/png"}});
  ASSERT_EQ(created.status, 201) << created.body << "\n" << placing_service().service->output();
  const auto reply = njson::parse(created.body);
  EXPECT_EQ(reply["key"], "guestbook");
  EXPECT_EQ(reply["name"], "Guestbook");
  EXPECT_EQ(reply["module"], "root");
  EXPECT_EQ(reply["icon_saved"], true) << created.body;
  EXPECT_FALSE(reply.contains("icon_error"));
  // This is the module's id, not its key "guestbook". It names the record, the build address and
  // the namespace of the module's own database; the key names its folder.
  const auto child = reply["child"].get<std::string>();
  EXPECT_EQ(value_of(w.registry, "RETURN module:`" + child + "`.enabled;"), true);

  // The icon is the new module's own file, a regular one.
  std::optional<stdfs::path> icon;
  for (const auto& e : stdfs::recursive_directory_iterator(w.root_dir)) {
    // Matches guestbook/<any folder>/module-icon, whatever lies above it in the tree.
    if (e.path().filename() == "module-icon" && e.path().parent_path().parent_path().filename() == "guestbook") {
      icon = e.path();
    }
  }
  ASSERT_TRUE(icon) << "no module-icon in the child's folder";
  // symlink_status does not follow links, so a link to a regular file fails here.
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(*icon)));
  EXPECT_EQ(test::read_file(*icon), png);

  const auto rows = creation_rows();
  ASSERT_EQ(rows.size(), before + 1) << rows.dump();
  EXPECT_EQ(rows.back()["outcome"], "ok");
  EXPECT_EQ(rows.back()["inputs"]["_kavro_origin"], "web_app");
  EXPECT_EQ(rows.back()["inputs"]["child"], "Guestbook");

  // The new module's app rebuilds its Web App; a second build asked for
  // while one runs is refused, not queued.
  test::HttpAnswer first;
  test::HttpAnswer second;
  {
    // Each thread writes to its own answer through a reference, and both are joined before either
    // is read. std::ref is needed because std::thread copies its arguments.
    const auto build = [&](test::HttpAnswer& into) {
      test::HttpCall call{"POST",
                          "/api/app/" + child + "/build-web-app",
                          {{"content-type", "application/json"}, {"authorization", "Bearer " + ada}},
                          "{}"};
      into = test::http_call(placing_service().port, call);
    };
    std::thread one(build, std::ref(first));
    std::thread two(build, std::ref(second));
    one.join();
    two.join();
  }
  // Either request may win, so the successful one is moved into first. If the builds did not
  // overlap, both answer 200 and the busy check is skipped.
  if (first.status != 200) std::swap(first, second);
  ASSERT_EQ(first.status, 200) << first.body << "\n" << second.body;
  const auto built = njson::parse(first.body);
  EXPECT_EQ(built["module"], child);
  EXPECT_TRUE(built.contains("generation")) << first.body;
  if (second.status != 200) {
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(second.body,
              "build_web_app: busy: a build for this module is already running; no second build was started");
  }
  // Recorded in the module it built, with the web app as origin.
  const auto build_rows = value_of(test::TestDatabase{child, w.registry.db},
                                   "SELECT outcome, outputs, inputs FROM mcp_audit WHERE tool = 'build_web_app' AND "
                                   "outcome = 'ok';");
  // One row or two, depending on whether the second build was refused.
  ASSERT_GE(build_rows.size(), 1u) << build_rows.dump();
  EXPECT_TRUE(build_rows[0]["outputs"].contains("status"));
  EXPECT_EQ(build_rows[0]["outputs"]["module"], child);
  EXPECT_TRUE(build_rows[0]["outputs"].contains("generation"));
  EXPECT_EQ(build_rows[0]["inputs"]["_kavro_origin"], "web_app");

  // The operation's own refusal reaches the app without its code prefix.
  const auto both = create_child(
      "root", ada, {{"child", "Second book"}, {"official", "notes"}, {"repository", "https://example.org/x.git"}});
  // The conflict is answered as plain text with 409, and the attempt is still recorded, which
  // brings the count to two above the start.
  EXPECT_EQ(both.status, 409);
  EXPECT_EQ(both.body, "pass official or repository, not both. Official uses this module's catalog.");
  const auto after = creation_rows();
  ASSERT_EQ(after.size(), before + 2);
  EXPECT_EQ(after.back()["outcome"], "error");
  EXPECT_EQ(after.back()["inputs"]["official"], "notes");

  // The same name again: the operation refuses the taken key.
  const auto again = create_child("root", ada, {{"child", "Guestbook"}});
  EXPECT_EQ(again.status, 409);
  // The search is case-sensitive and the request said "Guestbook", so a match means the refusal
  // names the derived key. It needs the child created at the top of this test.
  EXPECT_NE(again.body.find("guestbook"), std::string::npos) << again.body;
}

}  // namespace
}  // namespace kavro::oauth_sse
