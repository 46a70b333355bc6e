// The module app endpoints of the built kavro_mcp over real HTTP: the
// request guard, module info and rename, icons, and the per-module
// endpoint with its discovery documents and the SDK client signing in.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "module_app_world.hpp"
#include "node_peer.hpp"

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;
using test::app_call;
using test::module_app_world;
using test::value_of;

// The three signatures carry explicit lengths since the WebP one contains zero bytes, at which a
// plain literal conversion would stop.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);
const std::string kJpeg("\xff\xd8\xff\xe0", 4);
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);

// Pads the signature with the fill byte up to the wanted total size, so image(kPng, 10) is the 8
// signature bytes and two fillers. A size below the signature's length would cut the signature
// short.
std::string image(const std::string& signature, std::size_t size, char fill = 'i') {
  std::string bytes = signature;
  bytes.resize(size, fill);
  return bytes;
}

// Writes a module's icon file directly, past the upload endpoint and its checks, which lets a test
// place bytes an upload would refuse. The old entry is removed first so that a symbolic link there
// is replaced, not written through. The stream is a temporary and closes at the end of its
// statement, so the bytes are in the file before the path is returned.
std::string put_on_disk(std::string_view module, const std::string& bytes) {
  const auto path = module_app_world().folder(module) / "system" / "module-icon";
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

// With exceptions turned off, a body that is not JSON gives a discarded value instead of a parse
// exception.
njson json_of(const test::HttpAnswer& answer) { return njson::parse(answer.body, nullptr, false); }

// The tests work against the same world, so names, icons and registrations changed by one can be
// seen by the next. A test that changes something another test reads has to put it back.
class ModuleApp : public ::testing::Test {
 protected:
  // Asks for the world before the first test of the suite, so its start-up is not part of a single
  // test's body.
  static void SetUpTestSuite() { (void)module_app_world(); }
  const test::ModuleAppWorld& w = module_app_world();
};

// The cases pin the order of the checks through the status that wins when a request has more than
// one thing wrong with it.
TEST_F(ModuleApp, TheGuardTiesTheRequestToThePathModuleBeforeAnyOtherWork) {
  const auto ada = w.bearer("ada");
  struct Case {
    const char* name;
    std::string target;
    std::string bearer;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // The first case sends no token yet expects 403, not 401, which shows that the header comparison
  // runs before the session check. Header names match in any letter case, but values do not:
  // "Beta" against the path's "beta" is a mismatch. A malformed module in the path is 400, while a
  // well-formed one the registry lacks is 404.
  const std::vector<Case> cases{
      // Refused before the session is looked at: no token is needed to see it.
      {"header names another module", "/api/app/beta/info", "", {{"kavro-module", "alpha"}}, 403},
      {"header in another letter case differs", "/api/app/beta/info", ada, {{"KAVRO-MODULE", "Beta"}}, 403},
      {"upper-case path module", "/api/app/Beta/info", ada, {}, 400},
      {"dotted path module", "/api/app/be.ta/info", ada, {}, 400},
      {"65-byte path module", "/api/app/" + std::string(65, 'm') + "/info", ada, {}, 400},
      {"no signed-in session", "/api/app/beta/info", "", {}, 401},
      // A module that is not there says so, and how a module is named.
      {"a module the registry does not have",
       "/api/app/nowhere/info",
       ada,
       {},
       404,
       R"({"error":"module_binding_failed","error_description":"MCP module binding failed for this request: no )"
       R"(module is named `nowhere`: a key names one of the root module's child modules, and a module further )"
       R"(down is named by its id"})"},
      {"a disabled module", "/api/app/off/info", ada, {}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = app_call("GET", c.target, c.bearer, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Cases that leave the body out get an empty string, so those refusals must carry no text at
    // all.
    EXPECT_EQ(answer.body, c.body);
  }
  // Two headers, even both the path's (sent raw: the test client keeps one).
  test::RawConnection raw(w.port);
  // The two header lines differ in the letter case of their name but are the same header to HTTP,
  // and both values agree with the path. The refusal therefore comes from the repetition alone.
  raw.send(
      "GET /api/app/beta/info HTTP/1.1\r\nhost: 127.0.0.1\r\nkavro-module: beta\r\nKavro-Module: beta\r\n"
      "authorization: Bearer " +
      ada + "\r\n\r\n");
  const auto twice = raw.read_response();
  EXPECT_EQ(twice.status, 403);
  EXPECT_EQ(twice.body, "");
  // The header may repeat the path.
  EXPECT_EQ(app_call("GET", "/api/app/beta/info", ada, {{"kavro-module", "beta"}}).status, 200);
}

// Uses gamma because it lies three levels down, at root, a, b, c, which gives a chain long enough
// to show its order.
TEST_F(ModuleApp, InfoCarriesTheRowAndBreadcrumbsFromTheRootDown) {
  const auto ada = w.bearer("ada");
  const auto gamma = app_call("GET", "/api/app/gamma/info", ada);
  ASSERT_EQ(gamma.status, 200) << gamma.body << w.service->output();
  EXPECT_EQ(gamma.headers.at("content-type"), "application/json");
  SCOPED_TRACE(gamma.body);
  auto info = json_of(gamma);
  // A module has both an id and a key: this one is addressed as "gamma" but known to its parent as
  // "c". The parent member, in contrast, holds the parent's id, "beta", and not its key "b".
  EXPECT_EQ(info["key"], "c");
  EXPECT_EQ(info["parent"], "beta");
  EXPECT_EQ(info["incarnation"], value_of(w.registry, "RETURN <string>module:gamma.incarnation;"));
  EXPECT_TRUE(info["updated_at"].is_string()) << info;
  EXPECT_FALSE(info.contains("created_at")) << info;
  auto crumbs = info["breadcrumbs"];
  // Fatal, since the names of the first two crumbs are read by index further down.
  ASSERT_EQ(crumbs.size(), 4u) << info;
  std::vector<std::string> keys;
  for (auto& c : crumbs) {
    // Two members, key and name, and nothing more of an ancestor's row is given out.
    EXPECT_EQ(c.size(), 2u) << c;
    keys.push_back(c["key"]);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "a", "b", "c"}));
  EXPECT_EQ(crumbs[0]["name"], "Root");
  EXPECT_EQ(crumbs[1]["name"], "Alpha");

  const auto root_answer = app_call("GET", "/api/app/root/info", ada);
  ASSERT_EQ(root_answer.status, 200) << root_answer.body;
  auto root = json_of(root_answer);
  // The root has no parent but still reports the member, as null, and its breadcrumbs consist of
  // itself.
  EXPECT_TRUE(root["parent"].is_null()) << root;
  EXPECT_EQ(root["breadcrumbs"], njson::parse(R"([{"key":"root","name":"Root"}])"));

  // A member who is known in beta reads it too.
  EXPECT_EQ(app_call("GET", "/api/app/beta/info", w.bearer("max")).status, 200);
}

// A rename states the new name and the name the caller believes is current, so a caller working
// from an old name cannot overwrite a later change.
TEST_F(ModuleApp, AnAdministratorRenamesAModuleInAllThreePlaces) {
  const auto ada = w.bearer("ada");
  const auto max = w.bearer("max");
  auto rename = [&](const std::string& who, const std::string& module, const njson& body) {
    return app_call("PATCH", "/api/app/" + module + "/info", who, {{"content-type", "application/json"}}, body.dump());
  };
  struct Refusal {
    const char* name;
    std::string bearer;
    njson body;
    int status;
  };
  // The statuses show the order again: an empty name without a token is 400, so the name is
  // checked before the caller. A body with a member too many or too few is 422. The last case has
  // a valid name and caller, but "beta" is not the stored "Beta", so the expected name is compared
  // with letter case and gives 409.
  const std::vector<Refusal> refusals{
      {"blank name", ada, {{"name", " \t "}, {"expected_name", "Beta"}}, 400},
      {"257 characters", ada, {{"name", std::string(257, 'n')}, {"expected_name", "Beta"}}, 400},
      {"a line feed", ada, {{"name", "Be\nta"}, {"expected_name", "Beta"}}, 400},
      {"U+0085", ada, {{"name", "Be\xc2\x85ta"}, {"expected_name", "Beta"}}, 400},
      {"a name refused before the caller is known", "", {{"name", ""}, {"expected_name", "Beta"}}, 400},
      {"an unknown member", ada, {{"name", "B"}, {"expected_name", "Beta"}, {"x", 1}}, 422},
      {"a missing member", ada, {{"name", "B"}}, 422},
      {"a member", max, {{"name", "Beta by max"}, {"expected_name", "Beta"}}, 403},
      {"a stale expected name", ada, {{"name", "Beta two"}, {"expected_name", "beta"}}, 409},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto answer = rename(r.bearer, "beta", r.body);
    EXPECT_EQ(answer.status, r.status) << answer.body;
  }
  // None of the refused requests may have left a trace in the registry.
  EXPECT_EQ(value_of(w.registry, "RETURN module:beta.name;"), "Beta");

  // 256 characters of four bytes each are one name.
  std::string wide;
  // This makes 1024 bytes but 256 characters, exactly at the limit.
  for (int i = 0; i < 256; ++i) wide += "\xf0\x9f\x8c\xb3";
  const auto done = rename(ada, "gamma", {{"name", wide}, {"expected_name", "Gamma"}});
  ASSERT_EQ(done.status, 204) << w.service->output();
  EXPECT_EQ(done.body, "");
  // The same name is held by the registry, by the parent's database and by the module's own
  // database. Reading the three separately catches a rename that reached just some of them.
  EXPECT_EQ(value_of(w.registry, "RETURN module:gamma.name;"), wide);
  EXPECT_EQ(value_of(w.beta, "RETURN module:gamma.name;"), wide);
  EXPECT_EQ(value_of(w.gamma, "RETURN module:gamma.name;"), wide);
  // The own row keeps the registry's creation time.
  EXPECT_EQ(value_of(w.gamma, "RETURN <string>module:gamma.created_at;"),
            value_of(w.registry, "RETURN <string>module:gamma.created_at;"));
  // The registry now holds the wide name, so a caller still expecting "Gamma" is out of date.
  EXPECT_EQ(rename(ada, "gamma", {{"name", "Gamma again"}, {"expected_name", "Gamma"}}).status, 409);

  // Surrounding blanks are kept; directly below the root only the registry
  // and the module's own row hold the name.
  const auto alpha = rename(ada, "alpha", {{"name", " Alpha "}, {"expected_name", "Alpha"}});
  ASSERT_EQ(alpha.status, 204);
  EXPECT_EQ(value_of(w.registry, "RETURN module:alpha.name;"), " Alpha ");
  EXPECT_EQ(value_of(w.alpha, "RETURN module:alpha.name;"), " Alpha ");
  // The expected name must include the blanks, as they are part of the stored name. This also
  // restores the name that the breadcrumb test looks for.
  EXPECT_EQ(rename(ada, "alpha", {{"name", "Alpha"}, {"expected_name", " Alpha "}}).status, 204);

  // The root has only its registry row.
  EXPECT_EQ(rename(ada, "root", {{"name", "Root two"}, {"expected_name", "Root"}}).status, 204);
  EXPECT_EQ(value_of(w.registry, "RETURN module:root.name;"), "Root two");

  // Put back for the other tests.
  EXPECT_EQ(rename(ada, "root", {{"name", "Root"}, {"expected_name", "Root two"}}).status, 204);
  // The expected name is the wide one set above; the refused second rename did not change it.
  EXPECT_EQ(rename(ada, "gamma", {{"name", "Gamma"}, {"expected_name", wide}}).status, 204);
}

// The steps build on one another: the upload to beta is what the child and ancestor reads find
// later, and the link and text cases then replace that same file.
TEST_F(ModuleApp, IconsAreCheckedStoredAndServedOnlyFromRegularFiles) {
  const auto ada = w.bearer("ada");
  auto put = [&](const std::string& bytes, const std::string& type, const std::string& who) {
    return app_call("PUT", "/api/app/beta/icon", who, {{"content-type", type}}, bytes);
  };
  struct Upload {
    const char* name;
    std::string bytes;
    std::string type;
  };
  // Each entry breaks a single rule of the image check: size, declared type against content,
  // letter case of the type, a signature cut short, no content, or a kind that is not supported.
  const std::vector<Upload> refused{
      {"262145 bytes", image(kPng, 262145), "image/png"},
      {"a JPEG declared as PNG", image(kJpeg, 100), "image/png"},
      {"a PNG declared in upper case", image(kPng, 100), "IMAGE/PNG"},
      {"two bytes", "\xff\xd8", "image/jpeg"},
      {"an empty body", "", "image/png"},
      {"a GIF", "GIF89a" + std::string(20, 'g'), "image/gif"},
  };
  for (const auto& u : refused) {
    SCOPED_TRACE(u.name);
    // Checked before the caller: no token needed to be told.
    const auto answer = put(u.bytes, u.type, "");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "Choose a PNG, JPEG or WebP image, at most 256 KB.");
    EXPECT_EQ(answer.headers.at("content-type"), "text/plain; charset=utf-8");
  }
  // A valid image without a token gets past the image check and stops at the sign-in.
  EXPECT_EQ(put(image(kPng, 10), "image/png", "").status, 401);
  // A body of 409601 bytes, one more than 400 * 1024, is answered with 413 and not with the icon
  // message, so the request size has a limit of its own above the 262144 bytes of an icon.
  EXPECT_EQ(put(image(kPng, 409601), "image/png", ada).status, 413);
  EXPECT_EQ(put(image(kPng, 10), "image/png", w.bearer("max")).status, 403);

  const auto icon = image(kPng, 262144);
  // The declared type carries a parameter, which must not spoil the match with the PNG signature.
  // The read below expects plain "image/png", without the parameter.
  const auto stored = put(icon, "image/png; charset=binary", ada);
  ASSERT_EQ(stored.status, 204) << stored.body << w.service->output();
  const auto got = app_call("GET", "/api/app/beta/icon", ada);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, icon);
  EXPECT_EQ(got.headers.at("content-type"), "image/png");
  EXPECT_EQ(got.headers.at("cache-control"), "private, no-store");
  EXPECT_EQ(got.headers.at("x-content-type-options"), "nosniff");

  // The icons of a child and of ancestors, read from the files on disk.
  put_on_disk("root", image(kJpeg, 30));
  // Files placed this way have no declared type, so the type the reads below expect can come only
  // from the bytes.
  put_on_disk("alpha", image(kWebp, 40));
  struct Read {
    std::string target;
    int status;
    std::string type;
  };
  // Ancestors are counted from the root: for gamma, 0 is the root's JPEG, 1 is alpha's WebP and 2
  // is beta's uploaded PNG. Index 3 would be gamma itself, which is not its own ancestor, so it is
  // 404; by the same count alpha stops before 1 and the root before 0. Children are found by key
  // with letter case, so "b" is found and "B" is not.
  const std::vector<Read> reads{
      {"/api/app/alpha/children/b/icon", 200, "image/png"},   {"/api/app/alpha/children/B/icon", 404, ""},
      {"/api/app/alpha/children/nobody/icon", 404, ""},       {"/api/app/root/children/twin/icon", 404, ""},
      {"/api/app/gamma/ancestors/0/icon", 200, "image/jpeg"}, {"/api/app/gamma/ancestors/1/icon", 200, "image/webp"},
      {"/api/app/gamma/ancestors/2/icon", 200, "image/png"},  {"/api/app/gamma/ancestors/3/icon", 404, ""},
      {"/api/app/alpha/ancestors/1/icon", 404, ""},           {"/api/app/root/ancestors/0/icon", 404, ""},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.target);
    const auto answer = app_call("GET", r.target, ada);
    EXPECT_EQ(answer.status, r.status) << answer.body;
    if (r.status == 200) {
      EXPECT_EQ(answer.headers.at("content-type"), r.type);
    } else {
      EXPECT_EQ(answer.body, "");
    }
  }
  // Text that is no index at all is 400, unlike a readable index past the end, which is 404. The
  // last value is 2^64, one more than a 64-bit unsigned number can hold, so it must be refused and
  // not wrap round to 0, the root's icon.
  for (const auto* index : {"x", "-1", "18446744073709551616"}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(app_call("GET", std::string("/api/app/gamma/ancestors/") + index + "/icon", ada).status, 400);
  }
  // A member of alpha who cannot see its child rows finds no child.
  EXPECT_EQ(app_call("GET", "/api/app/alpha/children/b/icon", w.bearer("max")).status, 404);

  // A link in the module's place serves nothing, even to a real PNG.
  const auto outside = (w.root_dir.parent_path() / "outside.png").string();
  // The target is a valid PNG of 50 bytes, so a 404 cannot be blamed on its content.
  std::ofstream(outside, std::ios::binary) << image(kPng, 50);
  const auto path = w.folder("beta") / "system" / "module-icon";
  // The uploaded icon has to go first, because creating a link fails where an entry already
  // exists.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(outside, path);
  EXPECT_EQ(app_call("GET", "/api/app/beta/icon", ada).status, 404);
  // Removes the link itself and leaves its target alone.
  std::filesystem::remove(path);

  // Text is no icon; clearing leaves an empty file.
  put_on_disk("beta", "not an image");
  EXPECT_EQ(app_call("GET", "/api/app/beta/icon", ada).status, 404);
  // Stores a real icon again, so that the delete has something to clear and the 404 after it means
  // something.
  ASSERT_EQ(put(icon, "image/png", ada).status, 204);
  const auto cleared = app_call("DELETE", "/api/app/beta/icon", ada);
  EXPECT_EQ(cleared.status, 204);
  // The file stays in place with length 0, and a read treats that like no icon.
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(app_call("GET", "/api/app/beta/icon", ada).status, 404);
  EXPECT_EQ(app_call("DELETE", "/api/app/beta/icon", w.bearer("max")).status, 403);
}

TEST_F(ModuleApp, TheModuleEndpointServesDiscoveryUnderTheMountPath) {
  const auto as = app_call("GET", "/.well-known/oauth-authorization-server/modules/a/modules/b", "");
  ASSERT_EQ(as.status, 200) << as.body;
  auto metadata = json_of(as);
  // The issuer is the origin plus the mount path, and the endpoints are expected directly below
  // it.
  const std::string issuer = w.origin + "/modules/a/modules/b";
  EXPECT_EQ(metadata["issuer"], issuer);
  EXPECT_EQ(metadata["authorization_endpoint"], issuer + "/authorize");
  EXPECT_EQ(metadata["token_endpoint"], issuer + "/token");
  EXPECT_EQ(metadata["revocation_endpoint"], issuer + "/revoke");
  EXPECT_EQ(metadata["registration_endpoint"], issuer + "/register");
  EXPECT_EQ(metadata["code_challenge_methods_supported"], njson::array({"S256"}));
  // Both spellings of the address, with the well-known part before or after the mount path, must
  // give the same bytes.
  EXPECT_EQ(app_call("GET", "/modules/a/modules/b/.well-known/oauth-authorization-server", "").body, as.body);

  const auto pr = app_call("GET", "/.well-known/oauth-protected-resource/modules/a/mcp", "");
  ASSERT_EQ(pr.status, 200);
  EXPECT_EQ(app_call("GET", "/modules/a/.well-known/oauth-protected-resource/mcp", "").body, pr.body);
  auto resource = json_of(pr);
  // The resource ends in "/mcp" but its authorization server does not: that one is the issuer for
  // the mount path. When the address is asked for without "/mcp", the resource loses the suffix
  // too.
  EXPECT_EQ(resource["resource"], w.origin + "/modules/a/mcp");
  EXPECT_EQ(resource["authorization_servers"], njson::array({w.origin + "/modules/a"}));
  EXPECT_EQ(resource["scopes_supported"][0], w.origin + "/modules/a/mcp");
  EXPECT_EQ(json_of(app_call("GET", "/modules/a/.well-known/oauth-protected-resource", ""))["resource"],
            w.origin + "/modules/a");

  // Different causes share one bare 404: a malformed path, a key in the wrong letter case, a
  // disabled module, a module below a disabled one, or an unknown endpoint. A caller without a
  // token cannot tell from the answer which it was.
  for (const auto* target :
       {"/modules/a/mcp/", "/modules//mcp", "/modules/a", "/modules/off/mcp", "/modules/off/modules/below/mcp",
        "/modules/a/modules/b/modules/c/modules/off/mcp", "/modules/twin/mcp", "/modules/A/mcp", "/modules/root/mcp",
        "/modules/a/nothing", "/.well-known/oauth-authorization-server/modules/a/mcp",
        "/.well-known/oauth-authorization-server/modules/", "/elsewhere"}) {
    SCOPED_TRACE(target);
    const auto answer = app_call("GET", target, "");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "");
  }
  // What the forwarded request meets is the authorization server's answer.
  const auto get_token = app_call("GET", "/modules/a/token", "");
  // A 405 that names POST shows that the path was recognised and passed on, as an unknown path
  // would have given 404.
  EXPECT_EQ(get_token.status, 405);
  EXPECT_EQ(get_token.headers.at("allow"), "POST");
  const auto challenge =
      app_call("POST", "//modules/a/modules/b/mcp", "", {{"content-type", "application/json"}}, "{}");
  EXPECT_EQ(challenge.status, 401);
  // The doubled leading slash of the request does not show up here: the challenge is built from
  // the clean mount path. It points the client to this module's own resource document and scope,
  // not to the root's.
  EXPECT_EQ(challenge.headers.at("www-authenticate"), "Bearer resource_metadata=\"" + issuer +
                                                          "/.well-known/oauth-protected-resource/mcp\", scope=\"" +
                                                          issuer + "/mcp\"");
}

// A client registered with the method "none" has no secret to prove itself with at the token
// endpoint, so the authorize step insists on a code challenge.
TEST_F(ModuleApp, APublicClientNeedsPkceAtAModuleAuthorizeEndpoint) {
  const njson registration{{"redirect_uris", {"http://127.0.0.1:9/callback"}},
                           {"token_endpoint_auth_method", "none"},
                           {"client_name", "pkce check"}};
  const auto registered =
      app_call("POST", "/modules/a/register", "", {{"content-type", "application/json"}}, registration.dump());
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string client = json_of(registered)["client_id"];
  // The redirect address is the registered one in percent-encoded form, and the challenge is left
  // out, so that its absence is the one thing wrong with the request.
  const std::string query =
      "?response_type=code&client_id=" + client + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&state=s";
  const auto refused = app_call("GET", "/modules/a/authorize" + query, "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Sign-in requires valid S256 PKCE");
  // The module's registration is its own: the root endpoint does not know it.
  const auto at_root = app_call(
      "GET",
      "/authorize" + query + "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256",
      "");
  // This request does carry a challenge with S256, so the refusal cannot be the PKCE one from
  // above.
  EXPECT_EQ(at_root.status, 400) << at_root.body;
}

TEST_F(ModuleApp, TheSdkClientSignsInAtAChildAndListsTheTools) {
  // The Node script gets the endpoint, an address and a password as arguments and hands back a
  // JSON report of what it saw.
  const auto report = test::run_node_peer("mcp-peer", "sdk-oauth-client.mjs",
                                          {w.origin + "/modules/a/mcp", "mia@example.org", "mia password"});
  // Stops here on a failed run, since the members read below may then be absent; the service's
  // output is printed to show its side.
  ASSERT_FALSE(report.contains("failure")) << report.dump() << w.service->output();
  EXPECT_EQ(report["without_token"], "unauthorized");
  EXPECT_EQ(report["registered"], true);
  EXPECT_EQ(report["code"], true);
  // The issuer reported for the sign-in is the module's mount address, without the "/mcp" of the
  // endpoint that was called.
  EXPECT_EQ(report["iss"], w.origin + "/modules/a");
  EXPECT_EQ(report["access"], "kavro-at.");
  EXPECT_EQ(report["session"], "yes");
  EXPECT_EQ(report["tools"], njson::array({"find_tools", "query", "use_tool"}));
  EXPECT_EQ(report["refresh"], "AUTHORIZED");
}

// A person of a child whose id begins with a digit signs in at the child's
// endpoint, lists its tools and calls one there, as herself.
TEST_F(ModuleApp, APersonWhoseIdBeginsWithADigitCallsAChildsTools) {
  const std::string id(test::kDigitFirstId);
  // Remembers how much the service had already written, so that the search at the end covers this
  // test's output alone.
  const auto before = w.service->output().size();
  const njson calls = njson::array({njson{
      {"name", "query"}, {"arguments", {{"module", "alpha"}, {"sql", "RETURN [<string>$auth.id, $auth.email];"}}}}});
  const auto report =
      test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs",
                          {w.origin + "/modules/a/mcp", id + "@example.org", id + " password", calls.dump()});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << w.service->output();
  const auto& answer = report["answers"][0][0];
  // A missing flag counts as an error through the default of true, so an answer without it cannot
  // pass unnoticed.
  ASSERT_EQ(answer.value("isError", true), false) << answer.dump() << w.service->output();
  const auto text = answer["content"][0]["text"].get<std::string>();
  EXPECT_NE(text.find(id + "@example.org"), std::string::npos) << text;
  // The id must follow the colon directly; a form that wraps it in brackets or quotes would not
  // match.
  EXPECT_NE(text.find("user:" + id), std::string::npos) << text;
  EXPECT_EQ(w.service->output().find("is not a user record", before), std::string::npos)
      << w.service->output().substr(before);
}

}  // namespace
}  // namespace kavro::oauth_sse
