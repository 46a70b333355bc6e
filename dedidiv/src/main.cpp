// kavro_dedidiv: the daemon takes no arguments; its settings come from the
// environment and the environment file.

#include "watcher/watcher_main.hpp"

int main() { return kavro::watcher::run_watcher({}); }
