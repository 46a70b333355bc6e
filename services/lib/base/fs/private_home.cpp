#include "fs/private_home.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "fs/temp_tree.hpp"

namespace kavro::fs {
namespace {

// Removed again at exit; nothing is ever written into it, so rmdir is enough.
class PrivateHome {
 public:
  PrivateHome() = default;
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;
  ~PrivateHome() {
    if (made_) ::rmdir(path_.c_str());
  }

  std::string path() {
    const std::lock_guard lock(mutex_);
    struct stat st {};
    if (made_ && ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path_;
    std::string templ = temp_base_dir() + "/kavro-git-home-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      made_ = false;
      path_ = "/nonexistent";
      return path_;
    }
    // Readable by all so children work under any account the process switches to.
    ::chmod(templ.c_str(), 0755);
    path_ = std::move(templ);
    made_ = true;
    return path_;
  }

 private:
  std::mutex mutex_;
  std::string path_ = "/nonexistent";
  bool made_ = false;
};

}  // namespace

std::string private_empty_home() {
  static PrivateHome home;
  return home.path();
}

}  // namespace kavro::fs
