#pragma once
// The kernel-owned set: every entity the engine's own schema defines (the
// carried kernel files and the registry texts) or the built-in kernel
// contract names. No migration, reviewed REMOVE or removal of undeclared
// entities may touch one of them.

#include <string_view>

#include "schema_apply/source_files.hpp"

namespace kavro::schema_apply {

// (kind word, name as a canonical key renders it, scope) triples.
using KernelOwnedSet = DefinedSet;

// The kernel contract the programs are built with (format "kavro.kernel-schema/v1").
[[nodiscard]] std::string_view builtin_kernel_contract();

// A new set on every call, built from the built-in texts.
[[nodiscard]] KernelOwnedSet compiled_kernel_contract();

}  // namespace kavro::schema_apply
