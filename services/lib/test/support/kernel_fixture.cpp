#include "kernel_fixture.hpp"

#include <stdexcept>

#include "kernel/kernel_source.hpp"
#include "source_dir.hpp"

namespace kavro::test {

std::filesystem::path kernel_schema_dir() {
  return kavro::test::source_dir() / "module-template/system/database/schema";
}

std::vector<kernel::KernelSourceFile> kernel_source(const std::filesystem::path& module_root) {
  auto files = kernel::read_kernel_source(kernel_schema_dir(), module_root.string());
  if (!files) throw std::runtime_error(files.error().text());
  return std::move(*files);
}

std::vector<std::string> kernel_schema_relative_paths() {
  std::vector<std::string> out;
  for (auto& file : kernel_source("")) out.push_back(std::move(file.path));
  return out;
}

void load_kernel(const TestDatabase& where, const std::filesystem::path& module_root) {
  for (const auto& file : kernel_source(module_root)) {
    const auto answer = root_sql(where, file.text);
    try {
      expect_ok(answer);
    } catch (const std::exception& e) {
      throw std::runtime_error(file.path + ": " + e.what());
    }
  }
}

}  // namespace kavro::test
