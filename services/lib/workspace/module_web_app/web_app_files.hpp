#pragma once
// A Web App source or build output held in memory: relative path to bytes,
// ordered by the bytes of the paths (std::string compares as memcmp does).

#include <map>
#include <string>

namespace kavro::module_web_app {

using WebAppFiles = std::map<std::string, std::string>;

}  // namespace kavro::module_web_app
