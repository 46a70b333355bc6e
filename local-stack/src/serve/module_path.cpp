/*
 * Splits a request path into the module it addresses and the remainder, and decides whether a
 * remainder belongs to the single-page app. Both work on the text alone.
 */
#include "serve/module_path.hpp"

namespace kavro::serve {
namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "callback/" ids of bot connections: 1 to 32 characters, a lower-case
// letter first, then lower-case letters and digits.
bool is_connection_callback_id(std::string_view id) {
  if (id.empty() || id.size() > 32 || id.front() < 'a' || id.front() > 'z') return false;
  for (const char c : id) {
    if (!is_lower_alnum(c)) return false;
  }
  return true;
}

}  // namespace

ModulePath parse_module_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // Runs once more when start equals the size, which adds nothing; end + 1 then passes the size
  // and ends the loop.
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  ModulePath out;
  out.mount = "/";
  std::size_t i = 0;
  // "/modules/a/modules/b/files/x" gives chain a, b, mount "/modules/a/modules/b/" and rest
  // "files/x".
  while (i + 1 < segments.size() && segments[i] == "modules") {
    out.chain.emplace_back(segments[i + 1]);
    out.mount.append("modules/").append(segments[i + 1]).append("/");
    i += 2;
  }
  for (std::size_t j = i; j < segments.size(); ++j) {
    if (j > i) out.rest.push_back('/');
    out.rest.append(segments[j]);
  }
  return out;
}

bool is_app_route(std::string_view rest) {
  // Must come first: the bare "__web_app" has neither dot nor slash and would satisfy the last
  // rule.
  if (rest == "__web_app" || rest.starts_with("__web_app/")) return false;
  if (rest.empty() || rest == "index.html") return true;
  if (rest.starts_with("files/") || rest.starts_with("views/")) return true;
  if (rest.starts_with("settings/")) {
    const auto tail = rest.substr(9);
    if (!tail.empty() && tail.find_first_of("./") == std::string_view::npos) return true;
  }
  if (rest == "bots/connections") return true;
  constexpr std::string_view kCallback = "bots/connections/callback/";
  // An id that fails falls through to the last rule, which refuses it for its slashes.
  if (rest.starts_with(kCallback) && is_connection_callback_id(rest.substr(kCallback.size()))) return true;
  // Any other single segment without a dot is a route; "app.js" and "assets/x" are not.
  return rest.find_first_of("./") == std::string_view::npos;
}

}  // namespace kavro::serve
