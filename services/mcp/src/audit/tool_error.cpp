/*
 * Prints a ToolError as its text; the code is left out.
 */
#include "audit/tool_error.hpp"

#include <ostream>

namespace kavro::audit {

std::ostream& operator<<(std::ostream& out, const ToolError& error) { return out << error.text; }

}  // namespace kavro::audit
