// The project's own module template: its kernel schema and kernel contract
// must pass every static check the guard makes on a module.

#include <gtest/gtest.h>

#include "schema_guard/schema_guard.hpp"
#include "source_dir.hpp"

namespace kavro::schema_guard {
namespace {

const std::filesystem::path kTemplateSchema = kavro::test::source_dir() / "module-template/system/database/schema";

TEST(ProjectKernel, TemplateSchemaPassesTheGuard) {
  const auto sources = check_schema_sources(kTemplateSchema);
  EXPECT_TRUE(sources.has_value()) << sources.error().message;
  const auto areas = check_extension_and_admin_areas(kTemplateSchema);
  EXPECT_TRUE(areas.has_value()) << areas.error().message;
}

}  // namespace
}  // namespace kavro::schema_guard
