// Git captures of a module of 10,000 small files in 100 folders: a full
// capture from nothing, a full capture against the acknowledged tree after 1%
// of the files changed, and the incremental capture of the same 1%. Run by
// hand in an optimised build; git's start-up dominates the incremental case.
//
//   build/services/lib/bench/git_capture_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversion/capture_gate.hpp"
#include "fs/dir_fd.hpp"
#include "git_snapshot/git_capture.hpp"
#include "temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace gs = kavro::git_snapshot;

// Both numbers also feed the item counts below, so a changed module size keeps the rates right.
// The share of edited files is one per folder, which is 1% only while a folder holds 100 files.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

// Zero-padded and relative to the module root: file_path(3, 7) gives "f003/note-007.md". The same
// string names the file on disk and in the list given to the incremental capture.
std::string file_path(int folder, int file) { return fmt::format("f{:03}/note-{:03}.md", folder, file); }

void write(const stdfs::path& path, const std::string& body) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
}

struct Module {
  kavro::test::TempDir dir;
  kavro::conversion::CaptureRoot root;
  std::vector<std::string> changed;  // the 1% rewritten after the base capture
  std::string base;

  // The order matters: the base tree is captured between the first writes and the edits. Editing
  // earlier would put the edits into the base and leave nothing to find.
  Module() {
    for (int d = 0; d < kFolders; ++d) {
      for (int f = 0; f < kFilesPerFolder; ++f) {
        write(dir.path() / file_path(d, f), fmt::format("# Note {} {}\n\nSome text of a small note.\n", d, f));
      }
    }
    auto opened = kavro::fs::open_directory(dir.path());
    root.root = std::make_shared<const kavro::fs::DirFd>(std::move(*opened));
    auto first = gs::capture_git_snapshot(root, std::nullopt);
    base = first ? first->tree : std::string();
    for (int d = 0; d < kFolders; ++d) {
      changed.push_back(file_path(d, 7));
      write(dir.path() / changed.back(), fmt::format("# Note {} 7\n\nEdited.\n", d));
    }
  }
};

Module& module() {
  // Built on the first call, outside the timed loops, and then shared, because the library may
  // call a benchmark function several times while it settles the iteration count.
  static Module m;
  return m;
}

void BM_FullCaptureFromNothing(benchmark::State& state) {
  auto& m = module();
  for (auto _ : state) {
    auto capture = gs::capture_git_snapshot(m.root, std::nullopt);
    if (!capture) {
      state.SkipWithError(capture.error().text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_FullCaptureFromNothing)->Unit(benchmark::kMillisecond);

void BM_FullCaptureAfterOnePercent(benchmark::State& state) {
  auto& m = module();
  for (auto _ : state) {
    auto capture = gs::capture_git_snapshot(m.root, m.base);
    // Exactly 100 changes are expected, one per folder. Any other count ends the run with an
    // error.
    if (!capture || capture->changes.size() != m.changed.size()) {
      state.SkipWithError("capture failed or changes differ");
      break;
    }
  }
  // Counts the whole module, as the capture from nothing does, so these two rates compare
  // directly.
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_FullCaptureAfterOnePercent)->Unit(benchmark::kMillisecond);

void BM_IncrementalCaptureOfOnePercent(benchmark::State& state) {
  auto& m = module();
  for (auto _ : state) {
    auto capture = gs::capture_incremental_git_snapshot(m.root, m.base, m.changed);
    if (!capture || capture->files.size() != m.changed.size()) {
      state.SkipWithError("capture failed or files differ");
      break;
    }
  }
  // Counts only the 100 edited files, so compare this benchmark with the full captures by time per
  // iteration, not by items per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(m.changed.size()));
}
BENCHMARK(BM_IncrementalCaptureOfOnePercent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
