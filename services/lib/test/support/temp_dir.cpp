#include "temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "fs/temp_tree.hpp"

namespace kavro::test {

TempDir::TempDir() {
  const std::string parent = fs::temp_base_dir();
  // Lower-case names only: the database engine lower-cases the folder of a
  // file bucket, so a module root with capitals would point it elsewhere.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = parent + "/kavro-test-";
    for (int i = 0; i < 12; ++i) name.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[random() % 36]);
    if (::mkdir(name.c_str(), 0700) == 0) {
      path_ = std::filesystem::canonical(name);
      return;
    }
    if (errno != EEXIST) break;
  }
  throw std::runtime_error("cannot create a temporary directory under " + parent);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kavro::test
