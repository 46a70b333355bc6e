#pragma once
// A root registry as the local stack placed it with an earlier build, laid
// over a root placed now: its account definitions as that root's engine
// rendered them (schema_apply/golden/earlier_root_account_renderings.json,
// before the grant's token field and index, the disable event and the later
// clause fixes), and the ledger that build left for the kernel's account
// files: the files' own hashes, since it laid the registry form over them
// outside the sync.

#include <filesystem>
#include <string>

namespace kavro::test {

// The statements, for a root whose schema project (the folder that holds
// database/) is `project`; run as root in the root's database.
std::string earlier_root_account_statements(const std::filesystem::path& project);

}  // namespace kavro::test
