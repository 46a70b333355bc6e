#pragma once
// A root registry as the local stack placed it with an earlier build, laid
// over a root placed now: its account definitions as that root's engine
// rendered them (schema_apply/golden/earlier_root_account_renderings.json,
// before the grant's token field and index, the disable event and the later
// clause fixes), and what its ledger recorded for the kernel's account files
// (golden/earlier_root_ledger.json: the hashes of that build's texts of
// them, over which it laid the registry form outside the sync).

#include <string>

namespace kavro::test {

// The statements; run as root in the root's database.
std::string earlier_root_account_statements();

}  // namespace kavro::test
