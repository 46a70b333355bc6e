#pragma once
// A disk of a test's own: a tmpfs of a few MiB in a user and mount
// namespace (as tools/surreal/test/storage/disk_full.test.mjs mounts one), so a
// test fills a real file system without root. A process of the namespace
// holds the mount for as long as the SmallDisk lives; programs started
// through `enter` see it at `inside`, this process reaches the same folder
// at `outside`. And another program filling it at full speed.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service_process.hpp"

namespace kavro::test {

struct SmallDisk {
  std::unique_ptr<ServiceProcess> holder;
  std::filesystem::path inside;
  std::filesystem::path outside;
  // The command prefix that enters the namespace (nsenter and its options).
  std::vector<std::string> enter;
};

// Mounts `mib` MiB at `folder` (made if missing); fails the test when no
// namespace can be made.
[[nodiscard]] SmallDisk small_disk(const std::filesystem::path& folder, int mib);

// `dd` writes zeros into `file` as fast as it can until the disk is full.
void fill_at_full_speed(const std::filesystem::path& file);

}  // namespace kavro::test
