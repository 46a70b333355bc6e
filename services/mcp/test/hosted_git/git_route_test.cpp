// Which requests under /git are served, the labels events carry, and the
// replies the service builds around git's back end.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosted_git/git_replies.hpp"
#include "hosted_git/git_route.hpp"
#include "hosted_git/smart_http.hpp"
#include "json/reader.hpp"

namespace kavro::hosted_git {
namespace {

// Runs a table of requests through classify_git_route. The result is an optional, so one
// comparison covers both the refusals and the operation name and repository id of a served
// request.
TEST(GitRoute, ServesOnlyTheAdvertisementAndUploadPackOfOneRepository) {
  struct Case {
    std::string method, path, query;
    std::optional<GitRoute> want;
  };
  // The leading /git is optional and a doubled slash in front of the repository is accepted, so
  // /git/core.git, /core.git and //core.git all give "core". After the repository nothing is
  // tidied: a second slash, a trailing slash, a dot segment or a missing .git leaves the request
  // unrouted. The service parameter is compared whole, so a=b&service=git-upload-pack matches and
  // git-upload-pack2 does not.
  const std::vector<Case> cases = {
      {"GET", "/git/core.git/info/refs", "service=git-upload-pack", GitRoute{"info_refs", "core"}},
      {"GET", "/core.git/info/refs", "a=b&service=git-upload-pack", GitRoute{"info_refs", "core"}},
      {"POST", "/git/core.git/git-upload-pack", "", GitRoute{"upload_pack", "core"}},
      {"POST", "//core.git/git-upload-pack", "", GitRoute{"upload_pack", "core"}},
      {"GET", "/git/core.git/info/refs", "service=git-receive-pack", std::nullopt},
      {"GET", "/git/core.git/info/refs", "", std::nullopt},
      {"GET", "/git/core.git/info/refs", "service=git-upload-pack2", std::nullopt},
      {"HEAD", "/git/core.git/info/refs", "service=git-upload-pack", std::nullopt},
      {"POST", "/git/core.git/info/refs", "service=git-upload-pack", std::nullopt},
      {"GET", "/git/core.git/git-upload-pack", "", std::nullopt},
      {"POST", "/git/core.git/git-receive-pack", "", std::nullopt},
      {"POST", "/git/.git/git-upload-pack", "", std::nullopt},
      {"POST", "/git/core/git-upload-pack", "", std::nullopt},
      {"POST", "/git/core.git//git-upload-pack", "", std::nullopt},
      {"POST", "/git/core.git/git-upload-pack/", "", std::nullopt},
      {"GET", "/git/core.git/./info/refs", "service=git-upload-pack", std::nullopt},
      {"GET", "/git/../core.git/info/refs", "service=git-upload-pack", std::nullopt},
      {"GET", "/git/core.git/objects/info/packs", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT line, so the trace is what tells which request failed.
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    EXPECT_EQ(classify_git_route(c.method, c.path, c.query), c.want);
  }
}

// A push stays unrouted, but is told apart for its refusal.
TEST(GitRoute, APushIsToldApartFromOtherUnroutedRequests) {
  struct Case {
    std::string method, path, query;
    // The id of the repository being pushed to, or nullopt when the request is not part of a push.
    std::optional<std::string> want;
  };
  // A push arrives as a GET of info/refs with service=git-receive-pack, then a POST to
  // git-receive-pack. Both must be recognised, and swapping the methods gives nullopt. The fetch
  // rows must stay nullopt too, or a clone would be answered as a push.
  const std::vector<Case> cases = {
      {"GET", "/git/core.git/info/refs", "service=git-receive-pack", "core"},
      {"GET", "/core.git/info/refs", "a=b&service=git-receive-pack", "core"},
      {"POST", "/git/root.git/git-receive-pack", "", "root"},
      {"GET", "/git/core.git/info/refs", "service=git-upload-pack", std::nullopt},
      {"POST", "/git/core.git/git-upload-pack", "", std::nullopt},
      {"GET", "/git/core.git/git-receive-pack", "", std::nullopt},
      {"POST", "/git/core.git/info/refs", "service=git-receive-pack", std::nullopt},
      {"GET", "/git/core.git/info/refs", "service=git-receive-pack2", std::nullopt},
      {"POST", "/git/.git/git-receive-pack", "", std::nullopt},
      {"POST", "/git/../core.git/git-receive-pack", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    EXPECT_EQ(push_repository(c.method, c.path, c.query), c.want);
  }
}

// Event labels are built from text the client chooses, so they are bounded in length and stripped
// of control characters.
TEST(GitRoute, LabelsAreCleanedAndCut) {
  EXPECT_EQ(unrouted_label("/git/core.git/info/refs"), "core");
  // With nothing in front of the suffix the name is kept whole, so the label is ".git" and not an
  // empty string.
  EXPECT_EQ(unrouted_label("/git/.git"), ".git");
  // 200 characters go in and the first 128 come out.
  EXPECT_EQ(sanitize_event_text(std::string(200, 'a')), std::string(128, 'a'));
  // All three bytes are control characters. Dropping them leaves nothing, and "-" takes the place
  // of the empty text.
  EXPECT_EQ(sanitize_event_text("\x01\x02\x7f"), "-");
  // The literal is split before "c" because a hex escape takes every hex digit that follows:
  // written together, \x85c would be read as one escape.
  EXPECT_EQ(sanitize_event_text("a\tb\xc2\x85"
                                "c"),
            "abc");  // tab and U+0085 go
  // The pairs c3 a9 are the UTF-8 form of é, so letters outside ASCII must come through unchanged.
  EXPECT_EQ(sanitize_event_text("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
}

TEST(GitReplies, FixedTextsAndHeadersInOrder) {
  const auto unauthorized = git_unauthorized_response();
  EXPECT_EQ(unauthorized.status, 401);
  // An ASSERT, because the next checks index fields 0 and 1 and must not run on a shorter list.
  ASSERT_EQ(unauthorized.headers.fields().size(), 2U);
  EXPECT_EQ(unauthorized.headers.fields()[0],
            (http::HeaderMap::Field{"www-authenticate", "Basic realm=\"KAVRO Git\""}));
  EXPECT_EQ(unauthorized.headers.fields()[1], (http::HeaderMap::Field{"content-type", "text/plain; charset=utf-8"}));
  EXPECT_EQ(unauthorized.body, "unauthorized\n");
  // 4194304 is 4 × 1024 × 1024, the limit written out in bytes.
  EXPECT_EQ(request_too_large_response().body, "request too large\nThe limit is 4194304 bytes.\n");
  const auto full = slots_full_response();
  EXPECT_EQ(full.headers.fields()[0], (http::HeaderMap::Field{"retry-after", "1"}));

  using hosted_git_backend::BodyFailure;
  using hosted_git_backend::UploadRefusal;
  struct Case {
    // Takes either an UploadRefusal or a BodyFailure, so one table covers both kinds of failure.
    hosted_git_backend::UploadFailure failure;
    // The reason is kept apart from the body: it is the short word for the event, while the body
    // is what the client reads.
    std::string reason;
    int status;
    std::string body;
  };
  // The first flag of BodyFailure means over the limit, the second that the body was declared as
  // gzip. Size wins over encoding: {true, true} is 413, {false, true} is 400 and {false, false} is
  // 415. For kCheckFailed git's own text becomes the reason, while the client gets just "error".
  const std::vector<Case> cases = {
      {UploadRefusal{UploadRefusal::Kind::kWantNotAdvertised, ""}, "want", 403, "want is not advertised\n"},
      {UploadRefusal{UploadRefusal::Kind::kTooManyObjects, ""}, "objects", 503,
       "repository has too many objects\nThe limit is Root Settings → Git → Hosted clones, and it is 29 objects.\n"},
      {UploadRefusal{UploadRefusal::Kind::kCountFailed, ""}, "count", 502, "error\n"},
      {UploadRefusal{UploadRefusal::Kind::kCheckFailed, "fatal: broken"}, "fatal: broken", 502, "error\n"},
      {BodyFailure{true, true}, "request", 413, "request too large\nThe limit is 4194304 bytes.\n"},
      {BodyFailure{false, true}, "gzip", 400, "gzip\n"},
      {BodyFailure{false, false}, "encoding", 415, "encoding\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // 29 is the object bound passed in. It appears again in the kTooManyObjects text, which shows
    // that the number is filled in and not fixed.
    const auto refusal = upload_failure_response(c.failure, 29);
    EXPECT_EQ(refusal.reason, c.reason);
    EXPECT_EQ(refusal.response.status, c.status);
    EXPECT_EQ(refusal.response.body, c.body);
  }
}

TEST(GitReplies, BackendHeadBecomesAResponseWithOnlyValidHeaders) {
  // Of six fields two survive. A line feed or DEL in the value, an empty name and a space in the
  // name each drop that field alone, without failing the response. A tab inside a value is
  // allowed.
  const auto r = git_response_from_head(200, {{"Content-Type", "application/x-git-upload-pack-advertisement"},
                                              {"X-Bad", "a\nb"},
                                              {"", "empty name"},
                                              {"Bad Name", "x"},
                                              {"Cache-Control", "no-cache\tstill"},
                                              {"X-Del", "a\x7f"}});
  ASSERT_EQ(r.headers.fields().size(), 2U);
  // Names keep the spelling and order in which the back end gave them.
  EXPECT_EQ(r.headers.fields()[0].first, "Content-Type");
  EXPECT_EQ(r.headers.fields()[1].first, "Cache-Control");
  // A status outside three digits cannot be sent on, so 99 and 1000 turn into 502, while an
  // ordinary error such as 404 passes through.
  EXPECT_EQ(git_response_from_head(99, {}).status, 502);
  EXPECT_EQ(git_response_from_head(1000, {}).status, 502);
  EXPECT_EQ(git_response_from_head(404, {}).status, 404);
}

TEST(SmartHttpFacts, ProtocolHeaderAndObjectBound) {
  // The value is matched exactly, including case. Anything but the two known versions counts as no
  // protocol header at all.
  EXPECT_EQ(checked_git_protocol("version=2"), "version=2");
  EXPECT_EQ(checked_git_protocol("version=1"), "version=1");
  EXPECT_EQ(checked_git_protocol("version=3"), std::nullopt);
  EXPECT_EQ(checked_git_protocol("Version=2"), std::nullopt);
  EXPECT_EQ(checked_git_protocol(std::nullopt), std::nullopt);

  // Without settings the defaults apply, and an empty settings object further down gives the same
  // 264000.
  EXPECT_EQ(hosted_object_bound(nullptr), 264000U);
  const auto one_slot = json::read(R"({"hosted_slots":1,"hosted_objects":1000})");
  ASSERT_TRUE(one_slot);
  // Fewer slots leave a larger bound for each one. The two results fit objects × 7 / slots: 1000 ×
  // 7 / 1 = 7000 here, and 1000 × 7 / 7 = 1000 for seven slots.
  EXPECT_EQ(hosted_object_bound(&*one_slot), 7000U);
  const auto seven = json::read(R"({"hosted_slots":7,"hosted_objects":1000})");
  EXPECT_EQ(hosted_object_bound(&*seven), 1000U);
  const auto defaults = json::read(R"({})");
  EXPECT_EQ(hosted_object_bound(&*defaults), 264000U);
}

}  // namespace
}  // namespace kavro::hosted_git
