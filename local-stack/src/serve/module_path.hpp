#pragma once
// A request path of the app server read as a module path: which module of
// the tree it addresses (pairs of "modules/<name>" from the front) and which
// path inside that module's web app it asks for. Pure.

#include <string>
#include <string_view>
#include <vector>

namespace kavro::serve {

struct ModulePath {
  std::vector<std::string> chain;  // module names below the root; empty for the root
  std::string mount;               // "/" or "/modules/a/modules/b/"
  std::string rest;                // without a leading "/"; may be empty
};

// Empty segments vanish; a "modules" segment with nothing after it stays in
// the rest.
[[nodiscard]] ModulePath parse_module_path(std::string_view path);

// Whether the single-page app answers `rest` with its index.html.
[[nodiscard]] bool is_app_route(std::string_view rest);

}  // namespace kavro::serve
