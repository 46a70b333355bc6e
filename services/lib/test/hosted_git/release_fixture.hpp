#pragma once
// A small release checkout (a git repository holding repo/modules/core and
// repo/modules/root) and the same tree unpacked without .git, for the export
// and publication tests.

#include <filesystem>
#include <string>

#include "hosted_fixture.hpp"

namespace kavro::hosted_git::testing {

struct ReleaseFixture {
  std::filesystem::path checkout;
  std::filesystem::path image;
  std::string commit;
};

inline ReleaseFixture make_release(const std::filesystem::path& base) {
  ReleaseFixture r{base / "checkout", base / "image", {}};
  const auto core = r.checkout / "repo" / "modules" / "core";
  write_file(core / "README.md", "# core\n");
  write_file(core / "bin" / "run.sh", "#!/bin/sh\n", 0744);
  write_file(core / "conf" / "settings.json", "{}\n", 0640);
  write_file(core / "system" / "web-app" / "index.html", "<p>\n");
  write_file(r.checkout / "repo" / "modules" / "root" / "root.txt", "root\n");
  write_file(r.checkout / "top.txt", "outside the modules\n");
  git(r.checkout, {"init", "-q", "-b", "main"});
  git(r.checkout, {"add", "-A"});
  git(r.checkout, {"commit", "-q", "-m", "release"});
  r.commit = git(r.checkout, {"rev-parse", "HEAD"});
  std::filesystem::create_directories(r.image);
  std::filesystem::copy(r.checkout / "repo", r.image / "repo", std::filesystem::copy_options::recursive);
  return r;
}

}  // namespace kavro::hosted_git::testing
