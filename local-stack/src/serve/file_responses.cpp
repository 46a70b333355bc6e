/*
 * Turns a method and a path, or a ready text, into a BuiltResponse, which into_server_response
 * finally converts for the HTTP server. For a generation file the path is first checked as text,
 * then as a location below dist, and only then opened through the cache. A body travels either as
 * an owned string or as a pointer shared with the cache.
 */
#include "serve/file_responses.hpp"

#include <fmt/format.h>

#include "module_refresh/web_app_files.hpp"

namespace kavro::serve {
namespace {

constexpr std::string_view kNoStore = "no-store";

bool is_head_or_get(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The resolved file lies below `dist`, compared component by component.
bool stays_below_dist(const std::filesystem::path& dist, const std::filesystem::path& file) {
  // Purely textual: symbolic links are not resolved here.
  const auto normal = file.lexically_normal();
  auto d = dist.begin();
  auto f = normal.begin();
  for (; d != dist.end(); ++d, ++f) {
    // Whole components are compared, so "/g/distx/a" does not pass for "/g/dist" as it would with
    // a string prefix.
    if (f == normal.end() || *d != *f) return false;
  }
  // At least one component must be left over after those of dist.
  return f != normal.end();
}

}  // namespace

std::string_view content_type_for_path(std::string_view path) {
  // The last dot may lie in a folder name: "v1.2/readme" yields "2/readme", which matches no known
  // type.
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto ext = path.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return kJavaScriptType;
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  return "application/octet-stream";
}

BuiltResponse uncached_response(std::string_view method, std::string body, std::string_view content_type) {
  if (!is_head_or_get(method)) return BuiltResponse::bare(405);
  BuiltResponse out{
      200, {{"content-type", std::string(content_type)}, {"cache-control", std::string(kNoStore)}}, {}, {}, {}};
  if (method == "GET") out.body = std::move(body);
  return out;
}

BuiltResponse serve_generation_file(WebAppFileCache& files, const std::filesystem::path& generation_dir,
                                    std::string_view method, std::string_view served) {
  if (!is_head_or_get(method)) return BuiltResponse::bare(405);
  if (served.find_first_of("#?\\") != std::string_view::npos) return BuiltResponse::bare(404);
  // Refuses ".." anywhere, even inside a name such as "a..b.js". A leading slash must go before
  // the join below, because joining an absolute path would replace dist altogether.
  if (served.find("..") != std::string_view::npos || served.starts_with('/')) return BuiltResponse::bare(404);

  const auto dist = generation_dir / "dist";
  const auto file = served.empty() ? dist / "index.html" : dist / served;
  if (!stays_below_dist(dist.lexically_normal(), file)) return BuiltResponse::bare(404);
  auto opened = files.open(file, module_refresh::kWebAppFileLimit);
  if (!opened) return BuiltResponse::bare(404);

  // The empty path has no extension, so the type is taken from the file it stands for.
  const auto type = content_type_for_path(served.empty() ? std::string_view("index.html") : served);
  if (method == "GET") {
    // Built with an empty body; the cached bytes or the open file are attached by pointer, so no
    // file content is copied.
    auto out = uncached_response(method, {}, type);
    out.shared_body = std::move(opened->bytes);
    out.file_body = std::move(opened->file);
    return out;
  }
  // HEAD opens the file too, so it gets the same refusals as GET. With no body attached, the
  // length is stated from the opened file's size.
  return BuiltResponse{200,
                       {{"content-type", std::string(type)},
                        {"cache-control", std::string(kNoStore)},
                        {"content-length", std::to_string(opened->size())}},
                       {},
                       {},
                       {}};
}

BuiltResponse hash_route_redirect(std::string_view base, std::string_view route,
                                  std::optional<std::string_view> query) {
  // The query goes behind the hash, inside the fragment: base "/modules/a/", route "files/x" and
  // query "v=1" give "/modules/a/#/files/x?v=1". An empty query adds no "?".
  auto location =
      query && !query->empty() ? fmt::format("{}#/{}?{}", base, route, *query) : fmt::format("{}#/{}", base, route);
  return BuiltResponse{302, {{"location", std::move(location)}, {"cache-control", std::string(kNoStore)}}, {}, {}, {}};
}

http::Response into_server_response(BuiltResponse built) {
  http::Response out;
  out.status = built.status;
  for (const auto& [name, value] : built.headers) out.headers.add(name, value);
  out.body = std::move(built.body);
  out.shared_body = std::move(built.shared_body);
  out.file_body = std::move(built.file_body);
  return out;
}

}  // namespace kavro::serve
