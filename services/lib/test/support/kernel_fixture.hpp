#pragma once
// Loads the kernel schema of the module template into a test database, the
// way the schema-sync tool applies it: every file in ascending path order,
// with ${MODULE_ROOT} replaced by the module's root folder.

#include <filesystem>
#include <string>
#include <vector>

#include "db_front.hpp"
#include "kernel/kernel_source.hpp"

namespace kavro::test {

// <checkout>/module-template/system/database/schema
std::filesystem::path kernel_schema_dir();
// Another checkout whose kernel loads (a benchmark's older stack); set it
// before any test thread starts.
void use_kernel_checkout(std::filesystem::path checkout);

// The kernel files of the template in the order they apply, with
// `module_root` filled in. Throws when the folder cannot be read.
std::vector<kernel::KernelSourceFile> kernel_source(const std::filesystem::path& module_root);

// Paths of the .surql files below kernel_schema_dir(), relative to it, in
// ascending byte order.
std::vector<std::string> kernel_schema_relative_paths();

// Applies the kernel to `where` as root. Throws, naming the file and the
// statement, when any statement fails.
void load_kernel(const TestDatabase& where, const std::filesystem::path& module_root);

// The template's module declaration and built-in tool declarations copied
// into `module_root`/system, as a fresh module publishes them (read from disk
// by an administrator while no watcher has projected them).
void copy_template_declarations(const std::filesystem::path& module_root);

// The template's tool declarations as the watcher projects them (repo_node
// rows under system/tools/ with their body copies), so the catalogue sees
// them for members too; no watcher runs in the tests that use this.
void project_template_declarations(const TestDatabase& where);

}  // namespace kavro::test
