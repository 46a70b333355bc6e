/*
 * Collects the URL hosts and quoted API paths that a pack's source files mention. The folder walk
 * picks files by extension, reads each one and hands its text to the two extractors, which append
 * to the caller's vectors. Matching is purely textual, so comments and prose count too. Duplicates
 * are kept, and entries found before a failure stay in the vectors.
 */
#include "pack/source_scan.hpp"

#include <algorithm>

#include "pack/detail/tree_walk.hpp"
#include "pack/detail/whole_file.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace stdfs = std::filesystem;
namespace {

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

bool is_scan_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_source_extension(std::string_view name) {
  const auto extension = detail::file_extension(name);
  if (extension.empty() || !text::is_valid_utf8(extension)) return false;
  const auto lower = text::ascii_lower(extension);
  for (const auto known : {"surql", "tsx", "jsx", "mjs", "md", "ts", "js"}) {
    if (lower == known) return true;
  }
  return false;
}

// Leaves out "$", braces and spaces, so a template such as "/acme/${id}" is not taken for a fixed
// path.
bool is_api_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

// The search from index 1 demands a second slash: "/a/b" passes at the minimum of 4 bytes, "/acme"
// fails.
bool is_api_path_literal(std::string_view path) {
  if (path.size() < 4 || path.size() > 199 || path.find('/', 1) == std::string_view::npos) return false;
  const auto rest = path.substr(1);
  if (!std::all_of(rest.begin(), rest.end(), is_api_path_char)) return false;
  return !detail::has_escaping_segment(rest);
}

// A host given as a quoted concatenation after a scheme literal:
// "https://" + "api.example.com".
std::optional<std::string_view> concatenated_host(std::string_view text, std::size_t quote_at) {
  std::size_t i = quote_at + 1;
  while (i < text.size() && is_scan_space(text[i])) ++i;
  // A comma is accepted as well as a plus, which covers pieces listed as separate arguments or
  // array items.
  if (i >= text.size() || (text[i] != '+' && text[i] != ',')) return std::nullopt;
  ++i;
  while (i < text.size() && is_scan_space(text[i])) ++i;
  if (i >= text.size() || !is_quote(text[i])) return std::nullopt;
  const char q = text[i];
  const auto close = text.find(q, i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const auto candidate = text.substr(i + 1, close - i - 1);
  if (candidate.empty() || candidate.find_first_of("$ ") != std::string_view::npos) return std::nullopt;
  return candidate;
}

}  // namespace

void extract_url_hosts(std::string_view text, std::vector<std::string>& hosts) {
  // Used only for finding the scheme. ASCII lowercasing keeps byte offsets, so hosts are cut from
  // the original text and keep their case.
  const auto lower = text::ascii_lower(text);
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const auto https = lower.find("https://", pos);
    const auto http = lower.find("http://", pos);
    if (https == std::string::npos && http == std::string::npos) return;
    // Takes whichever scheme comes first, so no URL is jumped over; the start then skips 8 or 7
    // bytes of scheme.
    const bool secure = https != std::string::npos && (http == std::string::npos || https <= http);
    const auto start = (secure ? https : http) + (secure ? 8 : 7);
    pos = start;
    if (start < text.size() && is_quote(text[start])) {
      if (auto host = concatenated_host(text, start); host && host->size() < 200) hosts.emplace_back(*host);
      continue;
    }
    auto end = text.find_first_of("/?#'\"`\t\n ),", start);
    if (end == std::string_view::npos) end = text.size();
    auto candidate = text.substr(start, end - start);
    if (const auto at = candidate.rfind('@'); at != std::string_view::npos) candidate.remove_prefix(at + 1);
    while (!candidate.empty() && (candidate.back() == '.' || candidate.back() == ',' || candidate.back() == ';')) {
      candidate.remove_suffix(1);
    }
    // A "$" marks a host filled in at run time, which has no fixed name to record.
    if (!candidate.empty() && candidate.size() <= 199 && candidate.find('$') == std::string_view::npos) {
      hosts.emplace_back(candidate);
    }
  }
}

void collect_api_path_literals(std::string_view text, std::vector<std::string>& apis) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // The third character test leaves out "//host/x", which is a URL without a scheme and not a
    // path.
    if (is_quote(c) && i + 2 < text.size() && text[i + 1] == '/' && text[i + 2] != '/') {
      const auto close = text.find(c, i + 2);
      // With no closing quote left the scan of this text ends, keeping the paths already found.
      if (close == std::string_view::npos) return;
      const auto literal = text.substr(i + 1, close - i - 1);
      // "/acme/items?limit=5" is recorded as "/acme/items".
      const auto path = literal.substr(0, literal.find_first_of("?#"));
      if (is_api_path_literal(path)) apis.emplace_back(path);
      i = close + 1;
      continue;
    }
    ++i;
  }
}

// Returns an error text only when walking a folder fails; a missing folder or an unreadable file
// is passed over.
std::optional<std::string> scan_pack_sources(const stdfs::path& folder, std::vector<std::string>& hosts,
                                             std::vector<std::string>& apis, bool collect_apis) {
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) return std::nullopt;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return detail::io_text(ec);
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    const auto status = stdfs::symlink_status(it->path(), ec);
    if (ec) return detail::io_text(ec);
    // Skipping links keeps the recursion from looping or leaving the folder through one.
    if (stdfs::is_symlink(status)) continue;
    if (stdfs::is_directory(status)) {
      if (auto failed = scan_pack_sources(it->path(), hosts, apis, collect_apis)) return failed;
      continue;
    }
    if (!is_source_extension(it->path().filename().string())) continue;
    auto text = detail::read_whole_file(it->path());
    // A source that is not UTF-8 text contributes nothing.
    if (!text || !text::is_valid_utf8(*text)) continue;
    extract_url_hosts(*text, hosts);
    if (collect_apis) collect_api_path_literals(*text, apis);
  }
  // Tells a failed increment from the normal end of the folder.
  if (ec) return detail::io_text(ec);
  return std::nullopt;
}

}  // namespace kavro::pack
