#pragma once
// Repository files for kernel tests: a file in the `repo` bucket together
// with its projected repo_node row, the way the watcher would have left them.
// Files are written and read through the bucket as root, so the tests see
// them exactly as the database does.

#include <string>
#include <string_view>

#include "db_front.hpp"
#include "kernel_test_fixture.hpp"

namespace kavro::test {

// Writes `text` to <dir><name>[.<file_type>] in the bucket and creates the
// repo_node row as root (length, hash), its body on the repo_node_body row.
// Returns the record id.
std::string put_note(KernelTest& t, std::string_view dir, std::string_view name, std::string_view text,
                     std::string_view file_type = "md");

// The repo_node_body row of a repo_node id, as a SurrealQL expression.
std::string body_row(std::string_view id);

// Writes a file to the bucket only (no row).
void put_file(KernelTest& t, std::string_view path, std::string_view text);

// The file's text in the bucket; "" when it does not exist.
std::string file_text(KernelTest& t, std::string_view path);
bool file_exists(KernelTest& t, std::string_view path);

}  // namespace kavro::test
