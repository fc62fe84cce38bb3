#include "retrieval/retrieval.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <variant>
#include <utility>

#include <fmt/core.h>

#include "base/toasts.hpp"
#include "models/model_prefetch.hpp"
#include "models/models.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/pair_model.hpp"
#include "velmorrith/local-retrieval/probe.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/power.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/leave_at_exit.hpp"
#include "velmorrith/support/shutting_down.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"
#include "wire/wire_folders.hpp"

namespace velmorrith::desktop::retrieval {

namespace shell = platform::shell;
namespace fs = std::filesystem;

indexer::IndexEnvironment index_environment(const RetrievalState& state) {
  return indexer::IndexEnvironment{.memory_level = state.memory_level, .extraction = state.extraction};
}


// ---------------------------------------------------------------- session pins

std::expected<void, std::string> RetrievalState::pin_session_folders() {
  store::SourceVersions versions;
  {
    VEL_ASSIGN_OR_RETURN(auto guard, store.lock());
    VEL_ASSIGN_OR_RETURN(auto read, guard->source_versions(), support::as_text);
    versions = std::move(read);
  }
  {
    VEL_ASSIGN_OR_RETURN(auto pins, session_pins.lock());
    *pins = std::move(versions);
  }
  return clear_session_folders();
}

std::expected<void, std::string> RetrievalState::unpin_session_folders() {
  search::Pins taken;
  {
    VEL_ASSIGN_OR_RETURN(auto pins, session_pins.lock());
    taken = std::exchange(*pins, std::nullopt);
  }
  if (auto cleared = clear_session_folders(); !cleared) return cleared;
  if (!taken) return {};
  VEL_ASSIGN_OR_RETURN(auto guard, store.lock());
  VEL_TRY(guard->purge_all_removed_chunks(), support::as_text);
  return {};
}

std::expected<void, std::string> RetrievalState::clear_session_folders() {
  VEL_ASSIGN_OR_RETURN(auto folders, session_folders.lock());
  folders->clear();
  return {};
}

bool RetrievalState::has_session_pins() {
  auto pins = session_pins.lock();
  return pins && (*pins)->has_value();
}

store::PinnedVersion RetrievalState::is_session_pinned(std::string_view source_id) {
  auto pins = session_pins.lock();
  if (!pins || !**pins) return std::nullopt;
  const auto& map = ***pins;
  if (auto it = map.find(source_id); it != map.end()) return it->second;
  return std::nullopt;
}

// ---------------------------------------------------------------- scoring

RetrievalState::RerankerSlot::Loader RetrievalState::no_reranker() {
  return []() -> std::expected<RerankerSlot::Handle, std::string> {
    return std::unexpected(std::string("no reranker is available"));
  };
}

RetrievalState::RerankerSlot::Loader RetrievalState::no_answer_check() {
  return []() -> std::expected<RerankerSlot::Handle, std::string> {
    return std::unexpected(std::string("no answer-check model is available"));
  };
}

RetrievalState::PairSlot::Loader RetrievalState::missing_pair_model(std::string_view text) {
  return [text = std::string(text)]() -> std::expected<PairSlot::Handle, std::string> { return std::unexpected(text); };
}

namespace {

// The slot's model for a caller that reads no model file: the resident one at once; else its
// load (the slot's loader, which looks at the files and may fetch them) runs on a thread of its
// own, kept by the watcher registry, and is waited for at most `wait` (nullopt: to its end), and
// only until `stop` is requested (the program's stop when empty). A load still running then goes
// on, and the caller is told the model is being loaded.
template <class T>
std::expected<std::shared_ptr<T>, std::string> loaded_off_thread(RetrievalState& state, idle_cache::IdleCache<T>& slot,
                                                                  const std::shared_ptr<LoadOffThread>& load,
                                                                  std::string_view thread_name, std::string_view what,
                                                                  std::optional<std::chrono::milliseconds> wait = kModelLoadWait,
                                                                  const std::stop_token& stop = {}) {
  // Resident: the slot answers at once (it holds no lock across a load).
  if (slot.resident_now()) return slot.get_or_load();
  std::unique_lock lock(load->mutex);
  const std::uint64_t seen = load->runs;
  if (!load->running) {
    load->running = true;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto leave = std::make_shared<support::ExitLeave>();
    // The thread holds the slot's own record and the load's, never their owner: the program's
    // exit may leave it while the model library reads the model, and tear the state down.
    auto worker = support::spawn_named(std::string(thread_name), [shared = slot.share(), load, ended, leave] {
      support::ExitLeave::OnThisThread mine(leave);
      std::expected<std::shared_ptr<T>, std::string> got = std::unexpected(std::string());
      try {
        got = shared.get_or_load();
      } catch (...) {
        got = std::unexpected("the model loader failed: " + support::current_exception_text());
      }
      {
        std::lock_guard done(load->mutex);
        load->running = false;
        ++load->runs;
        load->last_error = got ? std::nullopt : std::optional<std::string>(got.error());
      }
      load->ended.notify_all();
      ended->store(true, std::memory_order_release);
    });
    if (!worker) {
      load->running = false;
      return std::unexpected(fmt::format("could not start the {} load: {}", what, worker.error().message));
    }
    lock.unlock();
    state.watcher_registry.keep(WatcherThread{std::move(*worker), std::stop_source(), std::move(ended), std::move(leave)});
    lock.lock();
  }
  const auto over = [&] { return load->runs != seen; };
  const std::stop_token& heard = stop.stop_possible() ? stop : state.program_stop;
  if (wait ? !load->ended.wait_for(lock, heard, *wait, over) : !load->ended.wait(lock, heard, over)) {
    if (heard.stop_requested()) return std::unexpected(std::string(idle_cache::kWaitStoppedText));
    return std::unexpected(fmt::format("the {} is being loaded", what));
  }
  if (auto resident = slot.resident_now()) return resident;
  return std::unexpected(load->last_error.value_or(fmt::format("the {} is not loaded", what)));
}

}  // namespace

std::expected<std::vector<double>, std::string> RetrievalState::rerank(std::string_view query,
                                                                       std::span<const std::string> passages) {
  if (reranker_shed.load(std::memory_order_acquire)) return std::unexpected(std::string(kShedText));
  VEL_ASSIGN_OR_RETURN(auto reranker, loaded_off_thread(*this, reranker_slot, reranker_load, "reranker-load", "reranker"));
  VEL_ASSIGN_OR_RETURN(auto scores, reranker->score(query, passages), support::as_text);
  return scores;
}

std::expected<std::vector<double>, std::string> RetrievalState::rerank(std::string_view query,
                                                                       std::span<const std::string_view> passages) {
  const std::vector<std::string> owned(passages.begin(), passages.end());
  return rerank(query, std::span<const std::string>(owned));
}

std::expected<std::vector<double>, std::string> RetrievalState::answer_check_scores(
    std::string_view question, std::span<const std::string_view> candidates) {
  if (reranker_shed.load(std::memory_order_acquire)) return std::unexpected(std::string(kShedText));
  VEL_ASSIGN_OR_RETURN(auto model, loaded_off_thread(*this, answer_check_slot, answer_check_load, "answer-check-load",
                                                     "answer-check model"));
  std::vector<double> out;
  out.reserve(candidates.size());
  for (std::string_view candidate : candidates) {
    // One pair per run: the model was trained on single pairs, and batching pads them together.
    const std::string one[1] = {std::string(candidate)};
    VEL_ASSIGN_OR_RETURN(auto scored, model->score(question, one), support::as_text);
    if (scored.size() != 1) return std::unexpected(std::string("the answer-check model gave no score"));
    out.push_back(scored.front());
  }
  return out;
}

std::optional<double> RetrievalState::repeat_check_score(std::string_view a, std::string_view b) {
  if (reranker_shed.load(std::memory_order_acquire)) return std::nullopt;
  auto model = loaded_off_thread(*this, repeat_check_slot, repeat_check_load, "repeat-check-load", "repeat check");
  if (!model) return std::nullopt;
  auto scored = (*model)->score(a, b);
  if (!scored) return std::nullopt;
  return *scored;
}

namespace {

// Scores a query against passages with the multilingual pair model, in (query, passage) order
// only. Holding the model keeps the slot from dropping it.
class MultilingualPassageScorer final : public instant_answer::MultilingualModel {
 public:
  explicit MultilingualPassageScorer(std::shared_ptr<pair_model::PairModel> model) : model_(std::move(model)) {}
  instant_answer::ScoreList score(std::string_view question, std::span<const std::string_view> texts) override {
    std::vector<double> out;
    out.reserve(texts.size());
    for (std::string_view text : texts) {
      VEL_ASSIGN_OR_RETURN(auto scored, model_->score_ordered(question, text), support::as_text);
      out.push_back(scored);
    }
    return out;
  }

 private:
  std::shared_ptr<pair_model::PairModel> model_;
};

}  // namespace

std::shared_ptr<instant_answer::MultilingualModel> RetrievalState::multilingual_pair_model() {
  if (reranker_shed.load(std::memory_order_acquire)) return nullptr;
  auto model = loaded_off_thread(*this, *multilingual_slot, multilingual_load, "multilingual-load", "multilingual model");
  if (!model) {
    support::diag("RT-01", "{}", model.error());
    return nullptr;
  }
  return std::make_shared<MultilingualPassageScorer>(std::move(*model));
}


// ---------------------------------------------------------------- the scoring slots for memory elasticity

void unload_pair_models(RetrievalState& state) {
  constexpr std::chrono::nanoseconds kNow{0};
  state.reranker_slot.unload_if_idle(kNow);
  state.answer_check_slot.unload_if_idle(kNow);
  state.repeat_check_slot.unload_if_idle(kNow);
  state.multilingual_slot->unload_if_idle(kNow);
}

PairModelReport take_pair_model_report(RetrievalState& state) {
  PairModelReport r;
  r.reranker = state.reranker_slot.is_loaded();
  r.answer_check = state.answer_check_slot.is_loaded();
  r.reranker_loads = state.reranker_slot.take_load_stats();
  r.answer_check_loads = state.answer_check_slot.take_load_stats();
  return r;
}

// ---------------------------------------------------------------- model files

namespace {

std::expected<ModelFiles, std::string> ensured(shell::App& app, models::ModelRole role) {
  VEL_ASSIGN_OR_RETURN(auto paths, models::ensure_model(app, models::registry(app)->spec_for(role)));
  return ModelFiles{std::move(paths.first), std::move(paths.second)};
}

std::expected<ModelFiles, std::string> present_now(shell::App& app, models::ModelRole role) {
  VEL_ASSIGN_OR_RETURN(auto paths, models::present_or_fetch_in_background(app, models::registry(app)->spec_for(role)),
                       support::as_text);
  return ModelFiles{std::move(paths.first), std::move(paths.second)};
}

std::expected<ModelFiles, std::string> present_or(shell::App& app, models::ModelRole role, std::string_view missing) {
  const std::shared_ptr<models::ModelRegistry> held = models::registry(app);
  const models::ModelSpec& spec = held->spec_for(role);
  auto present = models::local_model_if_present(app, spec);
  if (present) return ModelFiles{present->first, present->second};
  // A check the program's stop ended says nothing of the files.
  if (present.error() == models::NotPresent::stopped) return std::unexpected(std::string(support::kShuttingDownText));
  if (!models::available_in_this_build(spec)) return std::unexpected(models::unavailable_text(spec));
  return std::unexpected(std::string(missing));
}

// Files of `role` that are here but were refused: its entry fails with the cause "unusable", and
// the detail goes to diagnostics.
void mark_unusable(const std::weak_ptr<shell::App>& app, models::ModelRole role, const std::string& detail) {
  support::diag("RT-02", "{}", detail);
  if (auto strong = app.lock()) models::registry(*strong)->mark_failed(role, egress::FailureCause::unusable);
}

// Whether a load that failed was the runtime's refusal of the model's files: only with the
// on-device AI engine loaded (a load before it says nothing of the files) and not for memory or
// a thread the loader could not have.
bool refused_by_the_runtime(bool the_callers) { return !the_callers && ai_engine::ensure_ready().has_value(); }

// A slot loader over the application, held weakly: the files, then the model's own loader. Its
// refusal of the files (refused_by_the_runtime) marks them unusable: once, not at every use that
// tries the load again, until a load succeeds.
template <class Model, class Files, class Load>
std::function<std::expected<std::shared_ptr<Model>, std::string>()> weak_loader(std::weak_ptr<shell::App> app,
                                                                                 models::ModelRole role, Files files,
                                                                                 Load load) {
  auto told = std::make_shared<std::atomic<bool>>(false);
  return [app = std::move(app), role, files, load, told]() -> std::expected<std::shared_ptr<Model>, std::string> {
    ModelFiles found;
    {
      auto strong = app.lock();
      if (!strong) return std::unexpected(std::string("the application has ended"));
      VEL_ASSIGN_OR_RETURN(auto f, files(*strong));
      found = std::move(f);
    }
    std::expected<std::shared_ptr<Model>, std::string> loaded = std::unexpected(std::string());
    // Memory or a thread the loader could not have is this load's failure, not the files'.
    bool the_callers = false;
    try {
      const support::LeavableStretch library_reads_the_model;
      auto made = load(found.model, found.tokenizer);
      if (made) {
        loaded = std::move(*made);
      } else {
        loaded = std::unexpected(support::error_text(std::move(made.error())));
      }
    } catch (...) {
      the_callers = support::current_exception_is_the_callers();
      loaded = std::unexpected("the model loader failed: " + support::current_exception_text());
    }
    // Left by the program's exit: the program may be gone, and nothing of it is touched.
    if (support::left_by_exit()) return std::unexpected(std::string(support::kShuttingDownText));
    if (!loaded && refused_by_the_runtime(the_callers) && !told->exchange(true)) mark_unusable(app, role, loaded.error());
    // Files told unusable that load now (put right meanwhile) are ready again.
    if (loaded && told->exchange(false)) {
      if (auto strong = app.lock()) models::registry(*strong)->mark_ready(role);
    }
    return loaded;
  };
}

}  // namespace

// The embedder's files, downloaded on first use like the reranker's: its slot asks through the
// status list and its events ("models:needed", "models:progress"), and a failure leaves the
// embedder's entry "failed" with the download's text as the slot's error.
std::expected<ModelFiles, std::string> ensure_embedder_model(shell::App& app) {
  return ensured(app, models::ModelRole::embedder);
}

std::expected<ModelFiles, std::string> present_reranker_model(shell::App& app) {
  return present_now(app, models::ModelRole::reranker);
}

std::expected<ModelFiles, std::string> present_answer_check_model(shell::App& app) {
  return present_now(app, models::ModelRole::answer_check);
}

std::expected<ModelFiles, std::string> present_repeat_check_model(shell::App& app) {
  return present_or(app, models::ModelRole::repeat_check, RetrievalState::kRepeatCheckMissing);
}

std::expected<ModelFiles, std::string> present_multilingual_model(shell::App& app) {
  return present_or(app, models::ModelRole::multilingual_rerank, RetrievalState::kMultilingualMissing);
}

bool memory_is_low() { return probe::memory_snapshot().low_ram; }

// ---------------------------------------------------------------- embedder vocabulary

namespace {

// The whole file as UTF-8 text, or the reason it cannot be had.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto failed = [&](int err) {
    return std::unexpected("could not read " + path.string() + ": " + support::errno_text(err));
  };
  auto read = support::read_file(path, SIZE_MAX);
  if (!read) return failed(read.error());
  std::string text = std::move(*read);
  if (!unicode::is_valid_utf8(text)) return std::unexpected(path.string() + " is not valid UTF-8 text");
  return text;
}

}  // namespace

void VocabularyCell::seed(const fs::path& vocab) {
  if (get() != nullptr) return;
  auto text = read_text(vocab);
  if (!text) {
    support::diag("LA-02", "{}", text.error());
    return;
  }
  auto words = std::make_unique<const VocabularySet>(heard_match::parse_known_words(*text));
  std::lock_guard lock(mutex_);
  if (owned_) return;  // another load filled it meanwhile
  owned_ = std::move(words);
  published_.store(owned_.get(), std::memory_order_release);
}

const VocabularySet* embedder_vocabulary(shell::App& app) {
  auto state = app.try_state<RetrievalState>();
  // The application holds its state to its end, so the set outlives this pointer's use.
  return state ? state->embedder_vocabulary.get() : nullptr;
}

// ---------------------------------------------------------------- embedder slot

namespace {

// The model library's read and build of the embedder, a stretch the program's exit may leave.
std::expected<EmbedderHandle, std::string> embedder_from(const ModelFiles& files) {
  const support::LeavableStretch library_reads_the_model;
  VEL_ASSIGN_OR_RETURN(auto loaded, embedding::Embedder::load(files.model, files.tokenizer), support::as_text);
  return loaded;
}

}  // namespace

std::expected<EmbedderHandle, std::string> load_embedder(const ModelFiles& files, VocabularyCell& vocabulary) {
  vocabulary.seed(files.tokenizer);
  return embedder_from(files);
}

RetrievalState::EmbedderSlot::Loader embedder_loader(std::weak_ptr<shell::App> app) {
  auto told = std::make_shared<std::atomic<bool>>(false);
  return [app = std::move(app), told]() -> std::expected<EmbedderHandle, std::string> {
    ModelFiles files;
    std::shared_ptr<RetrievalState> state;
    {
      auto strong = app.lock();
      if (!strong) return std::unexpected(std::string("the application has ended"));
      VEL_ASSIGN_OR_RETURN(auto ensured, ensure_embedder_model(*strong));
      files = std::move(ensured);
      state = strong->try_state<RetrievalState>();
    }
    // The vocabulary is seeded first, with the state held; the model library's read holds no
    // owner of the program's, so that the program's exit may leave it (and tear the state down).
    // A state the application does not hold (some tests build their own) has no vocabulary to
    // seed: the load alone.
    if (state) state->embedder_vocabulary.seed(files.tokenizer);
    state.reset();
    std::expected<EmbedderHandle, std::string> loaded = std::unexpected(std::string());
    bool the_callers = false;
    try {
      loaded = embedder_from(files);
    } catch (...) {
      the_callers = support::current_exception_is_the_callers();
      loaded = std::unexpected("the model loader failed: " + support::current_exception_text());
    }
    // Left by the program's exit: the program may be gone, and nothing of it is touched.
    if (support::left_by_exit()) return std::unexpected(std::string(support::kShuttingDownText));
    // Files here that the runtime refused, the development folder's as the data folder's: the
    // entry fails "unusable" (once) and the caller reads its plain words; the runtime's own, with
    // the paths, go to diagnostics.
    if (!loaded && refused_by_the_runtime(the_callers)) {
      if (!told->exchange(true)) mark_unusable(app, models::ModelRole::embedder, loaded.error());
      return std::unexpected(std::string(egress::failure_text(egress::FailureCause::unusable)));
    }
    if (loaded && told->exchange(false)) {
      if (auto strong = app.lock()) models::registry(*strong)->mark_ready(models::ModelRole::embedder);
    }
    return loaded;
  };
}

namespace {

// The outcome of a look that is not run at all.
EmbedderNow not_looked_at(std::string text) { return std::unexpected(models::NotHereNow{std::move(text), false}); }

// What a look at the embedder finds: the outcome already (the resident model, or why there is
// none), or the slot to load it through, its files being here.
using EmbedderLook = std::variant<EmbedderNow, RetrievalState::EmbedderSlot::Shared>;

// The look: the resident model, else the files' pins checked (their download started in the
// background where one can).
EmbedderLook embedder_looked_at(RetrievalState& state, shell::App& app) {
  // Resident: nothing is read, and a load under way (a grant's download) is not waited for.
  if (auto resident = state.embedder_slot.resident_now()) return EmbedderNow(std::move(resident));
  auto files = models::present_or_fetch_in_background(app, models::registry(app)->spec_for(models::ModelRole::embedder));
  if (!files) return EmbedderNow(std::unexpected(std::move(files.error())));
  return state.embedder_slot.share();
}

// The load, through the slot's own record only. The files are here: the slot's loader finds them
// and fetches nothing.
EmbedderNow embedder_loaded(const RetrievalState::EmbedderSlot::Shared& slot) {
  auto loaded = slot.get_or_load();
  if (loaded) return std::move(*loaded);
  // A wait or a load the program's stop ended says so, and nothing of the files.
  if (loaded.error() == idle_cache::kWaitStoppedText || loaded.error() == support::kShuttingDownText) {
    return not_looked_at(std::move(loaded.error()));
  }
  // The files are here and were refused: the user is told so, as a failed download is told.
  return std::unexpected(models::NotHereNow{std::move(loaded.error()), false, egress::FailureCause::unusable});
}

// The look and load on the caller's own thread.
EmbedderNow embedder_looked_at_here(RetrievalState& state, shell::App& app) {
  EmbedderLook look = embedder_looked_at(state, app);
  if (auto* slot = std::get_if<RetrievalState::EmbedderSlot::Shared>(&look)) return embedder_loaded(*slot);
  return std::get<EmbedderNow>(std::move(look));
}

}  // namespace

// One look and load at a time; the callers that come while it runs share its outcome.
struct EmbedderRoad {
  std::mutex mutex;
  std::optional<std::shared_future<EmbedderNow>> running;  // guarded by mutex
  std::vector<std::function<void(const EmbedderNow&)>> then;  // guarded by mutex
  // Told, under mutex, when a look's outcome is set, to the callers that wait for it to its end.
  std::condition_variable_any finished;
};

std::shared_future<EmbedderNow> start_embedder_road(RetrievalState& state, shell::App& app,
                                                    std::function<void(const EmbedderNow&)> then) {
  const auto ready = [&](EmbedderNow outcome) {
    if (then) then(outcome);
    std::promise<EmbedderNow> p;
    p.set_value(std::move(outcome));
    return p.get_future().share();
  };
  if (auto resident = state.embedder_slot.resident_now()) return ready(std::move(resident));
  // A state the application does not hold (some tests build their own) has no thread to hand
  // the look to: it runs here, as it always did.
  const std::shared_ptr<RetrievalState> held = app.try_state<RetrievalState>();
  if (held.get() != &state) return ready(embedder_looked_at_here(state, app));
  std::call_once(state.embedder_road_made, [&] { state.embedder_road = std::make_shared<EmbedderRoad>(); });
  const std::shared_ptr<EmbedderRoad> road = state.embedder_road;
  // A program that is stopping starts no look its exit would wait for.
  if (app.stopping()) return ready(not_looked_at(std::string(support::kShuttingDownText)));
  std::promise<EmbedderNow> promise;
  {
    std::lock_guard lock(road->mutex);
    if (then) road->then.push_back(std::move(then));
    if (road->running) return *road->running;
    road->running = promise.get_future().share();
  }
  std::shared_future<EmbedderNow> outcome = *road->running;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto leave = std::make_shared<support::ExitLeave>();
  // Ends with the look it runs. `follow_up` false: the program's exit left the thread and may be
  // tearing the program down, so the follow-ups, which reach into it, are dropped unrun; the
  // outcome is still set, on the road's own records, for whoever waits on it.
  auto finish = [road, ended](std::promise<EmbedderNow>& p, EmbedderNow got, bool follow_up) {
    std::vector<std::function<void(const EmbedderNow&)>> told;
    {
      std::lock_guard lock(road->mutex);
      road->running.reset();
      told = std::exchange(road->then, {});
    }
    if (follow_up) {
      for (auto& f : told) {
        try {
          f(got);
        } catch (...) {
          support::diag("RT-03", "a follow-up of the embedder's load failed: {}", support::current_exception_text());
        }
      }
    }
    p.set_value(std::move(got));
    { std::lock_guard lock(road->mutex); }
    road->finished.notify_all();
    ended->store(true, std::memory_order_release);
  };
  auto shared_promise = std::make_shared<std::promise<EmbedderNow>>(std::move(promise));
  auto worker = support::spawn_named("embedder-load", [weak = std::weak_ptr<shell::App>(app.handle()), shared_promise,
                                                       finish, leave] {
    support::ExitLeave::OnThisThread mine(leave);
    EmbedderNow got = not_looked_at("the application has ended");
    try {
      std::optional<RetrievalState::EmbedderSlot::Shared> slot;
      if (auto strong = weak.lock()) {
        if (auto st = strong->try_state<RetrievalState>()) {
          EmbedderLook look = embedder_looked_at(*st, *strong);
          if (auto* found = std::get_if<RetrievalState::EmbedderSlot::Shared>(&look)) {
            slot = std::move(*found);
          } else {
            got = std::get<EmbedderNow>(std::move(look));
          }
        }
      }
      // The application and its state are let go before the model is read: the program's exit
      // may leave this thread in the model library's read, and the thread then holds nothing the
      // exit tears down.
      if (slot) got = embedder_loaded(*slot);
    } catch (...) {
      got = not_looked_at("the embedder's load failed: " + support::current_exception_text());
    }
    finish(*shared_promise, std::move(got), !support::left_by_exit());
  });
  if (!worker) {
    finish(*shared_promise, not_looked_at("could not start the embedder's load: " + worker.error().message), true);
    return outcome;
  }
  state.watcher_registry.keep(WatcherThread{std::move(*worker), std::stop_source(), std::move(ended), std::move(leave)});
  return outcome;
}

EmbedderNow embedder_present_now(RetrievalState& state, shell::App& app, std::optional<std::chrono::milliseconds> wait,
                                 std::stop_token stop) {
  if (auto resident = state.embedder_slot.resident_now()) return resident;
  std::shared_future<EmbedderNow> outcome = start_embedder_road(state, app);
  const auto ready = [&outcome] { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // The look of a state the application holds runs on the road's thread, and is waited for
  // until the stop; any other was done on this one, and is over.
  if (!ready() && state.embedder_road) {
    std::unique_lock lock(state.embedder_road->mutex);
    const std::stop_token& heard = stop.stop_possible() ? stop : app.stop_token();
    const bool over = wait ? state.embedder_road->finished.wait_for(lock, heard, *wait, ready)
                           : state.embedder_road->finished.wait(lock, heard, ready);
    if (!over && heard.stop_requested()) {
      return std::unexpected(models::NotHereNow{std::string(support::kShuttingDownText), false});
    }
    if (!over) return std::unexpected(models::NotHereNow{"the embedder is being loaded", false, std::nullopt, true});
  }
  return outcome.get();
}

std::expected<EmbedderHandle, std::string> embedder_for_work(RetrievalState& state, const std::stop_token& stop) {
  return loaded_off_thread(state, state.embedder_slot, state.embedder_load, "embedder-load", "embedder", std::nullopt,
                           stop);
}

RetrievalState::RerankerSlot::Loader reranker_loader(std::weak_ptr<shell::App> app) {
  return weak_loader<reranking::Reranker>(std::move(app), models::ModelRole::reranker, &present_reranker_model,
                                          [](const fs::path& m, const fs::path& t) { return reranking::Reranker::load(m, t); });
}

RetrievalState::ScoringLoaders scoring_loaders(std::weak_ptr<shell::App> app) {
  auto pair = [](const fs::path& m, const fs::path& t) { return pair_model::PairModel::load(m, t); };
  RetrievalState::ScoringLoaders out;
  out.answer_check = weak_loader<reranking::Reranker>(
      app, models::ModelRole::answer_check, &present_answer_check_model,
      [](const fs::path& m, const fs::path& t) { return reranking::Reranker::load_basic_optimised(m, t); });
  out.repeat_check = weak_loader<pair_model::PairModel>(app, models::ModelRole::repeat_check, &present_repeat_check_model, pair);
  out.multilingual = weak_loader<pair_model::PairModel>(std::move(app), models::ModelRole::multilingual_rerank,
                                                        &present_multilingual_model, pair);
  return out;
}

// ---------------------------------------------------------------- callbacks for folder indexing

EmbedderProvider embedder_provider(std::shared_ptr<RetrievalState> state) {
  return [state = std::move(state)] { return state->embedder_slot.get_or_load(); };
}

PinnedVersionCheck pinned_version_check(std::shared_ptr<RetrievalState> state) {
  return [state = std::move(state)](std::string_view source_id) { return state->is_session_pinned(source_id); };
}

// ---------------------------------------------------------------- idle unloader

void unload_idle(RetrievalState& state, bool capture_active, bool memory_low) {
  if (capture_active) return;  // nothing is unloaded during a live capture
  const std::chrono::nanoseconds limit = memory_low ? kLowMemoryIdleLimit : kIdleLimit;
  state.embedder_slot.unload_if_idle(limit);
  state.reranker_slot.unload_if_idle(limit);
  state.answer_check_slot.unload_if_idle(limit);
  state.repeat_check_slot.unload_if_idle(limit);
  state.multilingual_slot->unload_if_idle(limit);
  state.dense_cache.unload_if_idle(limit);
}

namespace {

// The thread's body. It keeps only its own copies, never the owner, so it may outlive it.
void sweep_until_stopped(std::stop_token stop, const std::weak_ptr<shell::App>& app,
                         const std::shared_ptr<support::Clock>& clock, const IdleUnloader::MemoryProbe& memory_low,
                         const IdleUnloader::CaptureProbe& capture_active, std::atomic<std::uint64_t>& turns) {
  while (clock->sleep_for(kSweepPeriod, stop)) {
    std::shared_ptr<RetrievalState> state;
    {
      auto strong = app.lock();
      if (!strong) return;
      state = strong->state<RetrievalState>();
    }
    if (stop.stop_requested()) return;
    unload_idle(*state, capture_active && capture_active(), memory_low && memory_low());
    turns.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace

support::Result<std::shared_ptr<IdleUnloader>> IdleUnloader::start(std::weak_ptr<shell::App> app,
                                                                    std::shared_ptr<support::Clock> clock,
                                                                    MemoryProbe memory_low, CaptureProbe capture_active) {
  auto turns = std::make_shared<Counter>(0);
  auto worker = support::spawn_named("idle-unload", [app = std::move(app), clock = std::move(clock),
                                                     memory_low = std::move(memory_low),
                                                     capture_active = std::move(capture_active), turns](std::stop_token stop) {
    sweep_until_stopped(stop, app, clock, memory_low, capture_active, *turns);
  });
  VEL_TRY(worker);
  return std::shared_ptr<IdleUnloader>(new IdleUnloader(std::move(*worker), std::move(turns)));
}

IdleUnloader::~IdleUnloader() {
  if (!worker_.joinable()) return;
  worker_.request_stop();
  // Joining here would wait for ourselves, or for a thread that may be blocked on the slot this
  // thread is loading: stopped, it ends at its next check.
  if (worker_.get_id() == std::this_thread::get_id() || idle_cache::loading_on_this_thread()) {
    worker_.detach();
    return;
  }
  worker_.join();
}

support::Result<void> start_idle_unloader(shell::App& app, IdleUnloader::MemoryProbe memory_low,
                                          IdleUnloader::CaptureProbe capture_active) {
  auto state = app.state<RetrievalState>();
  auto unloader = IdleUnloader::start(app.handle(), state->clock, std::move(memory_low), std::move(capture_active));
  if (!unloader) return support::fail("failed to start the idle unloader: {}", unloader.error().message);
  app.manage(std::move(*unloader));
  return {};
}

std::expected<folder_index::FolderWatch, std::string> watch_kept_folder(const std::filesystem::path& root) {
  VEL_ASSIGN_OR_RETURN(auto watch, folder_index::watch_folder(root, kKeptFolderDebounce), support::as_text);
  return watch;
}

// ---------------------------------------------------------------- folder indexing events

FolderIndexSink::~FolderIndexSink() {
  if (keep_alive_.joinable()) {
    keep_alive_.request_stop();
    keep_alive_.join();
  }
  if (slots_ != nullptr) slots_->leave(place_);
}

bool FolderIndexSink::run_in(RunningSlots& slots) {
  slots_ = &slots;
  place_ = slots.enter(source_id_);
  in_slot_ = slots.acquire(place_, app_.stop_token());
  return in_slot_;
}

void FolderIndexSink::send(const indexer::IndexProgressUpdate& update) {
  std::lock_guard lock(sent_mutex_);
  emit_folder_index_progress(*this, update);
  last_sent_ = update;
  last_event_at_ = std::chrono::steady_clock::now();
}

void FolderIndexSink::paused(bool held) {
  if (slots_ != nullptr) {
    if (held && in_slot_) {
      slots_->release(place_);
      in_slot_ = false;
    } else if (!held && !in_slot_) {
      // A stop while waiting: the pass ends at its next file, as it would have anyway.
      in_slot_ = slots_->acquire(place_, app_.stop_token());
    }
  }
  {
    std::lock_guard lock(sent_mutex_);
    held_ = held;
    // The time held is no silence of the pass's own.
    last_event_at_ = std::chrono::steady_clock::now();
  }
  emit_folder_index_paused(*this, held);
}

void FolderIndexSink::keep_alive() {
  if (keep_alive_.joinable()) return;
  auto started =
      support::spawn_named("folder-progress", [this](std::stop_token stop) { send_again(std::move(stop)); });
  // Without the thread the pass only goes without its repeated events.
  if (!started) {
    support::diag("FG-01", "{}", started.error().message);
    return;
  }
  keep_alive_ = std::move(*started);
}

void FolderIndexSink::send_again(std::stop_token stop) {
  std::unique_lock lock(sent_mutex_);
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    const auto due = last_event_at_ + indexer::kProgressInterval;
    const bool idle = held_ || !last_sent_;
    if (idle || now < due) {
      // Before a first event and during a hold, looked at again every quarter interval.
      stop_wait_.wait_until(lock, stop, idle ? now + indexer::kProgressInterval / 4 : due, [] { return false; });
      continue;
    }
    emit_folder_index_progress(*this, *last_sent_);
    last_event_at_ = std::chrono::steady_clock::now();
  }
}

void emit_folder_index_progress(FolderIndexSink& sink, const indexer::IndexProgressUpdate& u) {
  (void)sink.app().emit(kFolderIndexProgressEvent,
                        wire::folder_index_progress(sink.source_id(), u.files_done, u.files_total, u.work_done(),
                                                    u.work_total(), u.seconds_left));
}

void emit_folder_index_stopped(shell::App& app, std::string_view source_id, const store::IndexError& error) {
  if (error.kind() != store::IndexError::Kind::DiskFull) return;
  (void)app.emit(kFolderIndexStoppedEvent,
                 wire::folder_index_stopped(source_id, indexer::kDiskFullGroup, error.to_string()));
}

void emit_folder_index_paused(FolderIndexSink& sink, bool paused) {
  (void)sink.app().emit(kFolderIndexPausedEvent, wire::folder_index_paused(sink.source_id(), paused, hold_text(HeldFor::live_session)));
}

void emit_folder_catch_up(shell::App& app, std::string_view reason) {
  (void)app.emit(kFolderCatchUpEvent, wire::folder_catch_up(reason));
}

void tell_folder_searchable(shell::App& app, std::string_view source_id, std::string_view display_path,
                            std::string_view waited_for) {
  (void)app.emit(kFolderSearchableEvent, wire::folder_searchable(source_id, display_path, waited_for));
  const auto windows = app.windows();
  if (std::any_of(windows.begin(), windows.end(), [](const shell::WindowState& w) { return w.visible; })) return;
  base::show_notification(app, "A folder is ready to search",
                          fmt::format("\"{}\" is indexed: Velmorrith can find its files now.", display_path));
}

void emit_folder_reindex_batch(shell::App& app, support::Clock::MonoTime pass_started,
                               std::optional<support::Clock::MonoTime> first_change, support::Clock::MonoTime now) {
  if (!first_change) return;
  (void)app.emit(kFolderReindexBatchEvent,
                 wire::folder_reindex_batch(wire::elapsed_ms(pass_started, now), wire::elapsed_ms(*first_change, now)));
}

// ---------------------------------------------------------------- hold reasons and status

LowBatteryCheck system_low_battery() {
  return [] { return platform::power::is_low_battery(); };
}

std::uint8_t folder_hold(RetrievalState& state, const LowBatteryCheck& low_battery, std::optional<FolderWork> work) {
  for (const HoldReason& row : kHoldReasons) {
    if (work && !holds(row.reason, *work)) continue;
    bool held = false;
    switch (row.reason) {
      case HeldFor::live_session:
        held = state.has_session_pins();
        break;
      case HeldFor::low_battery:
        held = low_battery && low_battery();
        break;
      default:
        // The folder's own reasons (its model, its turn, the catch-up): the list asks them.
        continue;
    }
    if (held) return held_bit(row.reason);
  }
  return kHoldNone;
}

std::expected<FolderIndexStatus, std::string> folder_index_status(RetrievalState& state, store::Store& locked_store,
                                                                  std::string_view source_id,
                                                                  const LowBatteryCheck& low_battery) {
  VEL_ASSIGN_OR_RETURN(auto counts, locked_store.ocr_counts(source_id), support::as_text);
  FolderIndexStatus status;
  if (counts.waiting > 0) status.reading = ReadingStatus{counts.waiting, hold_reason(folder_hold(state, low_battery, FolderWork::reading), FolderWork::reading)};
  status.hard_files = std::move(counts.hard_files);
  status.hard_file_count = counts.hard_file_count;
  return status;
}

}  // namespace velmorrith::desktop::retrieval
