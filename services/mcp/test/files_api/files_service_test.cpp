// /api/files against the built kavro_mcp over a root module of its own:
// uploads from curl (whole, chunked and slowed) and from chromium's
// FormData, the form's refusals from raw requests, the body read and the
// text edit, one edit racing an edit_file call of the official MCP SDK.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "crypto/sha256.hpp"
#include "db_front.hpp"
#include "file_helpers.hpp"
#include "files_service_fixture.hpp"
#include "kernel_fixture.hpp"
#include "node_peer.hpp"
#include "oauth_world.hpp"
#include "proc/process_runner.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::files_api {
namespace {

// Collects files at any depth whose names mark them as the service's temporaries. A missing folder
// gives an empty list, where the directory iterator would throw; the test that kills the service
// relies on this while it polls for a folder the upload has yet to make.
std::vector<std::string> leftovers(const stdfs::path& dir) {
  std::vector<std::string> out;
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".kavro-create-")) out.push_back(e.path().string());
  }
  return out;
}

// Bytes of an exact size that are the same on every call. After the 9-byte header the values step
// by 131 modulo 256; as 131 is odd, 256 steps pass through all byte values, line ends and zero
// included. A size of 10 gives the header and one zero byte, and a size under 9 cuts the header.
std::string pdf_bytes(std::size_t size) {
  std::string bytes = "%PDF-1.7\n";
  for (std::size_t i = 0; bytes.size() < size; ++i) bytes.push_back(static_cast<char>((i * 131) % 256));
  bytes.resize(size);
  return bytes;
}

// Builds a multipart body by hand so that tests can choose order, names and raw bytes. The
// boundary is fixed as B, so the request must declare boundary=B. An empty list gives only the
// closing line, --B--.
std::string form(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [header, content] : parts) {
    body += "--B\r\nContent-Disposition: form-data; " + header + "\r\n\r\n" + content + "\r\n";
  }
  return body + "--B--\r\n";
}

TEST_F(FilesService, CurlUploadsANewFileOnceAndNeverReplacesIt) {
  const auto bytes = pdf_bytes(200000);
  const auto report = scratch_file("Report.PDF", bytes);
  const auto first = curl_upload({"folder=docs", "intent=create", "file=@" + report.string()});
  ASSERT_EQ(first.status, 201) << first.body << shared_->service->output();
  // Compared as text, so the order of the members counts too. The path also shows the extension
  // put in lower case: Report.PDF is stored as Report.pdf.
  EXPECT_EQ(first.body, R"({"ok":true,"path":"docs/Report.pdf","size":200000,"created":true,"sha256":")" +
                            crypto::sha256_hex(bytes) + R"(","canonical_status":"committed"})");
  EXPECT_EQ(crypto::sha256_hex(test::read_file(module_dir() / "docs/Report.pdf")), crypto::sha256_hex(bytes));

  // The filename option makes curl send Report.PDF for a source called second.pdf. Different
  // content thus aims at the existing destination, and a replacement would show in the digest
  // checked below.
  const auto again = curl_upload({"folder=docs", "intent=create",
                                  "file=@" + scratch_file("second.pdf", "other").string() + ";filename=Report.PDF"});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"ok":false,"error":"destination already exists: docs/Report.pdf","code":"conflict"})");
  EXPECT_EQ(crypto::sha256_hex(test::read_file(module_dir() / "docs/Report.pdf")), crypto::sha256_hex(bytes));

  // Chunked and slowed: the body arrives in many small pieces.
  const auto slow = curl_upload({"folder=", "relativePath=slow/a/b.BIN", "intent=create", "file=@" + report.string()},
                                {"-H", "transfer-encoding: chunked", "--limit-rate", "400k"});
  ASSERT_EQ(slow.status, 201) << slow.body;
  // The relative path decides the destination: the source is still Report.PDF, yet the file lands
  // as b.bin under slow/a, with its extension in lower case as well.
  EXPECT_EQ(njson::parse(slow.body)["path"], "slow/a/b.bin");
  EXPECT_EQ(crypto::sha256_hex(test::read_file(module_dir() / "slow/a/b.bin")), crypto::sha256_hex(bytes));
  EXPECT_TRUE(leftovers(module_dir()).empty());
}

TEST_F(FilesService, TheUploadLimitOfTheSettingsBoundsTheStream) {
  sql("UPSERT files_settings:current SET upload_bytes = 1048576;");
  // The limit is inclusive and counts the file's bytes, not the form around them: the body of this
  // request is longer than 1048576 bytes and still passes, while a file of 1048577 bytes is
  // refused.
  const auto exact =
      curl_upload({"folder=limit", "intent=create", "file=@" + scratch_file("exact.bin", pdf_bytes(1048576)).string()});
  EXPECT_EQ(exact.status, 201) << exact.body;
  const auto over =
      curl_upload({"folder=limit", "intent=create", "file=@" + scratch_file("over.bin", pdf_bytes(1048577)).string()});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"ok":false,"error":"upload exceeded maximum size of 1048576 bytes","code":"too_large"})");
  // The excess shows only once the stream has been read that far, so both the destination and the
  // temporary file are checked to be gone.
  EXPECT_FALSE(stdfs::exists(module_dir() / "limit/over.bin"));
  EXPECT_TRUE(leftovers(module_dir()).empty());
  // Removes the row so that the next part, and later tests on the same database, do not run under
  // this limit.
  sql("DELETE files_settings:current;");

  // The folder depth of Capture, read with the upload limit, bounds where
  // the file may land: no folder is made for a refused one.
  sql("UPSERT files_settings:current SET snapshot_depth_max = 2;");
  // The depth counts folders and not the file name: deep/b/c/too.bin has three, deep/b/fits.bin
  // has two and just fits the setting.
  const auto deep = curl_upload({"folder=", "relativePath=deep/b/c/too.bin", "intent=create",
                                 "file=@" + scratch_file("too.bin", pdf_bytes(10)).string()});
  EXPECT_EQ(deep.status, 400);
  EXPECT_NE(deep.body.find("this path is 3 folders deep. Repository capture allows 2 folder levels"), std::string::npos)
      << deep.body;
  // Not even the first folder of the path may exist, which holds only if the depth is checked
  // before folders are made.
  EXPECT_FALSE(stdfs::exists(module_dir() / "deep"));
  const auto two = curl_upload({"folder=", "relativePath=deep/b/fits.bin", "intent=create",
                                "file=@" + scratch_file("fits.bin", pdf_bytes(10)).string()});
  EXPECT_EQ(two.status, 201) << two.body;
  sql("DELETE files_settings:current;");

  // No platform limit: a body past the server's default buffer passes.
  const auto large =
      curl_upload({"folder=limit", "intent=create", "file=@" + scratch_file("large.bin", pdf_bytes(3 << 20)).string()});
  // With the settings row deleted, 3 << 20 is 3145728 bytes, three times the limit set at the
  // start of this test.
  EXPECT_EQ(large.status, 201) << large.body;
}

TEST_F(FilesService, AnUploadLimitThatIsNoPositiveCountRefusesEveryUpload) {
  // Replaces the database function that hands out the settings instead of writing a row, so the
  // service receives the object exactly as given, whether it holds a string, a fraction or no
  // field. No restart is needed for the next upload to see it.
  const auto settings_getter = [&](const std::string& object) {
    sql("DEFINE FUNCTION OVERWRITE fn::files_settings_get() -> object { RETURN " + object +
        "; } PERMISSIONS WHERE $auth = NONE OR fn::session_live();");
  };
  struct Case {
    std::string object;
    int status;
  };
  // Zero, a negative number, a fraction, a string and a missing field all have to end in the same
  // refusal, and not in an upload without a limit.
  const std::vector<Case> cases = {
      {"{ upload_bytes: 0 }", 500},
      {"{ upload_bytes: -1 }", 500},
      {"{ upload_bytes: 1.5 }", 500},
      {"{ upload_bytes: '9' }", 500},
      {"{}", 500},
      {"{ upload_bytes: 10737418240 }", 201},  // taken as 5 GiB
  };
  // Numbers the files f1.txt to f6.txt, so that a case cannot meet a file of an earlier one and
  // answer 409.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    settings_getter(c.object);
    const auto answer = call("POST", "/api/files/upload", {{"content-type", "multipart/form-data; boundary=B"}},
                             form({{R"(name="folder")", "limits"},
                                   {R"(name="intent")", "create"},
                                   {R"(name="file"; filename="f)" + std::to_string(++n) + R"(.txt")", "x"}}));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 500) {
      EXPECT_EQ(answer.body, R"({"ok":false,"error":"could not establish upload limit","code":"io_error"})");
    }
  }
  // Gives later tests a getter that reads the settings again: the stored row laid over the
  // defaults, or the defaults alone when there is no row.
  settings_getter("fn::files_settings_defaults() + ((SELECT * OMIT id FROM ONLY files_settings:current) ?? {})");
  EXPECT_TRUE(leftovers(module_dir()).empty());
}

// The peer script receives the file as base64, which carries quotes and the newline through a
// command-line argument unchanged. The digest and the stored bytes then show that the browser's
// own form encoding was read correctly.
TEST_F(FilesService, ChromiumFormDataUploads) {
  const std::string bytes = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";
  const auto report =
      test::run_node_peer("oauth-peer", "form-upload.mjs",
                          {shared_->origin, shared_->token, "browser", "Logo.SVG", codec::base64_encode(bytes)});
  // A report without a status counts as 0, so a peer that failed early ends here with its report
  // printed.
  ASSERT_EQ(report.value("status", 0), 201) << report.dump();
  const auto reply = njson::parse(report["body"].get<std::string>());
  EXPECT_EQ(reply["path"], "browser/Logo.svg");
  EXPECT_EQ(reply["sha256"], crypto::sha256_hex(bytes));
  EXPECT_EQ(test::read_file(module_dir() / "browser/Logo.svg"), bytes);
}

// The accepted order is folder, an optional relativePath, intent, then file. The cases leave out,
// swap or spoil one part at a time and expect the error of the first part that does not fit.
TEST_F(FilesService, TheFormIsReadInItsOrder) {
  struct Case {
    std::string_view name;
    std::string body;
    int status;
    std::string_view error;
  };
  const std::string file = R"(name="file"; filename="f.txt")";
  // In the cut case the folder part takes 59 bytes and the intent part 62, so the first 150 bytes
  // end 29 bytes into the file part, inside its headers. The overlong folder has 5000 bytes
  // against a bound of 4096. The names that are not UTF-8 use a lone 0xff, a lone 0xfe, and 0xc3
  // without the byte that should follow it.
  const std::vector<Case> cases = {
      {"file first", form({{file, "x"}}), 400, "folder field is required"},
      {"stops after folder", form({{R"(name="folder")", "d"}}), 400, "file field is required"},
      {"something else second", form({{R"(name="folder")", "d"}, {R"(name="x")", "1"}}), 400,
       "expected relativePath or intent field"},
      {"relativePath without intent",
       form({{R"(name="folder")", "d"}, {R"(name="relativePath")", "a.txt"}, {file, "x"}}), 400,
       "intent field is required"},
      {"replace", form({{R"(name="folder")", "d"}, {R"(name="intent")", "replace"}, {file, "x"}}), 409,
       "whole-file replace intent is not supported; use POST /api/files/edit with exact old_text and new_text"},
      {"no file after intent", form({{R"(name="folder")", "d"}, {R"(name="intent")", "create"}}), 400,
       "file field is required"},
      {"an overlong folder", form({{R"(name="folder")", std::string(5000, 'd')}}), 400,
       "invalid multipart form: field `folder` is longer than 4096 bytes"},
      {"cut in the file",
       form({{R"(name="folder")", "cut"}, {R"(name="intent")", "create"}, {file, "x"}}).substr(0, 150), 400,
       "invalid multipart form: multipart body ended before its closing boundary"},
      {"a path it excludes",
       form({{R"(name="folder")", "d"}, {R"(name="intent")", "create"}, {R"(name="file"; filename=".env")", "x"}}), 400,
       "path is ignored by the repo exclusion list: d/.env"},
      // Names that are not UTF-8 cannot be stored: refused, nothing sent.
      {"a file name not UTF-8",
       form(
           {{R"(name="folder")", "d"}, {R"(name="intent")", "create"}, {"name=\"file\"; filename=\"a\xff.txt\"", "x"}}),
       400, "path segment is not valid UTF-8"},
      {"a folder not UTF-8", form({{R"(name="folder")", "d\xfe"}, {R"(name="intent")", "create"}, {file, "x"}}), 400,
       "path segment is not valid UTF-8"},
      {"a relativePath not UTF-8",
       form({{R"(name="folder")", "d"},
             {R"(name="relativePath")", "s\xc3/a.txt"},
             {R"(name="intent")", "create"},
             {file, "x"}}),
       400, "path segment is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer =
        call("POST", "/api/files/upload", {{"content-type", "multipart/form-data; boundary=B"}}, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Parsing without exceptions turns a reply that is not JSON into a discarded value, so the
    // assertion below can print the raw body.
    const auto reply = njson::parse(answer.body, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << answer.body;
    EXPECT_EQ(reply["error"], c.error);
  }
  // The cut form had already named its folder and intent, yet no folder may come of it.
  EXPECT_FALSE(stdfs::exists(module_dir() / "cut"));
  EXPECT_TRUE(leftovers(module_dir()).empty());
  // Nothing above left the service unsure of what it sent.
  EXPECT_EQ(service_output().find("completion is uncertain"), std::string::npos) << service_output();
  // An empty file, and fields after the file, which are never looked at.
  const auto empty = call("POST", "/api/files/upload", {{"content-type", "multipart/form-data; boundary=B"}},
                          form({{R"(name="folder")", "empty"},
                                {R"(name="intent")", "create"},
                                {R"(name="file"; filename="none.txt")", ""},
                                {R"(name="later")", "ignored"}}));
  ASSERT_EQ(empty.status, 201) << empty.body;
  // An empty file is a valid upload: size 0, with the digest of zero bytes.
  EXPECT_EQ(empty.body, R"({"ok":true,"path":"empty/none.txt","size":0,"created":true,"sha256":")" +
                            crypto::sha256_hex("") + R"(","canonical_status":"committed"})");
  // A content type without a boundary is refused in plain text, unlike the JSON errors above, so
  // the body is compared as it stands.
  const auto no_boundary = call("POST", "/api/files/upload", {{"content-type", "multipart/form-data"}}, "x");
  EXPECT_EQ(no_boundary.status, 400);
  EXPECT_EQ(no_boundary.body, "Invalid `boundary` for `multipart/form-data` request");
  // This request lacks both a token and a content type. The answer is 401 and not the 400 above,
  // so the account is checked before the form.
  const auto anonymous = test::http_call(port(), test::HttpCall{"POST", "/api/files/upload", {}, form({})});
  EXPECT_EQ(anonymous.status, 401);
}

TEST_F(FilesService, TheBodyReadGivesTextWithItsDigest) {
  test::write_file(module_dir() / "read/a.md", "h\xC3\xA9llo\n");
  test::write_file(module_dir() / "read/empty.md", "");
  // The length is given because the bytes contain zeros, at which a plain C string would end: 8
  // bytes of signature, 4 of length and 4 of chunk name make 16. The first byte, 0x89, cannot
  // start a UTF-8 character, which makes this the file that is not text.
  test::write_file(module_dir() / "read/pixel.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  const auto read = call("GET", "/api/files/body?path=read/a.md", {});
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.headers.at("cache-control"), "no-store");
  const auto reply = njson::parse(read.body);
  EXPECT_EQ(reply["body"], "h\xC3\xA9llo\n");
  // The size counts bytes and not characters: the accented letter takes two, so five letters and a
  // newline make 7.
  EXPECT_EQ(reply["size"], 7);
  EXPECT_EQ(reply["sha256"], crypto::sha256_hex("h\xC3\xA9llo\n"));
  EXPECT_EQ(njson::parse(call("GET", "/api/files/body?path=read/empty.md", {}).body)["sha256"], crypto::sha256_hex(""));

  struct Case {
    std::string_view target;
    int status;
    std::string_view body;
  };
  // Errors in the query string come back as plain text, errors about the file as JSON with a code.
  // A lone %FF and an unfinished %C3 are both refused as not UTF-8 while the query is read; the
  // last case shows the same answer on the original route.
  const std::vector<Case> cases = {
      {"/api/files/body?path=read/a.md&x=1", 400, "Failed to deserialize query string: unknown field `x`"},
      {"/api/files/body?path=read/a.md&path=read/a.md", 400,
       "Failed to deserialize query string: duplicate field `path`"},
      {"/api/files/body", 400, "Failed to deserialize query string: missing field `path`"},
      {"/api/files/body?path=read/pixel.png", 415,
       R"({"ok":false,"error":"file is not UTF-8 text","code":"unsupported_media"})"},
      {"/api/files/body?path=read/none.md", 404, R"({"ok":false,"error":"file not found","code":"not_found"})"},
      {"/api/files/body?path=read", 400, R"({"ok":false,"error":"only regular files can be read","code":"bad_path"})"},
      {"/api/files/body?path=read/.env", 400,
       R"({"ok":false,"error":"path is ignored by the repo exclusion list: read/.env","code":"bad_path"})"},
      {"/api/files/body?path=read%2Fa%FF.md", 400,
       "Failed to deserialize query string: field `path` is not valid UTF-8"},
      {"/api/files/original?path=read/%C3", 400, "Failed to deserialize query string: field `path` is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = call("GET", std::string(c.target), {});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

// A grant check that meets a conflict is tried again on a session that can
// still work: the read goes through once the conflict has passed. The
// conflict is the database's own THROW for a second, from a real session.
TEST_F(FilesService, ABodyReadRetriesAConflictedGrantCheck) {
  test::write_file(module_dir() / "busy/a.md", "patient");
  const auto info = test::root_sql(shared_->where, "INFO FOR DB;");
  // The database's own text of the function, kept so that it can be put back after the test has
  // replaced it.
  const auto original = info[0]["result"]["functions"]["has_grant"].get<std::string>();
  ASSERT_TRUE(original.starts_with("DEFINE FUNCTION fn::has_grant")) << original;
  // The parameter holds a fixed moment one second ahead, worked out when it is defined. Until then
  // the function throws the conflict; afterwards it grants paths under busy/ and nothing else.
  test::expect_ok(test::root_sql(
      shared_->where,
      "DEFINE PARAM OVERWRITE $grant_busy_until VALUE time::now() + 1s PERMISSIONS FULL;"
      "DEFINE FUNCTION OVERWRITE fn::has_grant($path: string, $need: string) -> bool {"
      " IF time::now() < $grant_busy_until { THROW 'Transaction conflict: Resource busy, can be retried'; };"
      " RETURN string::starts_with($path, 'busy/'); } PERMISSIONS FULL;"));
  // Sent as bruno, who has no grant of his own, so a 200 can only come from the replaced function
  // once it has stopped throwing.
  const auto read = test::http_call(
      port(), test::HttpCall{
                  "GET", "/api/files/body?path=busy/a.md", {{"authorization", "Bearer " + shared_->member_token}}, ""});
  // Restored before the assertions, since a failed ASSERT leaves the test and later tests would
  // meet the replaced function. The parameter goes last, when the function no longer refers to it.
  test::expect_ok(test::root_sql(shared_->where, "DEFINE FUNCTION OVERWRITE" +
                                                     original.substr(std::string("DEFINE FUNCTION").size()) +
                                                     ";REMOVE PARAM $grant_busy_until;"));
  ASSERT_EQ(read.status, 200) << read.body << service_output();
  EXPECT_EQ(njson::parse(read.body)["body"], "patient");
  EXPECT_EQ(service_output().find("completion is uncertain"), std::string::npos) << service_output();
}

// One file exists and the other does not, and the read answers the same for both. A 404 for the
// missing one would tell a member which paths exist.
TEST_F(FilesService, AMemberWithoutGrantsLearnsNothingOfTheFiles) {
  test::write_file(module_dir() / "closed/a.md", "secret");
  const std::vector<std::pair<std::string, std::string>> as_member = {
      {"authorization", "Bearer " + shared_->member_token}};
  const auto get = [&](const std::string& target) {
    return test::http_call(port(), test::HttpCall{"GET", target, as_member, ""});
  };
  const std::string denied = R"({"ok":false,"error":"file read not permitted","code":"forbidden"})";
  EXPECT_EQ(get("/api/files/body?path=closed/a.md").body, denied);
  EXPECT_EQ(get("/api/files/body?path=closed/none.md").body, denied);
  EXPECT_EQ(get("/api/files/body?path=closed/none.md").status, 403);

  // A copy, as the shared header list is constant and the upload further down needs a different
  // content type.
  auto headers = as_member;
  headers.emplace_back("content-type", "application/json");
  const auto edited =
      test::http_call(port(), test::HttpCall{"POST", "/api/files/edit", headers,
                                             R"({"path":"closed/a.md","old_text":"secret","new_text":"x"})"});
  EXPECT_EQ(edited.status, 403);
  EXPECT_EQ(edited.body,
            R"({"ok":false,"error":"target record has no write grant for 'closed/a.md'","code":"forbidden"})");
  auto upload_headers = as_member;
  upload_headers.emplace_back("content-type", "multipart/form-data; boundary=B");
  const auto uploaded = test::http_call(port(), test::HttpCall{"POST", "/api/files/upload", upload_headers,
                                                               form({{R"(name="folder")", "closed"},
                                                                     {R"(name="intent")", "create"},
                                                                     {R"(name="file"; filename="b.md")", "x"}})});
  EXPECT_EQ(uploaded.status, 403);
  EXPECT_EQ(uploaded.body,
            R"({"ok":false,"error":"target record has no write grant for 'closed/b.md'","code":"forbidden"})");
  // The disk is checked as well, because a 403 alone does not prove that nothing was written.
  EXPECT_EQ(test::read_file(module_dir() / "closed/a.md"), "secret");
  EXPECT_FALSE(stdfs::exists(module_dir() / "closed/b.md"));
}

// The write grant an upload needs is read with the upload's admission: it
// is the grant of that very request, from one upload to the next.
TEST_F(FilesService, AMembersUploadFollowsItsWriteGrantFromOneUploadToTheNext) {
  // The same token serves all three uploads, so a change of outcome can only come from the grant
  // or the folder and not from a new sign-in.
  auto headers = std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer " + shared_->member_token},
                                                                  {"content-type", "multipart/form-data; boundary=B"}};
  const auto upload = [&](const std::string& folder, const std::string& name) {
    return test::http_call(port(), test::HttpCall{"POST", "/api/files/upload", headers,
                                                  form({{R"(name="folder")", folder},
                                                        {R"(name="intent")", "create"},
                                                        {"name=\"file\"; filename=\"" + name + "\"", "bytes"}})});
  };
  // The prefix ends in a slash and covers what lies under granted/; the upload to other/ is
  // refused while this grant is in force.
  sql("CREATE access_grant:upload SET user = user:bruno, path_prefix = 'granted/', access = 'write';");
  const auto granted = upload("granted", "one.md");
  EXPECT_EQ(granted.status, 201) << granted.body;
  EXPECT_EQ(test::read_file(module_dir() / "granted/one.md"), "bytes");
  const auto elsewhere = upload("other", "one.md");
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(elsewhere.body,
            R"({"ok":false,"error":"target record has no write grant for 'other/one.md'","code":"forbidden"})");

  sql("DELETE access_grant:upload;");
  // A new file name, so that a refusal cannot be confused with the conflict that one.md would
  // cause.
  const auto withdrawn = upload("granted", "two.md");
  EXPECT_EQ(withdrawn.status, 403);
  EXPECT_EQ(withdrawn.body,
            R"({"ok":false,"error":"target record has no write grant for 'granted/two.md'","code":"forbidden"})");
  EXPECT_FALSE(stdfs::exists(module_dir() / "granted/two.md"));
  // The refused upload must not leave its folder behind either.
  EXPECT_FALSE(stdfs::exists(module_dir() / "other"));
}

TEST_F(FilesService, AnEditKeepsTheModeAndRacesEditFileSafely) {
  const auto script = module_dir() / "edit/run.sh";
  test::write_file(script, "#!/bin/sh\necho one\necho two\n");
  // An edit that wrote a new file with default permissions would lose the execute bits, so the
  // script starts as 0755 and the mode is read again after the edit.
  stdfs::permissions(script, static_cast<stdfs::perms>(0755));

  const auto edited = edit({{"path", "edit/run.sh"}, {"old_text", "one"}, {"new_text", "uno"}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  const std::string now = "#!/bin/sh\necho uno\necho two\n";
  // The members stand in alphabetical order here, while the upload's reply begins with ok; the
  // text comparison depends on that.
  EXPECT_EQ(edited.body, R"({"canonical_status":"committed","ok":true,"path":"edit/run.sh","sha256":")" +
                             crypto::sha256_hex(now) + R"(","size":)" + std::to_string(now.size()) + "}");
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The mask drops the file type, which st_mode holds next to the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // One passage through use_tool edit_file, the other through the files
  // API, at the same time: both land.
  auto tool = std::async(std::launch::async, [&] {
    const njson calls =
        njson::array({{{"name", "use_tool"},
                       {"arguments",
                        {{"tool", "edit_file"},
                         {"module", "root"},
                         {"args", {{"path", "edit/run.sh"}, {"old_text", "two"}, {"new_text", "dos"}}}}}}});
    return test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs",
                               {shared_->origin + "/mcp", "alice@example.org", "alice password", calls.dump()});
  });
  // The two edits replace different lines, uno here and two in the tool call. The one that writes
  // second must start from the result of the first, or it would bring back the old line; the final
  // text has to show both eins and dos.
  const auto api = edit({{"path", "edit/run.sh"}, {"old_text", "uno"}, {"new_text", "eins"}});
  // Waits for the tool call to end, so the file is read only after both edits are done.
  const auto report = tool.get();
  EXPECT_EQ(api.status, 200) << api.body;
  ASSERT_TRUE(report.contains("answers")) << report.dump();
  const auto answer = report["answers"][0][0];
  // A result without the flag counts as success.
  EXPECT_FALSE(answer.value("isError", false)) << answer.dump();
  EXPECT_EQ(test::read_file(script), "#!/bin/sh\necho eins\necho dos\n");

  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string_view reply;
  };
  // The eight signature bytes contain one P, so the edit that looks for P would find its match.
  // The 415 therefore comes from the encoding and not from the text searched for.
  test::write_file(module_dir() / "edit/pixel.png", std::string("\x89PNG\r\n\x1a\n", 8));
  // A wrong content type and an unknown member are answered in plain text before any file is
  // considered; the other cases are JSON refusals. The order of checks shows in the missing file
  // and the folder, which get their own codes and not the conflict of an absent old_text.
  const std::vector<Case> cases = {
      {"no match",
       {{"content-type", "application/json"}},
       R"({"path":"edit/run.sh","old_text":"zzz","new_text":"y"})",
       409,
       R"({"ok":false,"error":"edit_conflict: old_text must match exactly once in the current file","code":"conflict"})"},
      {"not text",
       {{"content-type", "application/json"}},
       R"({"path":"edit/pixel.png","old_text":"P","new_text":"Q"})",
       415,
       R"({"ok":false,"error":"file is not UTF-8 text","code":"unsupported_media"})"},
      {"missing",
       {{"content-type", "application/json"}},
       R"({"path":"edit/none.md","old_text":"a","new_text":"b"})",
       404,
       R"({"ok":false,"error":"file not found","code":"not_found"})"},
      {"a folder",
       {{"content-type", "application/json"}},
       R"({"path":"edit","old_text":"a","new_text":"b"})",
       400,
       R"({"ok":false,"error":"only regular files can be read","code":"bad_path"})"},
      {"excluded",
       {{"content-type", "application/json"}},
       R"({"path":"edit/.env","old_text":"a","new_text":"b"})",
       400,
       R"({"ok":false,"error":"repo path is excluded: edit/.env","code":"bad_path"})"},
      {"not JSON",
       {{"content-type", "text/plain"}},
       "{}",
       415,
       "Expected request with `Content-Type: application/json`"},
      {"extra member",
       {{"content-type", "application/json"}},
       R"({"path":"edit/run.sh","old_text":"a","new_text":"b","x":1})",
       422,
       "Failed to deserialize the JSON body into the target type: unknown field `x`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call("POST", "/api/files/edit", c.headers, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.reply);
  }
  // The edit route's own limit: 13 MiB, where an upload has none.
  const auto big = curl({"--data-binary",
                         "@" + scratch_file("big.json", R"({"path":"edit/run.sh","old_text":")" +
                                                            std::string(13631488, 'a') + R"(","new_text":""})")
                                   .string(),
                         "-H", "content-type: application/json", shared_->origin + "/api/files/edit"});
  // 13631488 is 13 times 1048576, so old_text alone fills the limit and the JSON around it goes
  // over. curl reads the body from a file, as it is far too long for an argument.
  EXPECT_EQ(big.status, 413);
  // A body past the small JSON limit of other routes is the edit's to read.
  const auto roomy = edit({{"path", "edit/run.sh"}, {"old_text", std::string(20000, 'q')}, {"new_text", ""}});
  // A 409 and not a 413: the body was read in full, and its 20000 letters were searched for in the
  // script and not found.
  EXPECT_EQ(roomy.status, 409) << roomy.body;
  // After all the refusals the script still holds the result of the two edits that ran together.
  EXPECT_EQ(test::read_file(script), "#!/bin/sh\necho eins\necho dos\n");
  EXPECT_TRUE(leftovers(module_dir()).empty());
}

// kavro_mcp killed while it writes an upload leaves the upload's temporary
// file in the folder. While the upload runs, delete_directory refuses the
// folder and names that file; once the writer has gone the next walk of the
// folder sweeps it, and the folder that looks empty is deleted.
TEST_F(FilesService, AFolderAServiceKilledMidUploadLeftAFileInIsDeletedAfterwards) {
  // At 256 KiB a second, 16 MiB take about 64 seconds, which leaves time to try the deletion and
  // kill the service while the body is still arriving.
  const auto big = scratch_file("big.bin", pdf_bytes(16 << 20));
  // Started as a process of its own, because the fixture's curl helper returns only when the
  // transfer has ended.
  test::ServiceProcess upload(
      "/usr/bin/curl",
      {"-sS", "--limit-rate", "256k", "-H", "authorization: " + bearer(), "-F", "folder=killed/inner", "-F",
       "intent=create", "-F", "file=@" + big.string(), shared_->origin + "/api/files/upload"},
      {{"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"}},
      shared_->scratch.path().string());
  const auto folder = module_dir() / "killed/inner";
  std::vector<std::string> temporaries;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    temporaries = leftovers(folder);
    // Waits for bytes in the file and not just for its name, so the service is certain to be in
    // the middle of writing.
    if (!temporaries.empty() && stdfs::file_size(temporaries[0]) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(temporaries.size(), 1u) << upload.output() << service_output();
  // The path relative to the module, as the refusal below is expected to name it.
  const auto entry = "killed/inner/" + stdfs::path(temporaries[0]).filename().string();

  // Signs in anew on every call, so it works on the restarted service too. If the peer gives no
  // answers, the failure is recorded with its report.
  const auto delete_directory = [&](const njson& args) {
    const njson calls = njson::array(
        {{{"name", "use_tool"}, {"arguments", {{"tool", "delete_directory"}, {"module", "root"}, {"args", args}}}}});
    const auto report =
        test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs",
                            {shared_->origin + "/mcp", "alice@example.org", "alice password", calls.dump()});
    EXPECT_TRUE(report.contains("answers")) << report.dump();
    return report.contains("answers") ? report["answers"][0][0] : njson::object();
  };
  const auto in_progress = delete_directory({{"path", "killed/inner"}});
  EXPECT_EQ(in_progress["isError"], true) << in_progress.dump();
  // The expected text is built as JSON and dumped, which sorts the members: detail comes before
  // error.
  EXPECT_EQ(in_progress["content"][0]["text"],
            njson({{"detail", "folder inventory is unsafe (symlink or unsupported entry): " + entry},
                   {"error", "incomplete_inventory"}})
                .dump());
  EXPECT_TRUE(stdfs::exists(temporaries[0]));

  // Read before the kill. The upload may still write between this line and the signal, so the
  // later check asks for at least this size and not for equality.
  const auto killed_at = stdfs::file_size(temporaries[0]);
  // SIGKILL cannot be caught, so the service gets no chance to remove its temporary file, and that
  // file is what the rest of the test needs.
  shared_->service->signal(SIGKILL);
  // An end by signal is reported as 128 plus its number, here 137. Waiting for it also frees the
  // port before the restart.
  EXPECT_EQ(shared_->service->wait_exit(), 128 + SIGKILL);
  (void)upload.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(stdfs::exists(temporaries[0]));
  EXPECT_GE(stdfs::file_size(temporaries[0]), killed_at);
  start_service();

  // Without a revision the call only reports on the folder; the deletion further down passes back
  // the revision found here.
  const auto preview = delete_directory({{"path", "killed/inner"}});
  // A missing flag counts as an error here, so an empty answer from the helper fails the test.
  ASSERT_EQ(preview.value("isError", true), false) << preview.dump() << service_output();
  const auto previewed = njson::parse(preview["content"][0]["text"].get<std::string>());
  // The folder counts as empty although the killed upload's file lay in it until now; the next
  // check confirms that the file is gone from the disk and not merely left out of the report.
  EXPECT_EQ(previewed["empty"], true) << previewed.dump();
  EXPECT_TRUE(leftovers(module_dir()).empty());
  const auto deleted = delete_directory({{"path", "killed/inner"}, {"revision", previewed["revision"]}});
  ASSERT_EQ(deleted.value("isError", true), false) << deleted.dump() << service_output();
  EXPECT_EQ(njson::parse(deleted["content"][0]["text"].get<std::string>())["canonical_status"], "committed")
      << deleted.dump();
  EXPECT_FALSE(stdfs::exists(folder));
}

}  // namespace
}  // namespace kavro::files_api
