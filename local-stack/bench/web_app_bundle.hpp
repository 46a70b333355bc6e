#pragma once
// The JavaScript bundle the app server benches serve: 160 KiB of words
// shaped like the web app's minified build, the same bytes every run.

#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace kavro::bench {

inline constexpr std::size_t kAssetBytes = 160 * 1024;

inline std::string web_app_bundle() {
  std::mt19937 random(7);
  std::string js;
  js.reserve(kAssetBytes);
  static constexpr std::string_view kWords[] = {"const ", "function ", "return ", "=>",      "(e,t)",  "{", "}",
                                                ";",      "this.",     "null",    "n.value", "await ", "\n"};
  while (js.size() < kAssetBytes) js += kWords[random() % std::size(kWords)];
  return js;
}

}  // namespace kavro::bench
