// Costs of the retrieval state's shared services on their hot paths, each against the least
// the same job could cost, measured in the same run:
//   resident get_or_load (1 and 8 threads)  vs a bare std::mutex plus a shared_ptr copy
//   is_session_pinned, 1,000 pinned sources vs a bare locked map lookup
//   pin_session_folders over 1,000 sources  vs Store::source_versions alone
// Prints each pair's times and their ratio (goals: 1.5, 1.5 and 1.2).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "run_benchmarks.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/local-retrieval/idle_cache.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/clock.hpp"

namespace {

using namespace velmorrith;
using desktop::retrieval::RetrievalState;

constexpr int kSources = 1000;

// A tiny payload, so the cases time the handing out of a shared pointer and not the model behind
// it.
struct Model {
  int value = 0;
};

// ---------------------------------------------------------------- resident get_or_load

idle_cache::IdleCache<Model>& resident_slot() {
  // One static slot serves all benchmark threads, so the 8-thread case contends for the same
  // cache.
  static idle_cache::IdleCache<Model> slot(*support::system_clock(),
                                           []() -> std::expected<std::shared_ptr<Model>, std::string> {
                                             return std::make_shared<Model>(Model{1});
                                           });
  // The first load happens once, inside the static's initialization, and other threads arriving
  // meanwhile wait for it. The timed loops then start with the value already resident.
  static const bool loaded = slot.get_or_load().has_value();
  (void)loaded;
  return slot;
}

void BM_GetOrLoadResident(benchmark::State& state) {
  auto& slot = resident_slot();
  for (auto _ : state) {
    auto got = slot.get_or_load();
    benchmark::DoNotOptimize(got);
  }
}
// UseRealTime also puts "/real_time" into the case's name, and main looks the cases up under that
// full name.
BENCHMARK(BM_GetOrLoadResident)->Threads(1)->Threads(8)->UseRealTime();

void BM_BareMutexCopy(benchmark::State& state) {
  // Mutex and value are static so that all threads contend for one lock and one reference count,
  // as they do on the resident slot.
  static std::mutex mutex;
  static const auto value = std::make_shared<Model>(Model{1});
  for (auto _ : state) {
    // Declared outside the locked block, so the copy's reference is given up after the mutex is
    // released.
    std::shared_ptr<Model> copy;
    {
      std::lock_guard lock(mutex);
      copy = value;
    }
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BareMutexCopy)->Threads(1)->Threads(8)->UseRealTime();

// ---------------------------------------------------------------- pins

std::vector<std::string> source_ids() {
  std::vector<std::string> out;
  for (int i = 0; i < kSources; ++i) out.push_back("source-" + std::to_string(i));
  return out;
}

// A retrieval state over a fresh store of 1,000 live sources, pinned.
velmorrith::desktop::retrieval::RetrievalState& pinned_state() {
  // Built once on first use and shared by the three cases that need a store. A static initializer
  // has no way to return an error to them, so any failed step aborts.
  static std::unique_ptr<RetrievalState> state = [] {
    char tmpl[] = "/tmp/velmorrith-retrieval-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    auto opened = store::Store::open(dir / "local-retrieval.sqlite3");
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
      std::abort();
    }
    // One transaction around all the upserts saves a commit for each of the 1,000 rows.
    if (!opened->connection().execute_batch("BEGIN")) std::abort();
    for (const auto& id : source_ids()) {
      if (!opened->upsert_source(id, "/home/me/" + id, "local_only")) std::abort();
    }
    if (!opened->connection().execute_batch("COMMIT")) std::abort();
    // The embedder callable just returns an error, as these cases only use pins and source
    // versions.
    auto made = std::make_unique<RetrievalState>(
        std::move(*opened), support::system_clock(),
        []() -> std::expected<desktop::retrieval::EmbedderHandle, std::string> { return std::unexpected("none"); });
    // Pinning here means BM_IsSessionPinned finds its ids pinned even when it is the only case
    // picked.
    if (!made->pin_session_folders()) std::abort();
    return made;
  }();
  return *state;
}

void BM_IsSessionPinned(benchmark::State& state) {
  auto& rs = pinned_state();
  const auto ids = source_ids();
  std::size_t i = 0;
  for (auto _ : state) {
    // Walks through the ids in turn, wrapping from source-999 to source-0. The baseline picks its
    // key the same way, so both sides pay for the index arithmetic.
    auto v = rs.is_session_pinned(ids[i++ % ids.size()]);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_IsSessionPinned);

void BM_BareLockedMapLookup(benchmark::State& state) {
  std::mutex mutex;
  // std::less<> lets find() take a string_view without building a std::string for each lookup.
  std::map<std::string, std::int64_t, std::less<>> map;
  for (const auto& id : source_ids()) map.emplace(id, 1);
  const auto ids = source_ids();
  std::size_t i = 0;
  for (auto _ : state) {
    std::optional<std::int64_t> v;
    {
      std::lock_guard lock(mutex);
      if (auto it = map.find(std::string_view(ids[i++ % ids.size()])); it != map.end()) v = it->second;
    }
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BareLockedMapLookup);

// The state is not reset between iterations, so each one pins again sources that are already
// pinned.
void BM_PinSessionFolders(benchmark::State& state) {
  auto& rs = pinned_state();
  for (auto _ : state) {
    auto r = rs.pin_session_folders();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PinSessionFolders);

void BM_SourceVersions(benchmark::State& state) {
  auto& rs = pinned_state();
  for (auto _ : state) {
    // The lock is taken anew in each iteration, so its cost counts towards the baseline.
    auto guard = rs.store.lock();
    auto v = (*guard)->source_versions();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SourceVersions);

}  // namespace

using velmorrith::bench::print_ratio;

int main(int argc, char** argv) {
  velmorrith::bench::Collector collector;
  velmorrith::bench::run_collecting(argc, argv, collector);
  // The names must match the registered cases exactly, thread suffix included, or the pair's line
  // is silently left out. That also happens when a command-line filter skips either side. A missed
  // goal shows only in the printed ratio; the exit code stays 0.
  print_ratio(collector, "BM_GetOrLoadResident/real_time/threads:1", "BM_BareMutexCopy/real_time/threads:1", 1.5);
  print_ratio(collector, "BM_GetOrLoadResident/real_time/threads:8", "BM_BareMutexCopy/real_time/threads:8", 1.5);
  print_ratio(collector, "BM_IsSessionPinned", "BM_BareLockedMapLookup", 1.5);
  print_ratio(collector, "BM_PinSessionFolders", "BM_SourceVersions", 1.2);
  benchmark::Shutdown();
  return 0;
}
