#pragma once
// Module icons: the repository file system/module-icon, a PNG, JPEG or WebP
// image of at most 256 KiB (an empty file is no icon). Uploads are checked
// against the type they declare; reads go through the safe file layer, so
// a link in a module never serves another file.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_api/app_state.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "module/repo_target.hpp"
#include "request/request_session.hpp"

namespace kavro::app_api {

inline constexpr std::string_view kModuleIconPath = "system/module-icon";
inline constexpr std::size_t kModuleIconLimit = 262144;
// The three icon methods' request-body limit (400 KiB).
inline constexpr std::size_t kIconBodyLimit = 409600;
inline constexpr std::string_view kIconRefusal = "Choose a PNG, JPEG or WebP image, at most 256 KB.";

// "image/png", "image/jpeg" or "image/webp" by the first bytes; empty when
// none fits.
[[nodiscard]] std::string_view icon_content_type(std::string_view bytes);

// The bytes when they are 1 to 262144 long, of a known kind, and declared
// with exactly that kind's type; kIconRefusal otherwise.
[[nodiscard]] std::expected<std::string, std::string_view> check_icon_image(std::string_view content_type,
                                                                            std::string_view bytes);

struct IconFound {
  std::string content_type;
  std::string bytes;
};
struct IconAbsent {};
struct IconFailed {
  int status = 503;
};
using IconRead = std::variant<IconFound, IconAbsent, IconFailed>;

// The icon of the module `target` points at; absent for a missing, empty,
// oversized or unknown file, and for a link or anything but a regular file.
[[nodiscard]] boost::asio::awaitable<IconRead> read_module_icon(module::RepoTarget target);

// 0 when the bytes (none: a clear) were committed as the target's icon, else
// the refusal status (409, or the commit's own).
[[nodiscard]] boost::asio::awaitable<int> save_module_icon(const request::RequestSession& session,
                                                           std::string_view bytes);

// 200 with the image, its type, "private, no-store" and nosniff; otherwise
// the bare status (404 for absent).
[[nodiscard]] http::Response icon_response(IconRead read);

// Mounts the five icon routes (the three of /icon with the body limit).
void add_module_icon_routes(http::Router& router, const AppState& app);

}  // namespace kavro::app_api
