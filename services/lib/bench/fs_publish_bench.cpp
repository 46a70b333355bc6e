// Atomic small-file publications per second through the repository file
// layer (exclusive temporary file beside the target, fchmod 0600, write,
// fsync, renameat2, directory fsync) against a raw open/write/fsync/rename
// loop in the same run and directory kind, on the machine's disk and on
// tmpfs. The gap is the price of the safety steps, mostly the directory fsync.
//
//   build/services/lib/bench/fs_publish_bench

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "fs/atomic_file_write.hpp"
#include "repo/adjacent_temp_file.hpp"
#include "repo/repo_access.hpp"
#include "scratch_dir.hpp"

namespace {

using kavro::test::FsKind;

// A small file: a typical note or settings file.
const std::string kBody(512, 'x');

std::optional<kavro::test::ScratchDir> scratch_for(benchmark::State& state) {
  auto kind = state.range(0) == 0 ? FsKind::kDisk : FsKind::kTmpfs;
  state.SetLabel(kavro::test::fs_kind_name(kind));
  auto base = kavro::test::scratch_base(kind);
  if (!base) {
    state.SkipWithError("no such file system here");
    return std::nullopt;
  }
  return std::optional<kavro::test::ScratchDir>(std::in_place, *base);
}

void BM_RepoAtomicPublish(benchmark::State& state) {
  auto dir = scratch_for(state);
  if (!dir) return;
  kavro::module::RepoTarget target{"bench", "user:bench", {}, dir->path()};
  auto root = kavro::repo::open_repo_path(target);
  if (!root) {
    state.SkipWithError(root.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto file = kavro::repo::create_adjacent_temp(*root, "note.md", {}, "note.md", kBody.size());
    bool ok = file.has_value() && kavro::repo::write_adjacent_temp(*file, kBody).has_value() &&
              kavro::repo::prepare_for_commit(*file).has_value() &&
              kavro::repo::publish_repo_file(std::move(*file), kavro::fs::RenameMode::kReplace).has_value();
    if (!ok) {
      state.SkipWithError("publication failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteFileAtomic(benchmark::State& state) {
  auto dir = scratch_for(state);
  if (!dir) return;
  auto target = dir->path() / "module.config.json";
  for (auto _ : state) {
    if (!kavro::fs::write_file_atomic(dir->path(), ".module-config-", target, kBody)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The same with the directory held open by the caller.
void BM_WriteFileAtomicInOpenDirectory(benchmark::State& state) {
  auto dir = scratch_for(state);
  if (!dir) return;
  auto held = kavro::fs::open_directory(dir->path());
  if (!held) {
    state.SkipWithError(held.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    if (!kavro::fs::write_file_atomic(*held, ".module-config-", "module.config.json", kBody)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor: what any safe replacement costs at least.
void BM_RawOpenWriteFsyncRename(benchmark::State& state) {
  auto dir = scratch_for(state);
  if (!dir) return;
  auto temp = (dir->path() / "raw.tmp").string();
  auto target = (dir->path() / "raw.md").string();
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok =
        fd >= 0 && ::write(fd, kBody.data(), kBody.size()) == static_cast<ssize_t>(kBody.size()) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("raw publication failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The raw loop plus the directory fsync that makes the rename durable: the
// fair floor for the layer's publication.
void BM_RawWithDirectoryFsync(benchmark::State& state) {
  auto dir = scratch_for(state);
  if (!dir) return;
  auto temp = (dir->path() / "raw.tmp").string();
  auto target = (dir->path() / "raw.md").string();
  int dir_fd = ::open(dir->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok =
        fd >= 0 && ::write(fd, kBody.data(), kBody.size()) == static_cast<ssize_t>(kBody.size()) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0 || ::fsync(dir_fd) != 0) {
      state.SkipWithError("raw publication failed");
      break;
    }
  }
  if (dir_fd >= 0) ::close(dir_fd);
  state.SetItemsProcessed(state.iterations());
}

// Arg 0: the machine's disk; arg 1: tmpfs. Rates are per wall-clock second:
// fsync waits on the device, not the CPU.
BENCHMARK(BM_RepoAtomicPublish)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_WriteFileAtomic)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_WriteFileAtomicInOpenDirectory)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_RawOpenWriteFsyncRename)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_RawWithDirectoryFsync)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
