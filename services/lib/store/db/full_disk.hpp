#pragma once
// The database front's refusal of a write for want of space: it answers
// "the database's disk is full: <free> free, <kept> kept free" (HTTP 507 on
// /sql, an RPC error elsewhere) while the free space of its storage is under
// its margin, and takes writes again once there is room. Every error that
// carries it, whatever wrapped it on the way, says so to the person who
// met it, and a pass that met it is tried again.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::db {

inline constexpr std::string_view kFullDiskText = "the database's disk is full";

// The front's refusal within an error's text ("the database's disk is full:
// 3.1 MiB free, 50.0 MiB kept free"), or nothing when the text holds none.
[[nodiscard]] std::optional<std::string> full_disk_refusal(std::string_view error_text);

}  // namespace kavro::db
