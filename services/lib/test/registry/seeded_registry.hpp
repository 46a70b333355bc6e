#pragma once
// One registry seeded through the kernel schema, shared by the tests of a
// program (loading the kernel is the slow part), and the lifetimes it ends
// with. The tree:
//
//   root ─┬─ alpha-1 ─┬─ a2 (key docs)
//         │           └─ b2 (key notes)
//         ├─ 9lives (key nine)
//         ├─ off (disabled) ── under-off
//         ├─ redo (deleted and created again)
//         └─ old-parent (deleted and created again) ── kid (names the old lifetime)
//
// Grants, in id order: g1 a2→alpha-1 issued by a2; g2 a2→alpha-1 by alpha-1,
// disabled; g3 b2→alpha-1 by alpha-1; g4 a2→9lives by root; g5 a2→b2 by
// alpha-1; g6 a2→b2 by root; g7 b2→redo by root (names redo's old lifetime);
// g8 a2→redo by 9lives (made after redo came back).

#include <map>
#include <string>

#include "db/db_client.hpp"
#include "db_front.hpp"

namespace kavro::test {

struct SeededRegistry {
  TestDatabase where;
  db::DbClient client;
  std::string old_parent_incarnation;  // old-parent's first lifetime
  std::string old_redo_incarnation;    // redo's first lifetime
};

// Seeded on first use.
const SeededRegistry& seeded_registry();

}  // namespace kavro::test
