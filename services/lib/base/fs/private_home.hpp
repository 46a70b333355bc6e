#pragma once
// A private, empty directory that child programs (git above all) get as
// HOME, so no user file of the account the service runs under (attributes,
// ignore rules, credentials, ssh settings) reaches them.

#include <string>

namespace kavro::fs {

// The directory's path, made under the temporary folder on first use and
// made again whenever it has gone since (a temporary-file cleaner, or a
// TMPDIR that was removed): children also run in it, and a missing working
// directory would fail every later run. Falls back to "/nonexistent" when
// no directory can be made, which still leaves HOME without anything in it.
// Safe to call from any thread.
[[nodiscard]] std::string private_empty_home();

}  // namespace kavro::fs
