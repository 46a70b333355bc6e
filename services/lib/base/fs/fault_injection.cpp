/*
 * Keeps one process-wide hook in a function-local static, built on first use; without a hook,
 * steps run normally.
 */
#include "fs/fault_injection.hpp"

namespace kavro::fs {
namespace {

FaultHook& hook() {
  static FaultHook h;
  return h;
}

}  // namespace

void set_fault_hook(FaultHook h) { hook() = std::move(h); }

int detail::injected_fault(Op op, std::string_view name) {
  const auto& h = hook();
  return h ? h(op, name) : 0;
}

}  // namespace kavro::fs
