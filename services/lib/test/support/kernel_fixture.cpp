#include "kernel_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include "source_dir.hpp"

namespace kavro::test {

std::filesystem::path kernel_schema_dir() {
  return kavro::test::source_dir() / "module-template/system/database/schema";
}

std::vector<std::string> kernel_schema_relative_paths() {
  std::vector<std::string> out;
  const auto root = kernel_schema_dir();
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().extension() == ".surql") {
      out.push_back(std::filesystem::relative(entry.path(), root).generic_string());
    }
  }
  std::ranges::sort(out);
  return out;
}

void load_kernel(const TestDatabase& where, const std::filesystem::path& module_root) {
  const std::string placeholder = "${MODULE_ROOT}";
  for (const auto& rel : kernel_schema_relative_paths()) {
    std::ifstream in(kernel_schema_dir() / rel);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    for (auto pos = text.find(placeholder); pos != std::string::npos; pos = text.find(placeholder, pos)) {
      text.replace(pos, placeholder.size(), module_root.string());
      pos += module_root.string().size();
    }
    const auto answer = root_sql(where, text);
    try {
      expect_ok(answer);
    } catch (const std::exception& e) {
      throw std::runtime_error(rel + ": " + e.what());
    }
  }
}

}  // namespace kavro::test
