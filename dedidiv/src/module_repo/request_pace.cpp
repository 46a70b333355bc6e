/*
 * Adapts the batch count to measured request times; the floors of 1 keep it from reaching zero.
 */
#include "module_repo/request_pace.hpp"

#include <algorithm>

namespace kavro::module_repo {

RequestPace::RequestPace(std::chrono::steady_clock::duration target, std::size_t most)
    : target_(target), most_(std::max<std::size_t>(1, most)) {}

void RequestPace::took(std::chrono::steady_clock::duration elapsed) {
  // With a 10 s target, 12 s turns 4 batches into 2, 4 s into at most 8, and 7 s keeps 4.
  if (elapsed > target_) {
    batches_ = std::max<std::size_t>(1, batches_ / 2);
  } else if (elapsed * 2 < target_) {
    batches_ = std::min(most_, batches_ * 2);
  }
}

}  // namespace kavro::module_repo
