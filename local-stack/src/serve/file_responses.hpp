#pragma once
// The fixed answer shapes of the app server: a file of a generation's
// `dist` folder, a generated text (the configuration script), and a
// redirect into the web app's hash route. Every 200 and 302 built here
// carries "no-store"; every refusal is a bare status.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/response.hpp"
#include "serve/file_cache.hpp"

namespace kavro::serve {

inline constexpr std::string_view kJavaScriptType = "application/javascript; charset=utf-8";

struct BuiltResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order; names may repeat
  std::string body;
  // A file as the file cache keeps it: its bytes, written without a copy,
  // or the open file, sent with sendfile.
  std::shared_ptr<const std::string> shared_body;
  std::shared_ptr<const http::FileBody> file_body;

  [[nodiscard]] static BuiltResponse bare(int status) { return BuiltResponse{status, {}, {}, {}, {}}; }
};

// By the text after the last dot of the path, case-sensitively: js and mjs,
// css, html and htm; "application/octet-stream" for anything else.
[[nodiscard]] std::string_view content_type_for_path(std::string_view path);

// GET: 200 with Content-Type, Cache-Control "no-store" and the body; HEAD:
// the same without the body; any other method: a bare 405.
[[nodiscard]] BuiltResponse uncached_response(std::string_view method, std::string body, std::string_view content_type);

// The file `served` below `generation_dir`/dist (the empty path names
// index.html). 405 for methods other than GET and HEAD; a bare 404 for a
// path holding "#", "?", "\\" or "..", one beginning with "/", and for a
// file that is missing, linked, hard-linked twice, not regular or over
// 64 MiB. HEAD carries Content-Length and no body. Read through `files`.
[[nodiscard]] BuiltResponse serve_generation_file(WebAppFileCache& files, const std::filesystem::path& generation_dir,
                                                  std::string_view method, std::string_view served);

// 302 to "{base}#/{route}?{query}", or "{base}#/{route}" without a query.
[[nodiscard]] BuiltResponse hash_route_redirect(std::string_view base, std::string_view route,
                                                std::optional<std::string_view> query);

[[nodiscard]] http::Response into_server_response(BuiltResponse built);

}  // namespace kavro::serve
