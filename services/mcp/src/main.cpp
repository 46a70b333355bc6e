// kavro_mcp: the service takes no flags; its settings come from the
// environment and the environment file.

#include "proc/broken_pipes.hpp"
#include "service/service_main.hpp"

int main() {
  kavro::proc::ignore_broken_pipes();
  return kavro::service::run_service({});
}
