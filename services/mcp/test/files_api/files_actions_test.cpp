// /api/files capabilities, original preview, conversions, delete and move
// against the built kavro_mcp: curl and raw requests for the replies and the
// disk, chromium for the preview's headers as a browser receives them.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "conversion/path_tail.hpp"
#include "files_service_fixture.hpp"

namespace kavro::files_api {
namespace {

using namespace std::string_literals;

// The same service, under a suite of its own.
class FilesActions : public FilesService {
 protected:
  // An empty token leaves authorization to the fixture's call, which the tests below use as the
  // administrator. A given token goes out in a bearer header through a direct http_call, so one
  // helper serves both callers and a case differs in its token alone.
  test::HttpAnswer json_call(std::string method, std::string target, const njson& body, std::string token = {}) {
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
    if (!token.empty()) {
      headers.emplace_back("authorization", "Bearer " + token);
      return test::http_call(port(),
                             test::HttpCall{std::move(method), std::move(target), std::move(headers), body.dump()});
    }
    return call(std::move(method), std::move(target), std::move(headers), body.dump());
  }
  // Splits on the token as json_call does. The target is sent as written, with no percent-encoding
  // here, so the paths the tests use must already be fit for a query string.
  test::HttpAnswer get(const std::string& target, std::string token = {}) {
    if (!token.empty()) {
      return test::http_call(port(), test::HttpCall{"GET", target, {{"authorization", "Bearer " + token}}, {}});
    }
    return call("GET", target, {});
  }
  // Writes straight to the disk below module_dir(), not through the API. A test that also needs
  // the file's repo_node row calls project for it.
  void put(const std::string& path, const std::string& bytes) { test::write_file(module_dir() / path, bytes); }
  // A GET's JSON once it answered 200, and an empty object otherwise: a
  // refused or failed answer shows its body instead of ending the run on a
  // missing member.
  njson get_json(const std::string& target, std::string token = {}) {
    const auto answer = get(target, std::move(token));
    // An EXPECT rather than an ASSERT: a helper that returns a value cannot use a fatal assertion,
    // so the failure is recorded here and the caller still gets an object back.
    EXPECT_EQ(answer.status, 200) << answer.body;
    // With exceptions turned off, text that is not JSON parses to a discarded value, which
    // is_object() then turns into the empty object.
    auto parsed = njson::parse(answer.body, nullptr, false);
    return parsed.is_object() && answer.status == 200 ? parsed : njson::object();
  }
  // Gives an empty string when the request fails or the reply has no revision, so a caller that
  // depends on it checks the length first. The inventory flag is needed: the plain folder reply
  // carries no revision.
  std::string revision_of(const std::string& folder) {
    return get_json("/api/files/capabilities?path=" + folder + "&kind=folder&inventory=true")
        .value("revision", std::string());
  }
  // A repo_node row as the watcher would project the file.
  void project(const std::string& path) {
    // The row needs the path in three parts, and check_path_tail supplies them. They are pasted
    // between single quotes in the statement, so a path given here must not contain a quote.
    const auto tail = conversion::check_path_tail(path);
    sql("CREATE repo_node SET dir = '" + conversion::row_dir(tail) + "', name = '" + tail.name + "', file_type = '" +
        tail.file_type + "';");
  }
};

// Decoded once, when the program's static objects are set up. The tests use it as real PNG
// content, under its own extension and under a wrong one.
const std::string kPng = *codec::base64_decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");

// A 200 needs both an extension the preview knows and content that begins as that format does. The
// same bytes pass as p.png and are refused with 415 as p.gif. A refusal for the format has one
// fixed body, whichever half failed.
TEST_F(FilesActions, OriginalBytesAreServedOnlyWhenNameAndContentAgree) {
  struct Case {
    std::string path;
    std::string bytes;
    int status;
    std::string type;  // content-type of a 200
  };
  // The RIFF cases hold NUL bytes, so they carry the s suffix; as plain literals they would end at
  // the first NUL. For the same reason the JPEG gives its length, 4 marker bytes and 4 letters. A
  // RIFF form tag ends at byte 12 (4 for RIFF, 4 for the size, 4 for the tag), and short.wav stops
  // at 11. In v1.2/readme the dot belongs to the folder, so the file has no extension and the PDF
  // content does not help it.
  const std::vector<Case> cases{
      {"orig/p.png", kPng, 200, "image/png"},
      {"orig/p.gif", kPng, 415, ""},
      {"orig/photo.JPG", std::string("\xff\xd8\xff\xe0rest", 8), 200, "image/jpeg"},
      {"orig/a.gif", "GIF89a...", 200, "image/gif"},
      {"orig/r.pdf", "%PDF-1.7\n", 200, "application/pdf"},
      {"orig/text.pdf", "plain text", 415, ""},
      {"orig/s.wav", "RIFF\x04\0\0\0WAVEfmt "s, 200, "audio/wav"},
      {"orig/short.wav", "RIFF\x04\0\0\0WAV"s, 415, ""},
      {"orig/w.webp", "RIFF\x04\0\0\0WEBPVP8 "s, 200, "image/webp"},
      {"orig/notes", "%PDF-", 415, ""},
      {"orig/v1.2/readme", "%PDF-", 415, ""},
      {"orig/empty.png", "", 415, ""},
  };
  // Everything is written before the first request. This also creates the folder orig/v1.2, which
  // is asked for as a file further down.
  for (const auto& c : cases) put(c.path, c.bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = get("/api/files/original?path=" + c.path);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.bytes);
      EXPECT_EQ(answer.headers.at("content-type"), c.type);
      EXPECT_EQ(answer.headers.at("cache-control"), "private, no-store");
      EXPECT_EQ(answer.headers.at("x-content-type-options"), "nosniff");
    } else {
      EXPECT_EQ(answer.body,
                R"({"ok":false,"error":"original preview format is unsupported","code":"unsupported_media"})");
    }
  }
  // The folder exists, so this is a bad path with 400, distinct from the missing name after it,
  // which is not_found.
  const auto folder = get("/api/files/original?path=orig/v1.2");
  EXPECT_EQ(folder.status, 400);
  EXPECT_EQ(folder.body, R"({"ok":false,"error":"invalid original file path","code":"bad_path"})");
  EXPECT_EQ(get("/api/files/original?path=orig/missing.png").body,
            R"({"ok":false,"error":"file not found","code":"not_found"})");
  // The administrator was served this same file above, so the refusal comes from the caller's
  // rights and not from the name or the content.
  EXPECT_EQ(get("/api/files/original?path=orig/p.png", shared_->member_token).body,
            R"({"ok":false,"error":"file read not permitted","code":"forbidden"})");
  // A query member the route does not know is refused, not ignored, even when the path itself is
  // good.
  EXPECT_EQ(get("/api/files/original?path=orig/p.png&x=1").status, 400);

  // The limit is inclusive.
  sql("UPSERT files_settings:current SET document_read_bytes = 1024;");
  // The 5 bytes of the PDF mark and 1019 more make exactly 1024, which is served. The next file
  // has 1025 and is refused with the limit named in the message.
  put("orig/exact.pdf", "%PDF-" + std::string(1019, 'x'));
  put("orig/over.pdf", "%PDF-" + std::string(1020, 'x'));
  EXPECT_EQ(get("/api/files/original?path=orig/exact.pdf").status, 200);
  EXPECT_EQ(get("/api/files/original?path=orig/over.pdf").body,
            R"({"ok":false,"error":"original exceeds document read limit of 1024 bytes","code":"too_large"})");
  // Takes the override away again, so that the 1024-byte limit does not stay in the settings for
  // whatever reads them next.
  sql("DELETE files_settings:current;");
}

// The peer script gets the origin, the token and the two paths, and reports what the browser
// received for each. The header values are the same ones the raw requests check in the test
// before.
TEST_F(FilesActions, ChromiumShowsTheOriginalInAnImageAndAnEmbed) {
  put("browser/p.png", kPng);
  // A header and an end mark with no pages between them. For the document the test looks at the
  // status and headers alone, so no page has to be drawn.
  put("browser/r.pdf", "%PDF-1.4\n%%EOF\n");
  const auto report = test::run_node_peer("oauth-peer", "original-preview.mjs",
                                          {shared_->origin, shared_->token, "browser/p.png", "browser/r.pdf"});
  // The peer tells of its own failure in an error member. The checks after this one would only
  // hide that cause, so the run stops here and prints the whole report.
  ASSERT_FALSE(report.contains("error")) << report.dump();
  for (const auto& [which, type] : {std::pair{"image", "image/png"}, std::pair{"document", "application/pdf"}}) {
    SCOPED_TRACE(which);
    // The report is const, and indexing a const JSON object by a key it lacks is undefined, so the
    // member's presence has to be established before it is read.
    ASSERT_TRUE(report["answers"].contains(which)) << report.dump();
    const auto& answer = report["answers"][which];
    EXPECT_EQ(answer["status"], 200) << report.dump();
    EXPECT_EQ(answer["headers"]["content-type"], type);
    EXPECT_EQ(answer["headers"]["x-content-type-options"], "nosniff");
    EXPECT_EQ(answer["headers"]["cache-control"], "private, no-store");
  }
  EXPECT_EQ(report["image_width"], 1);
}

// A listing's rows are checked in one request: each item answers what the
// GET answers for it alone (without a folder's upload limit), for an
// administrator and for a member, in the order asked.
TEST_F(FilesActions, ABatchOfCapabilitiesAnswersWhatEachAnswersAlone) {
  // These two files also bring the folders batch and batch/sub into being, both of which are asked
  // about below.
  put("batch/a.md", "a");
  put("batch/sub/b.md", "b");
  // Files and folders are mixed and not sorted, so a reply that grouped or sorted its rows would
  // fail. The list includes the root as an empty path and a file that does not exist, which must
  // get its own row without failing the batch.
  const std::vector<std::pair<std::string, std::string>> items{{"file", "batch/a.md"}, {"folder", "batch/sub"},
                                                               {"folder", ""},         {"file", "batch/missing.md"},
                                                               {"folder", "batch"},    {"file", "batch/sub/b.md"}};
  njson body{{"items", njson::array()}};
  for (const auto& [kind, path] : items) body["items"].push_back({{"path", path}, {"kind", kind}});
  // The empty token stands for the administrator. Both callers send the same body, so a batch that
  // worked out its rights for one caller only would differ from the single answers for the other.
  for (const std::string& token : {std::string(), shared_->member_token}) {
    SCOPED_TRACE(token.empty() ? "administrator" : "member");
    const auto batch = json_call("POST", "/api/files/capabilities", body, token);
    ASSERT_EQ(batch.status, 200) << batch.body;
    EXPECT_EQ(batch.headers.at("cache-control"), "no-store");
    const auto answered = njson::parse(batch.body);
    // The loop indexes the reply by position, so its length must match first; reading past the end
    // of a const JSON array is undefined.
    ASSERT_EQ(answered["items"].size(), items.size()) << batch.body;
    for (std::size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(items[i].second);
      auto alone =
          njson::parse(get("/api/files/capabilities?path=" + items[i].second + "&kind=" + items[i].first, token).body);
      // For a file there is no such member and the erase does nothing. For a folder it removes the
      // one difference allowed between the two replies.
      alone.erase("upload_bytes");
      // Whole objects are compared, so a member added to one reply and not to the other fails
      // here. The status of the single GET is not looked at.
      EXPECT_EQ(answered["items"][i], alone);
    }
  }

  // What the GET refuses in its query, the batch refuses for the whole.
  struct Refused {
    njson body;
    int status;
    std::string text;
  };
  njson too_many{{"items", njson::array()}};
  // Counting from 0 to 500 inclusive makes 501 items. Each is valid alone, so the 422 is for their
  // number.
  for (int i = 0; i <= 500; ++i) too_many["items"].push_back({{"path", "batch/a.md"}, {"kind", "file"}});
  // A wrong kind or path inside a well-formed record is a 400 with a fixed text. A record of the
  // wrong shape, or one that is too long, is a 422, and an empty text here means its body is not
  // compared. In the second case the first item is good, and it still gets no answer.
  const Refused refused[] = {
      {{{"items", {{{"path", "batch"}, {"kind", "Folder"}}}}},
       400,
       R"({"ok":false,"error":"expected a file or folder","code":"bad_path"})"},
      {{{"items", {{{"path", "batch/a.md"}, {"kind", "file"}}, {{"path", "/batch"}, {"kind", "file"}}}}},
       400,
       R"({"ok":false,"error":"invalid repo path","code":"bad_path"})"},
      {{{"items", {{{"path", "batch/a.md"}}}}}, 422, ""},
      {{{"paths", njson::array()}}, 422, ""},
      {too_many, 422, ""},
  };
  for (const auto& r : refused) {
    // The record with 501 items would flood the trace, so it is cut to its first 120 characters.
    SCOPED_TRACE(r.body.dump().substr(0, 120));
    const auto answer = json_call("POST", "/api/files/capabilities", r.body);
    EXPECT_EQ(answer.status, r.status) << answer.body;
    if (!r.text.empty()) {
      EXPECT_EQ(answer.body, r.text);
    }
  }
}

// The revision stands for the folder's content as it was when the caller looked at it. The test
// takes one, changes the folder, sees the old revision refused, then deletes with a new one.
TEST_F(FilesActions, CapabilitiesGiveTheRevisionAFolderDeleteConfirms) {
  put("caps/a.md", "a");
  put("caps/sub/b.md", "b");
  const auto file = get("/api/files/capabilities?path=caps/a.md&kind=file");
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.headers.at("cache-control"), "no-store");
  EXPECT_EQ(
      file.body,
      R"({"ok":true,"kind":"file","path":"caps/a.md","read":true,"create":false,"rename":true,"move":true,"delete":true})");

  // Without the inventory flag a folder's reply has its rights and upload limit but no revision,
  // so it cannot be used to confirm a delete.
  const auto plain = get_json("/api/files/capabilities?path=caps&kind=folder");
  ASSERT_FALSE(plain.empty());
  EXPECT_TRUE(plain["create"]);
  EXPECT_FALSE(plain["rename"]);
  EXPECT_FALSE(plain.contains("revision"));
  EXPECT_TRUE(plain.contains("upload_bytes"));

  // The member asks for the inventory too, but may not delete the folder and gets no revision for
  // it.
  const auto member = get_json("/api/files/capabilities?path=caps&kind=folder&inventory=true", shared_->member_token);
  ASSERT_FALSE(member.empty());
  EXPECT_FALSE(member["create"]);
  EXPECT_FALSE(member["delete"]);
  EXPECT_FALSE(member.contains("revision"));

  const auto full = get_json("/api/files/capabilities?path=caps&kind=folder&inventory=true");
  ASSERT_FALSE(full.empty());
  // The count goes down into subfolders: caps/a.md and caps/sub/b.md make 2.
  EXPECT_EQ(full["file_count"], 2);
  EXPECT_FALSE(full["empty"]);
  EXPECT_TRUE(full["delete"]);
  EXPECT_FALSE(full["move"]);
  const std::string revision = full["revision"];
  // The same form that choose_delete and choose_move ask of a folder's revision, 64 characters.
  // Checked fatally because the delete requests below depend on it.
  ASSERT_EQ(revision.size(), 64U);

  for (const auto& [target, text] : std::vector<std::pair<std::string, std::string>>{
           {"/api/files/capabilities?path=caps&kind=Folder", "expected a file or folder"},
           {"/api/files/capabilities?path=/caps&kind=file", "invalid repo path"}}) {
    const auto refused = get(target);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"ok":false,"error":")" + text + R"(","code":"bad_path"})");
  }
  // A value other than a boolean is refused; reading it as false would silently leave out the
  // revision the caller asked for.
  EXPECT_EQ(get("/api/files/capabilities?path=caps&kind=folder&inventory=yes").status, 400);

  // A file added since the review makes the revision stale: nothing goes.
  put("caps/late.md", "late");
  // This sends the revision taken before late.md was written. Everything else in the request is
  // valid, so the 409 can only come from the changed content.
  const auto stale = json_call("DELETE", "/api/files/path",
                               {{"path", "caps"}, {"kind", "folder"}, {"recursive", true}, {"revision", revision}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, R"({"ok":false,"error":"folder changed since confirmation","code":"stale_confirmation"})");
  // Both the new file and an old nested one are looked at, to show that the refusal came before
  // anything was removed and not halfway through.
  EXPECT_TRUE(stdfs::exists(module_dir() / "caps/late.md"));
  EXPECT_TRUE(stdfs::exists(module_dir() / "caps/sub/b.md"));

  // Asked for again after the change, so it covers late.md as well.
  const auto fresh = revision_of("caps");
  const auto deleted = json_call("DELETE", "/api/files/path",
                                 {{"path", "caps"}, {"kind", "folder"}, {"recursive", true}, {"revision", fresh}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  const auto receipt = njson::parse(deleted.body);
  EXPECT_EQ(receipt["canonical_status"], "committed");
  EXPECT_EQ(receipt["ok"], true);
  // The two files from the start and late.md make 3. Equal counts of found and completed files go
  // with the committed status.
  EXPECT_EQ(receipt["file_count"], 3);
  EXPECT_EQ(receipt["completed_files"], 3);
  EXPECT_FALSE(receipt.contains("to_path"));
  EXPECT_FALSE(stdfs::exists(module_dir() / "caps"));
}

TEST_F(FilesActions, AFileIsDeletedOnceThenReportedAbsentWithARepairAsked) {
  put("del/once.md", "x");
  // Clears earlier requests, so that the empty result after the first delete shows that a normal
  // delete asks for no repair.
  sql("DELETE repo_reconciliation_request;");
  const njson input{{"path", "del/once.md"}, {"kind", "file"}};
  const auto first = json_call("DELETE", "/api/files/path", input);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"canonical_status":"deleted","deleted":true,"ok":true,"path":"del/once.md"})");
  // The result of the last statement is the one read, hence back(); empty means no row matched.
  EXPECT_TRUE(sql("SELECT * FROM repo_reconciliation_request;").back().empty());
  // Repeating the same request is not an error: it answers 200 with deleted false, so a client
  // that lost the first reply can send it again. Finding the file gone also leaves the membership
  // request checked below.
  const auto second = json_call("DELETE", "/api/files/path", input);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"canonical_status":"absent","deleted":false,"ok":true,"path":"del/once.md"})");
  EXPECT_FALSE(sql("SELECT * FROM repo_reconciliation_request:membership;").back().empty());

  put("del/folder/x.md", "x");
  const auto folder_as_file = json_call("DELETE", "/api/files/path", {{"path", "del/folder"}, {"kind", "file"}});
  EXPECT_EQ(folder_as_file.body, R"({"ok":false,"error":"only regular files can be deleted","code":"bad_path"})");
  // The file is already gone, and the administrator was told so with 200. The member gets 403
  // instead, so the reply does not tell it whether the file exists.
  EXPECT_EQ(json_call("DELETE", "/api/files/path", input, shared_->member_token).status, 403);
  EXPECT_EQ(json_call("DELETE", "/api/files/path", {{"path", "del/x.md"}, {"kind", "file"}, {"extra", 1}}).status, 422);
}

// Refused moves come first and must leave the source as it was, since the later steps move the
// same mv/a.md. The folder cases then use the tree that the successful file move built.
TEST_F(FilesActions, AMoveNeverLeavesTheRepositoryRulesNorReplacesAFile) {
  put("mv/a.md", "alpha");
  put("mv/b.md", "beta");
  // A file move carries no revision; choose_move refuses a file request that has one.
  const auto move = [this](const std::string& from, const std::string& to) {
    return json_call("POST", "/api/files/move", {{"kind", "file"}, {"from_path", from}, {"to_path", to}});
  };
  for (const std::string to : {".git/config", ".kavro/x.md", "modules/kid/x.md", ".env", "node_modules/x.md"}) {
    SCOPED_TRACE(to);
    const auto refused = move("mv/a.md", to);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(njson::parse(refused.body)["code"], "bad_path");
    // Looks at the disk as well as the reply: a refused destination must not have been created on
    // the way to the refusal.
    EXPECT_FALSE(stdfs::exists(module_dir() / to));
  }
  EXPECT_EQ(test::read_file(module_dir() / "mv/a.md"), "alpha");

  const auto onto = move("mv/a.md", "mv/b.md");
  EXPECT_EQ(onto.status, 409);
  EXPECT_EQ(onto.body, R"({"ok":false,"error":"destination already exists: mv/b.md","code":"conflict"})");
  EXPECT_EQ(test::read_file(module_dir() / "mv/a.md"), "alpha");
  EXPECT_EQ(test::read_file(module_dir() / "mv/b.md"), "beta");

  // Neither mv/new nor mv/new/sub exists yet, so the move makes the missing folders. The extension
  // is put in lower case and the rest of the name kept: A.MD becomes A.md, and the reply names the
  // path actually used.
  const auto deep = move("mv/a.md", "mv/new/sub/A.MD");
  ASSERT_EQ(deep.status, 200) << deep.body;
  EXPECT_EQ(deep.body, R"({"canonical_status":"moved","from_path":"mv/a.md","ok":true,"to_path":"mv/new/sub/A.md"})");
  EXPECT_EQ(test::read_file(module_dir() / "mv/new/sub/A.md"), "alpha");
  EXPECT_FALSE(stdfs::exists(module_dir() / "mv/a.md"));

  EXPECT_EQ(move("mv/b.md", "mv/b.md").body,
            R"({"ok":false,"error":"source and destination paths must differ","code":"bad_path"})");
  EXPECT_EQ(move("mv/gone.md", "mv/c.md").body, R"({"ok":false,"error":"source file not found","code":"not_found"})");
  EXPECT_EQ(move("mv/b.md", "mv/c.md").status, 200);

  // Folders: confirmed, never onto themselves or their own subfolders.
  const auto revision = revision_of("mv/new");
  // revision_of returns an empty string on failure. With that, the moves below would be refused
  // for want of a confirmation and not for their paths.
  ASSERT_EQ(revision.size(), 64U);
  const auto folder_move = [this](const std::string& from, const std::string& to, const std::string& revision) {
    return json_call("POST", "/api/files/move",
                     {{"kind", "folder"}, {"from_path", from}, {"to_path", to}, {"revision", revision}});
  };
  // A subfolder of the source, the source itself and its parent. The revision is valid throughout,
  // so the paths alone cause the refusal.
  for (const std::string to : {"mv/new/sub", "mv/new", "mv"}) {
    const auto refused = folder_move("mv/new", to, revision);
    EXPECT_EQ(refused.body, R"({"ok":false,"error":"invalid folder path","code":"bad_path"})") << to;
  }
  EXPECT_EQ(folder_move("mv/new", ".git/hooks", revision).status, 400);
  // The revision taken before the refused moves still holds, because none of them changed the
  // folder.
  const auto moved = folder_move("mv/new", "mv/old", revision);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(njson::parse(moved.body)["to_path"], "mv/old");
  EXPECT_EQ(test::read_file(module_dir() / "mv/old/sub/A.md"), "alpha");
}

// The requests are ordered so that each gets one step further: no read grant, read but not
// administrator, a bad operation, then an accepted one. After that come a second file while the
// first is pending, and a file without a row.
TEST_F(FilesActions, AnAdministratorRequestsAConversionAndSeesItsState) {
  put("conv/scan.PDF", "%PDF-1.4\n");
  put("conv/other.pdf", "%PDF-1.4\n");
  // A conversion can be accepted only for a file that has its repo_node row; the last case leaves
  // the row out to show the difference.
  project("conv/scan.PDF");
  project("conv/other.pdf");
  // Starts with no requests, which both not_requested and the first attempt being number 1 rely
  // on.
  sql("DELETE conversion_request;");

  const auto before = get("/api/files/conversion?path=conv/scan.PDF");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.headers.at("cache-control"), "no-store");
  EXPECT_EQ(njson::parse(before.body)["state"], "not_requested");

  const auto member =
      json_call("POST", "/api/files/convert", {{"path", "conv/scan.PDF"}, {"operation", "ocr"}}, shared_->member_token);
  EXPECT_EQ(member.status, 400);
  EXPECT_EQ(member.body, R"({"ok":false,"error":"file_read_denied","code":"rejected"})");
  // With the read grant in place the same request fails on the next check, admin_required, which
  // shows that reading is checked before the role.
  sql("CREATE access_grant SET user = user:bruno, path_prefix = 'conv/', access = 'file';");
  EXPECT_EQ(
      json_call("POST", "/api/files/convert", {{"path", "conv/scan.PDF"}, {"operation", "ocr"}}, shared_->member_token)
          .body,
      R"({"ok":false,"error":"admin_required","code":"rejected"})");

  struct Refusal {
    std::string operation;
    std::string error;
  };
  // Operation names are case-sensitive, so OCR is unknown. The second name gets a different error,
  // about the format: the operation is not one for a PDF.
  for (const auto& r : std::vector<Refusal>{{"OCR", "unsupported_operation"}, {"describe", "unsupported_format"}}) {
    const auto refused =
        json_call("POST", "/api/files/convert", {{"path", "conv/scan.PDF"}, {"operation", r.operation}});
    EXPECT_EQ(refused.body, R"({"ok":false,"error":")" + r.error + R"(","code":"rejected"})");
  }

  const auto requested = json_call("POST", "/api/files/convert", {{"path", "conv/scan.PDF"}, {"operation", "ocr"}});
  ASSERT_EQ(requested.status, 200) << requested.body;
  const auto reply = njson::parse(requested.body);
  EXPECT_EQ(reply["state"], "pending");
  // Still the first attempt: the requests refused above were not counted.
  EXPECT_EQ(reply["attempt"], 1);
  EXPECT_EQ(reply["operation"], "ocr");
  EXPECT_EQ(njson::parse(get("/api/files/conversion?path=conv/scan.PDF").body)["state"], "pending");

  // While scan.PDF is pending, a request for another file is answered with 200 and the state busy,
  // and names the file that holds the place. The caller must read the state and not rely on the
  // status.
  const auto busy = json_call("POST", "/api/files/convert", {{"path", "conv/other.pdf"}, {"operation", "pdf_text"}});
  ASSERT_EQ(busy.status, 200) << busy.body;
  EXPECT_EQ(njson::parse(busy.body)["state"], "busy");
  EXPECT_EQ(njson::parse(busy.body)["active_path"], "conv/scan.PDF");
  // Removes the pending request; otherwise the next one would be answered busy before showing what
  // a missing row does.
  sql("DELETE conversion_request;");

  // On the disk but without project, so no row is made for it here. The reply says the source is
  // not reconciled and a membership request is left, so that the row can be made.
  put("conv/unseen.pdf", "%PDF-1.4\n");
  sql("DELETE repo_reconciliation_request;");
  const auto unseen = json_call("POST", "/api/files/convert", {{"path", "conv/unseen.pdf"}, {"operation", "pdf_text"}});
  EXPECT_EQ(njson::parse(unseen.body)["state"], "source_not_reconciled") << unseen.body;
  EXPECT_FALSE(sql("SELECT * FROM repo_reconciliation_request:membership;").back().empty());
}

}  // namespace
}  // namespace kavro::files_api
