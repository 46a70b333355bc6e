#pragma once
// Texts this program carries, taken in from the checkout when it is built:
// the kernel contract of the kernel schema it was built for, and the node
// script that reads a module's source manifest out of an engine checkout.

#include <string_view>

namespace kavro::place {

// module-template/system/database/kernel-contract.json, byte for byte.
extern const std::string_view kInstalledKernelContract;

// materialize-source-manifest.mjs.
extern const std::string_view kSourceMaterializerScript;

}  // namespace kavro::place
