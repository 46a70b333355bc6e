#pragma once
// A small prepared release of one module under parent "root", built from the
// golden manifest; `page` varies the served file and so the release id.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "deployment/manifest_reader.hpp"
#include "deployment/release_descriptor.hpp"
#include "fixtures.hpp"

namespace kavro::deployment::testing {

inline PreparedRelease make_release(std::string_view page, std::string identity = "root",
                                    std::vector<PayloadFile> extra = {}) {
  auto v = parse_module_manifest(fixture("manifest_v5.json"));
  EXPECT_TRUE(v.has_value());
  v->manifest.identity = std::move(identity);
  v->manifest.parent = "root";
  std::vector<PayloadFile> outputs{{"dist/assets/app.js", "console.log(1);\n"}, {"dist/index.html", std::string(page)}};
  for (auto& e : extra) outputs.push_back(std::move(e));
  std::sort(outputs.begin(), outputs.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  auto r = prepare_release(ProvedSpecification{*v, {}, {}}, std::move(outputs), kChildReleaseEnvelope);
  EXPECT_TRUE(r.has_value());
  return *r;
}

}  // namespace kavro::deployment::testing
