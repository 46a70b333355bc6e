#pragma once
// The in-process routes of the document tools: each reads its arguments
// record and boxes its body into the audited handler under its own name.

#include "audit/in_process_route.hpp"

namespace kavro::documents {

void insert_document_routes(audit::InProcessTools& tools);

}  // namespace kavro::documents
