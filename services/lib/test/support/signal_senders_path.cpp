/*
 * Gives the preloaded library's path as fixed at compile time, without checking that the file
 * exists.
 */
#include "signal_senders.hpp"

namespace kavro::test {

std::filesystem::path signal_senders_library() { return KAVRO_SIGNAL_SENDERS_LIBRARY; }

}  // namespace kavro::test
