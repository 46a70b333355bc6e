#pragma once
// The file tools on the in-process road: per tool a parse operation (the
// tool's reader; a failure reads "<called name>: invalid arguments: …") and a
// boxing operation that runs the body inside the audited handler, with the
// argument record written field by field as the row's inputs.

#include "audit/in_process_route.hpp"

namespace kavro::file_tools {

// create_file, list_directory, edit_file, links, move_file, delete_file and
// delete_directory.
void insert_file_tool_routes(audit::InProcessTools& tools);

}  // namespace kavro::file_tools
