#pragma once
// Repository files for kernel tests: a file on disk under the module root
// (the backend of the `repo` bucket) together with its projected repo_node
// row, the way the watcher would have left them.

#include <string>
#include <string_view>

#include "kernel_test_fixture.hpp"

namespace kavro::test {

// A SurrealQL string literal for a value the test chose.
std::string sql_quote(std::string_view text);

// Writes `text` to <module root>/<dir><name>[.<file_type>] and creates the
// repo_node row as root (body, length, hash). Returns the record id.
std::string put_note(KernelTest& t, std::string_view dir, std::string_view name, std::string_view text,
                     std::string_view file_type = "md");

// Writes a file on disk only (no row).
void put_file(KernelTest& t, std::string_view path, std::string_view text);

// The file's text on disk; "" when it does not exist.
std::string file_text(KernelTest& t, std::string_view path);
bool file_exists(KernelTest& t, std::string_view path);

}  // namespace kavro::test
