// kavro_dedidiv: the daemon takes no arguments; its settings come from the
// environment and the environment file.

#include "module_events/event_registration.hpp"
#include "watcher/watcher_main.hpp"

int main() {
  kavro::module_repo::WorkSlots slots;
  slots.register_events = kavro::module_events::register_module_events;
  return kavro::watcher::run_watcher(std::move(slots));
}
