// kavro_mcp: the service takes no flags; its settings come from the
// environment and the environment file.

#include "service/service_main.hpp"

int main() { return kavro::service::run_service({}); }
