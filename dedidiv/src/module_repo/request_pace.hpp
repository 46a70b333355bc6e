#pragma once
// How much of a pass one request carries. A batch's cost in time is its
// count times what each of its files and changes costs the database, which
// the machine's speed and the module's links decide, so a fixed count can
// outlast the client's limit on a slow machine. The pass therefore sends
// its planned batches a few at a time: one at first, twice as many after a
// request that took under half its target, half as many after one that
// took longer than it, never more than a ceiling. A slow machine sends
// more, smaller requests; none grows with the module.

#include <chrono>
#include <cstddef>

namespace kavro::module_repo {

// A request aims at this share of the database client's limit.
inline constexpr int kRequestTargetShare = 20;

class RequestPace {
 public:
  // `target`: the time one request aims at; `most`: the planned batches
  // one request carries at most.
  RequestPace(std::chrono::steady_clock::duration target, std::size_t most);

  // The planned batches the next request carries.
  [[nodiscard]] std::size_t next() const { return batches_; }
  // The last request took `elapsed`.
  void took(std::chrono::steady_clock::duration elapsed);

 private:
  std::chrono::steady_clock::duration target_;
  std::size_t most_;
  std::size_t batches_ = 1;
};

}  // namespace kavro::module_repo
