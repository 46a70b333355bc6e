// The app's browser policy: which inline scripts of a page it allows (by
// hash, and only those without a src), and the sources it names for the
// service the app talks to.

#include "serve/page_policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::serve {
namespace {

TEST(PagePolicy, HashesExactlyTheInlineScriptsOfThePage) {
  struct Case {
    const char* name;
    std::string html;
    std::string hashes;
  };
  const std::vector<Case> cases{
      {"none", "<p>text</p>", ""},
      {"inline", "<script>__kavroLoad({});</script>", "'sha256-RNFAT25d9xOCa0tLPd9E3dlCjWMEfMRg+njoXEOdgmc='"},
      {"with a src, then inline", "<script type=\"module\" src=\"a.js\"></script><SCRIPT>\n  var a = 1;\n</SCRIPT>",
       "'sha256-wYD6gJuOAPxlJHFvhr2Zk0r9F+gmt8nwaf1uW8o5LTY='"},
      {"data-src is no src", "<script data-src=\"x\">__kavroLoad({});</script>",
       "'sha256-RNFAT25d9xOCa0tLPd9E3dlCjWMEfMRg+njoXEOdgmc='"},
      {"two, in order", "<script>__kavroLoad({});</script><script>\n  var a = 1;\n</script>",
       "'sha256-RNFAT25d9xOCa0tLPd9E3dlCjWMEfMRg+njoXEOdgmc=' 'sha256-wYD6gJuOAPxlJHFvhr2Zk0r9F+gmt8nwaf1uW8o5LTY='"},
      {"unclosed", "<script>__kavroLoad({});", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_script_hashes(c.html), c.hashes) << c.name;
}

TEST(PagePolicy, NamesTheServiceAndKeepsFramesToTheOwnOrigin) {
  ServingConfig serving;
  serving.mcp_public_url = "http://127.0.0.1:7878/";
  serving.oauth_issuer = "http://127.0.0.1:7878";
  serving.surreal_public_url = "ws://127.0.0.1:8000";
  const auto policy = app_content_policy(serving, "<script>__kavroLoad({});</script>");
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self' 'sha256-RNFAT25d9xOCa0tLPd9E3dlCjWMEfMRg+njoXEOdgmc='; style-src "
            "'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; object-src 'self' blob:; "
            "frame-src 'self' blob:; font-src 'self' data:; worker-src 'self' blob:; connect-src 'self' "
            "http://127.0.0.1:7878 http://127.0.0.1:8000 ws://127.0.0.1:7878 ws://127.0.0.1:8000; form-action 'self' "
            "http://127.0.0.1:7878; base-uri 'self'; frame-ancestors 'self'");

  // A relayed answer of the service keeps its own policy; the rest is added.
  http::HeaderMap relayed;
  relayed.set("content-security-policy", "frame-ancestors 'none'");
  add_app_security_headers(relayed, serving, {});
  EXPECT_EQ(relayed.get("content-security-policy"), "frame-ancestors 'none'");
  EXPECT_EQ(relayed.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(relayed.get("referrer-policy"), "same-origin");
}

}  // namespace
}  // namespace kavro::serve
