#pragma once
// Which request under /git the service serves: the reference advertisement
// (GET info/refs?service=git-upload-pack) and the upload-pack exchange (POST
// git-upload-pack) of one repository. Everything else, pushes and the dumb
// protocol included, is unrouted; a push is told apart, so that its refusal
// can say the repository is read-only.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::hosted_git {

struct GitRoute {
  std::string op;       // "info_refs" or "upload_pack"
  std::string repo_id;  // the first segment without ".git", undecoded

  friend bool operator==(const GitRoute&, const GitRoute&) = default;
};

// On the raw path (with or without the "/git" prefix) and query; nothing for
// an unrouted request. Empty, "." and ".." segments are never routed.
[[nodiscard]] std::optional<GitRoute> classify_git_route(std::string_view method, std::string_view path,
                                                         std::string_view query);

// The repository a push asks for (GET info/refs?service=git-receive-pack or
// POST git-receive-pack, by the same segment rules), undecoded; nothing for
// any other request.
[[nodiscard]] std::optional<std::string> push_repository(std::string_view method, std::string_view path,
                                                         std::string_view query);

// The repository label of an unrouted path: its first segment, without a
// trailing ".git" when longer than four bytes, cleaned like an event text.
[[nodiscard]] std::string unrouted_label(std::string_view path);

// Only code points of 32 and above outside 127..159, at most 128 of them;
// "-" when nothing is left.
[[nodiscard]] std::string sanitize_event_text(std::string_view text);

}  // namespace kavro::hosted_git
