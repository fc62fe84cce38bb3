#include "indexer/embed_stage.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "indexer/internal.hpp"
#include "velmorrith/folder-index/walk.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/local-retrieval/probe.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::indexer {

namespace {

// From this memory level up the optional models are shed; the stage gives its runner back too.
constexpr std::uint8_t kRunnersShedLevel = 2;

// The workers run as batch work at a lower priority: a thread of the live road (or of any other
// program) that wakes takes the processor from a worker at once and keeps nine tenths of one it
// shares with a worker (weights 1024 against 110), while an otherwise idle machine gives the
// workers every core. Not lower: an unprivileged thread cannot raise its priority again, and a
// stop must see the runs under way reach the runtime's next step, which at the lowest priority
// (a share of 15 against 1024 a busy thread) could take seconds on a loaded machine.
constexpr int kWorkerNice = 10;

// Below this many texts per worker, opening a session costs more than it saves.
constexpr std::size_t kTextsPerWorker = 4;

constexpr std::chrono::milliseconds kStopPoll{20};

// Lowers the calling thread's priority (Linux keeps a policy and a nice value per thread, and
// threads the runtime starts from here inherit them). A refusal leaves it as it was.
void lower_priority() {
  const sched_param none{};
  (void)::sched_setscheduler(::gettid(), SCHED_BATCH, &none);
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
}

}  // namespace

namespace detail {

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

EmbedLayout embed_layout(const IndexEnvironment& env, std::size_t cores) {
  if (env.embed_sessions != 0) return EmbedLayout{env.embed_sessions, std::max(1, env.embed_threads)};
  // One text a run is too small a piece of work to share out well inside the runtime: a worker
  // per core, each run computing on its worker's thread alone, keeps every core busy.
  return EmbedLayout{std::max<std::size_t>(1, cores), 1};
}

namespace {

std::uint8_t evaluator_level(const IndexEnvironment& env) {
  return env.memory_level ? env.memory_level() : 0;
}

}  // namespace

bool memory_allows_runners(const IndexEnvironment& env) { return evaluator_level(env) < kRunnersShedLevel; }

std::uint8_t memory_level_now(const IndexEnvironment& env) {
  std::uint64_t available = env.available_memory;
  if (available == 0) available = probe::memory_snapshot().available_bytes;
  // A machine that cannot say how much is free is taken at its word for nothing short.
  const std::uint8_t free_level = available == 0 ? 0 : probe::memory_level(available);
  return std::max(free_level, evaluator_level(env));
}

std::size_t workers_at(std::size_t workers, std::uint8_t level) {
  if (level >= kRunnersShedLevel) return 0;
  if (level == 1) return std::max<std::size_t>(1, workers / 2);
  return workers;
}

std::unique_ptr<embedding::Embedder::Runner> RunnerShelf::take() {
  std::lock_guard lock(mu_);
  return std::move(idle_);
}

void RunnerShelf::put(std::unique_ptr<embedding::Embedder::Runner> runner, const IndexEnvironment& env) {
  if (!memory_allows_runners(env)) return;  // let go of it here, outside the lock
  std::lock_guard lock(mu_);
  idle_ = std::move(runner);
}

EmbedStage::EmbedStage(const embedding::Embedder& embedder, std::span<const std::string_view> texts,
                       RunnerShelf& shelf, const IndexEnvironment& env)
    : embedder_(embedder), texts_(texts), shelf_(shelf), env_(env), state_(texts.size()), handed_(texts.size(), false),
      results_(texts.size()) {
  const EmbedLayout layout = embed_layout(env_, usable_cores());
  std::size_t workers = std::min(layout.sessions, texts.size() / kTextsPerWorker);
  if (workers > 0) {
    const std::uint8_t level = memory_level_now(env_);
    // Memory short: the pass's session goes too, not only this batch's workers.
    if (level >= kRunnersShedLevel) (void)shelf_.take();
    workers = workers_at(workers, level);
  }
  if (workers == 0) return;
  // Opened here rather than on a worker: at the workers' priority a busy machine could take
  // seconds over it, and a stop would wait for it.
  runner_ = shelf_.take();
  if (!runner_) {
    auto opened = embedder_.open_runner(layout.threads);
    if (!opened) {
      support::diag("EM-01", "embedding workers without a session of their own: {}", opened.error().text());
      return;
    }
    runner_ = std::move(*opened);
  }
  std::lock_guard lock(mu_);
  for (std::size_t w = 0; w < workers; ++w) {
    auto t = support::spawn_named("index-embed", [this] { work(); });
    if (!t) break;  // fewer workers than asked: the ones started do the work
    threads_.push_back(std::move(*t));
    ++running_;
  }
}

EmbedStage::~EmbedStage() {
  stop_.request_stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (runner_) shelf_.put(std::move(runner_), env_);
}

void EmbedStage::publish(std::size_t i, Result r) {
  {
    std::lock_guard lock(mu_);
    results_[i] = std::move(r);
  }
  ready_cv_.notify_all();
}

void EmbedStage::work() {
  // However this worker ends, the indexing thread learns that it is gone and takes over.
  struct Leaving {
    EmbedStage& stage;
    ~Leaving() {
      {
        std::lock_guard lock(stage.mu_);
        --stage.running_;
      }
      stage.ready_cv_.notify_all();
    }
  } leaving{*this};
  lower_priority();
  const std::stop_token stop = stop_.get_token();
  while (!stop.stop_requested() && memory_allows_runners(env_)) {
    std::size_t i = next_.fetch_add(1);
    while (i < texts_.size() && !claim(i)) i = next_.fetch_add(1);
    if (i >= texts_.size()) break;
    Result r = [&]() -> Result {
      try {
        auto encoded = embedder_.encode(texts_[i]);
        VEL_TRY(encoded);
        return runner_->embed_encoded(*encoded, stop);
      } catch (const std::exception& e) {
        return std::unexpected(embedding::EmbedError::inference(e.what()));
      } catch (...) {
        return std::unexpected(embedding::EmbedError::inference("unknown failure"));
      }
    }();
    // A run the stop cut short has no result: the batch that asked for it is not written.
    if (stop.stop_requested()) break;
    publish(i, std::move(r));
  }
}

std::optional<EmbedStage::Result> EmbedStage::get(std::size_t i, const std::stop_token& stopping) {
  if (handed_[i]) {
    // Asked again, so its first run failed (a vector goes into the batch's map and is not asked
    // for twice): a later file with the same text gets a fresh run, as one run per asking gives.
    if (folder_index::stop_seen(stopping)) return std::nullopt;
    return embedder_.embed(texts_[i]);
  }
  handed_[i] = true;
  std::unique_lock lock(mu_);
  while (!results_[i]) {
    const bool unattended = running_ == 0;
    lock.unlock();
    if (folder_index::stop_seen(stopping)) {
      stop_.request_stop();  // the runs under way end, and no worker starts another text
      return std::nullopt;
    }
    if (unattended && claim(i)) {
      // No worker is left to reach it: the shared session, as the stage ran before it had workers.
      auto encoded = embedder_.encode(texts_[i]);
      Result r = encoded ? embedder_.embed_encoded(*encoded) : Result(std::unexpected(std::move(encoded.error())));
      lock.lock();
      results_[i] = std::move(r);
      break;
    }
    lock.lock();
    if (results_[i]) break;
    ready_cv_.wait_for(lock, kStopPoll);
  }
  return results_[i];
}

}  // namespace detail

}  // namespace velmorrith::indexer
