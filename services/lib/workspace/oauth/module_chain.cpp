/*
 * Walks the "modules/<id>" pairs at the start of an address's path, and cuts the origin out of an
 * address. Both walks share one splitter and one pair reader, and differ in whether empty segments
 * count.
 */
#include "oauth/module_chain.hpp"

#include "module/module_address.hpp"

namespace kavro::oauth {
namespace {

// "/modules/a/" gives "modules", "a" and an empty piece, which drop_empty leaves out. The pieces
// are views into `path`, whose text must outlive them.
std::vector<std::string_view> path_segments(std::string_view path, bool drop_empty) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    const auto piece = path.substr(0, slash);
    if (!(drop_empty && piece.empty())) out.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> walk_pairs(const std::vector<std::string_view>& segments) {
  std::vector<std::string> out;
  // Stops without an error at the first segment that is not "modules", or at a last "modules" with
  // no id after it.
  for (std::size_t i = 0; i + 1 < segments.size() && segments[i] == "modules"; i += 2) {
    auto id = module::parse_module_address(segments[i + 1]);
    // The id must equal the segment as written, so a spelling the parser would alter is refused.
    if (!id || id->text() != segments[i + 1]) {
      return std::unexpected(
          id ? module::ModuleSubstrateError(module::substrate::InvalidAddress{"module", std::string(segments[i + 1])})
                   .text()
             : id.error().text());
    }
    out.push_back(id->text());
  }
  return out;
}

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::expected<std::vector<std::string>, std::string> module_chain_from_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(std::string(kInvalidUrlText));
  return walk_pairs(path_segments(parsed->path, false));
}

std::expected<std::vector<std::string>, std::string> redirect_module_keys(const std::optional<url::Url>& parsed) {
  if (!parsed) return std::unexpected(std::string(kInvalidUrlText));
  return walk_pairs(path_segments(parsed->path, true));
}

std::optional<std::string> parse_http_origin(std::string_view text) {
  if (!url::parse(text)) return std::nullopt;
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto scheme = text.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (!scheme_char(scheme[i], i == 0)) return std::nullopt;
  }
  auto rest = text.substr(colon + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  std::string out(scheme);
  out += "://";
  out += authority;
  return out;
}

}  // namespace kavro::oauth
