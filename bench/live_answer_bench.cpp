// Cost of the live answer of one question, from its final utterance to its context event (the
// latency marks t2 to t5 of "live-answer-context-event"), on stores of 1,000, 10,000, 25,000
// (the largest served by the exact dense scan) and 100,000 chunks, once prose-heavy and once
// code-heavy, with the generated embedder, cross-encoder and
// answer-check models. Beside it, on the same store in the same run: the bare hybrid search of
// the same question (embedding plus `search::hybrid_search`, top 6), and the ratio of the two;
// that baseline split into its embedding and its search, and the same search without the
// question's vector (the keyword side alone), so the dense side's share shows.
// Also the pump's blocked time: how long the whole dispatch (cascade, decision, answer, events)
// holds the transcript pump per question. Goals at every size: t2-t5 p95 at most 50 ms for prose
// questions and at most 100 ms for code questions (which search wider and rerank).
//
// The stores are written directly (chunks with seeded random unit vectors), not indexed, so the
// largest stays quick to build.
//
// The road is the program's with its models on disk: the generated embedder, cross-encoder and
// answer check in a development model folder that the application's model registry reads, and
// the retrieval state's loaders the program's own, so every question is embedded and searched on
// both the keyword and the dense side (the hybrid road). The bench checks that it was: after the
// first question the embedder and the dense side's vectors (the exact scan's table, or the
// quantised index above 25,000 chunks) are resident, loaded by the road itself.
//
// Usage: live_answer_bench [questions per case, default 40] [chunks: 1000, 10000, 25000 or 100000]
//        [prose|code]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "live/live_answer.hpp"
#include "live/live_dispatch.hpp"
#include "models/models.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/core-algo/policy/turn/history.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/reranker.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/clock.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
namespace shell = platform::shell;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunksPerFile = 100;

const std::vector<std::string> kProseWords{
    "refund", "window", "annual", "plans", "billing", "invoice", "customer", "renewal", "contract", "policy",
    "support", "deadline", "migration", "region", "storage", "backup", "retention", "period", "team", "project",
    "release", "pricing", "discount", "account", "payment", "access", "security", "review", "quarter", "budget"};
const std::vector<std::string> kCodeWords{
    "fn", "let", "return", "struct", "impl", "parse", "config", "buffer", "retry", "timeout", "client", "request",
    "handler", "error", "result", "token", "session", "cache", "index", "query", "stream", "worker", "queue", "lock"};

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(384);
  double sum = 0;
  for (float& x : v) {
    x = n(rng);
    sum += static_cast<double>(x) * x;
  }
  const float inv = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& x : v) x *= inv;
  return v;
}

// A vocabulary of 4,000 made-up words, so that the words of the questions are as rare in the
// store as the words of a real question are in real notes.
const std::vector<std::string>& filler_words() {
  static const std::vector<std::string> words = [] {
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "zi", "pe", "sha", "dri", "ont", "el", "ux", "ba", "qui"};
    std::vector<std::string> out;
    for (int a = 0; a < 16; ++a) {
      for (int b = 0; b < 16; ++b) {
        for (int c = 0; c < 16 && out.size() < 4000; ++c) out.push_back(std::string(syllables[a]) + syllables[b] + syllables[c]);
      }
    }
    return out;
  }();
  return words;
}

// `count` words: one in fifty from the topic pool, the rest filler.
std::string words_of(std::mt19937& rng, const std::vector<std::string>& pool, int count, bool code) {
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::uniform_int_distribution<std::size_t> filler(0, filler_words().size() - 1);
  std::uniform_int_distribution<int> topic(0, 49);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (code && i % 8 == 7) {
      out += ";\n";
    } else if (!out.empty()) {
      out += ' ';
    }
    out += topic(rng) == 0 ? pool[pick(rng)] : filler_words()[filler(rng)];
  }
  return out + (code ? ";\n" : ".");
}

void need(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "live_answer_bench: %s failed\n", what);
    std::exit(1);
  }
}

fs::path model_dir() { return fs::path(VELMORRITH_TEST_MODEL_DIR); }

// The store with `chunks` chunks in files of 100, under one granted folder with cloud reading
// allowed for the signed-in account.
void build_store(const fs::path& file, std::size_t chunks, bool code) {
  auto opened = store::Store::open(file);
  need(opened.has_value(), "opening the store");
  store::Store& s = *opened;
  need(s.upsert_source("notes", "/home/me/notes", "local_only").has_value(), "upsert_source");
  std::mt19937 rng(42);
  const auto& pool = code ? kCodeWords : kProseWords;
  for (std::size_t f = 0; f * kChunksPerFile < chunks; ++f) {
    std::vector<store::ChunkRecord> records;
    const std::string path = "dir-" + std::to_string(f % 50) + "/file-" + std::to_string(f) + (code ? ".rs" : ".md");
    for (std::size_t i = 0; i < kChunksPerFile && f * kChunksPerFile + i < chunks; ++i) {
      store::ChunkRecord r;
      r.id = path + "#" + std::to_string(i);
      r.source_id = "notes";
      r.relative_path = path;
      r.text = words_of(rng, pool, 40, code);
      r.context_header = path;
      r.origin = "local_folder";
      r.embedding = random_unit(rng);
      r.ordinal = i;
      if (code) r.code = store::CodeSpan{"rust", static_cast<std::uint32_t>(i * 10 + 1), static_cast<std::uint32_t>(i * 10 + 9)};
      records.push_back(std::move(r));
    }
    need(s.replace_file_chunks("notes", path, records, std::nullopt).has_value(), "replace_file_chunks");
  }
}

// A development model folder (dev/a/b/c, as the program's "--test-model-dev-base" takes it) with
// the generated embedder, cross-encoder and answer check where the model registry looks for
// each, all three with the bench's vocabulary.
fs::path install_models(const fs::path& dir, const fs::path& vocab) {
  namespace m = desktop::models;
  const fs::path base = dir / "dev" / "a" / "b" / "c";
  m::Settings settings;
  settings.development_base = base;
  const m::ModelRegistry registry(std::move(settings));
  const std::pair<m::ModelRole, const char*> files[] = {
      {m::ModelRole::embedder, "embedder.onnx"}, {m::ModelRole::reranker, "reranker.onnx"}, {m::ModelRole::answer_check, "reranker.onnx"}};
  for (const auto& [role, file] : files) {
    const auto paths = registry.model_file_path(registry.spec_for(role));
    std::error_code ec;
    fs::create_directories(paths.first.parent_path(), ec);
    need(!ec, "making the development model folder");
    need(fs::copy_file(model_dir() / file, paths.first, fs::copy_options::overwrite_existing, ec) && !ec,
         "copying a generated model");
    need(fs::copy_file(vocab, paths.second, fs::copy_options::overwrite_existing, ec) && !ec, "copying the vocabulary");
  }
  return base;
}

// The application's set-up as the program's for what the live road reads: the model registry
// over the development folder, then the retrieval state over the store with the program's own
// model loaders.
void set_up_retrieval(shell::App& app, const fs::path& file, const fs::path& dev) {
  desktop::models::Settings settings;
  settings.development_base = dev;
  app.manage(std::make_shared<desktop::models::ModelRegistry>(std::move(settings)));
  auto opened = store::Store::open(file);
  need(opened.has_value(), "reopening the store");
  need(opened->set_account("u-1").has_value(), "set_account");
  need(opened->set_cloud_read_consent("notes", std::string(64, 'c')).has_value(), "set_cloud_read_consent");
  namespace r = desktop::retrieval;
  app.manage(std::make_shared<r::RetrievalState>(std::move(*opened), support::system_clock(), r::embedder_loader(app.handle()),
                                                 r::reranker_loader(app.handle()), r::scoring_loaders(app.handle())));
}

double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

struct Summary {
  double p50 = 0, p95 = 0, p99 = 0;
};
Summary summary(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())) - 1)]; };
  return {at(0.50), at(0.95), at(0.99)};
}

const std::vector<std::string> kProseQuestions{
    "What is the refund window for annual plans?", "How long is the retention period for backups?",
    "When is the deadline for the migration project?", "What does the pricing policy say about discounts?",
    "Who reviews the security access for the team?", "How does billing handle the renewal of a contract?"};
const std::vector<std::string> kCodeQuestions{
    "How does the client retry a request after a timeout?", "Where does the handler parse the config?",
    "What does the worker do when the queue is full?", "How is the session token stored in the cache?",
    "Why does the stream return an error result?", "Which lock does the index take for a query?"};

// One case's per-question times, in ms.
struct Samples {
  std::vector<double> ours, bare, blocked, embed, search_only, keyword_only;
};

// What one question's live road gave: t2-t5 of its context payload (when one came, in µs), how
// long the pump was held (the embedder's look-up and the dispatch), and the embedder it used.
struct RoadTimes {
  std::optional<std::int64_t> t2_t5;
  double held_us = 0;
  desktop::retrieval::EmbedderHandle embedder;
};

// The question through the live road as the transcript pump dispatches it.
RoadTimes time_road(const desktop::live::DispatchContext& dctx, const desktop::live::SearchContext& search,
                    desktop::retrieval::RetrievalState& state, const std::string& q) {
  RoadTimes out;
  const auto app = dctx.app;
  const auto start = Clock::now();
  // The embedder as the transcript pump holds it: resident once its files are on disk.
  auto embedder = desktop::retrieval::embedder_present_now(state, *app);
  need(embedder.has_value(), "the embedder on disk");
  out.embedder = *embedder;
  desktop::live::dispatch(
      dctx, turn_policy::AudioSource::Loopback, q, out.embedder.get(),
      [&](const desktop::live::TriggeredQuestion& tq) {
        auto p = desktop::live::answer_live_question(search, tq, dctx.session_start, *dctx.clock);
        if (p) out.t2_t5 = p->latency_marks.t5_retrieval_and_route_done - p->latency_marks.t2_final;
        return p;
      },
      [app](std::string_view a, std::string_view b) { return desktop::live::repeat_check_scorer(*app, a, b); });
  out.held_us = us_since(start);
  return out;
}

// The bare searches of the same question on the same store, in µs.
struct BareTimes {
  double embed_us = 0;    // embedding the question
  double bare_us = 0;     // embedding plus the hybrid search
  double keyword_us = 0;  // the hybrid search without the question's vector
};

BareTimes time_bare(desktop::retrieval::RetrievalState& state, embedding::Embedder& embedder, const std::string& q) {
  BareTimes out;
  const auto bare_start = Clock::now();
  {
    auto v = embedder.embed(q);
    need(v.has_value(), "embedding the question");
    out.embed_us = us_since(bare_start);
    auto g = state.store.lock();
    need(g.has_value(), "the store lock");
    auto hits = search::hybrid_search((*g)->connection(), state.dense_cache, q, *v, 6, std::nullopt);
    need(hits.has_value(), "the bare hybrid search");
  }
  out.bare_us = us_since(bare_start);
  {
    // The same search without the question's vector: the keyword side alone, so the dense
    // side's share of the bare search shows.
    auto g = state.store.lock();
    need(g.has_value(), "the store lock");
    const auto keyword_start = Clock::now();
    auto hits = search::hybrid_search((*g)->connection(), state.dense_cache, q, {}, 6, std::nullopt);
    out.keyword_us = us_since(keyword_start);
    need(hits.has_value(), "the bare keyword search");
  }
  return out;
}

// What a case names in its figures.
struct Case {
  std::size_t chunks = 0;
  bool code = false;
  double build_s = 0;  // the store's build
};

void print_case(const Case& c, const Samples& s) {
  const Summary o = summary(s.ours), h = summary(s.bare), p = summary(s.blocked);
  const Summary e = summary(s.embed), so = summary(s.search_only), k = summary(s.keyword_only);
  std::printf("%7zu chunks %-5s (store built in %.1f s)\n", c.chunks, c.code ? "code" : "prose", c.build_s);
  const double goal_ms = c.code ? 100.0 : 50.0;
  std::printf("   t2-t5        p50 %7.2f  p95 %7.2f  p99 %7.2f ms  (goal p95 <= %.0f ms: %s)\n", o.p50, o.p95, o.p99,
              goal_ms, o.p95 <= goal_ms ? "met" : "NOT met");
  std::printf("   bare hybrid  p50 %7.2f  p95 %7.2f  p99 %7.2f ms   ratio p50 %.2f  p95 %.2f\n", h.p50, h.p95, h.p99,
              o.p50 / h.p50, o.p95 / h.p95);
  std::printf("     its embed  p50 %7.2f  p95 %7.2f ms; its search p50 %7.2f  p95 %7.2f ms "
              "(keyword side alone p50 %7.2f, so the dense side p50 %.2f)\n",
              e.p50, e.p95, so.p50, so.p95, k.p50, so.p50 - k.p50);
  std::printf("   pump blocked p50 %7.2f  p95 %7.2f  p99 %7.2f ms\n", p.p50, p.p95, p.p99);
  std::fflush(stdout);
}

void run_case(std::size_t chunks, bool code, int questions, const fs::path& dev) {
  char tmpl[] = "/tmp/velmorrith-answerbench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path file = dir / "local-retrieval.sqlite3";
  const auto built = Clock::now();
  build_store(file, chunks, code);
  const Case the_case{chunks, code, us_since(built) / 1e6};

  shell::Builder b;
  b.setup([file, dev](shell::App& app) -> shell::Result<void> {
    set_up_retrieval(app, file, dev);
    return {};
  });
  auto ctx = std::make_shared<const desktop::app::AppContext>(desktop::app::build_app_context());
  shell::TestShell s(std::move(b), desktop::app::shell_context(ctx));
  const auto app = s.handle();
  const auto state = app->state<desktop::retrieval::RetrievalState>();
  const auto clock = support::system_clock();
  need(state->embedder_slot.resident_now() == nullptr && state->dense_cache.resident() == nullptr &&
           state->dense_cache.resident_exact() == nullptr,
       "a fresh application with nothing loaded yet");

  const auto& asked = code ? kCodeQuestions : kProseQuestions;
  Samples samples;
  desktop::live::DispatchContext dctx;
  dctx.clock = clock;
  dctx.app = app;
  dctx.mic_questions = turn_policy::MicQuestions::All;
  const desktop::live::SearchContext search = desktop::live::program_search_context(app);
  // One warm-up of each path loads the models and the dense index.
  for (int round = -1; round < questions; ++round) {
    const std::string& q = asked[static_cast<std::size_t>(round < 0 ? 0 : round) % asked.size()];
    // A fresh history per question, so none is suppressed as a repeat of the last.
    dctx.history = std::make_shared<turn_policy::QuestionHistory>();
    dctx.session_start = clock->monotonic_now();
    const RoadTimes road = time_road(dctx, search, *state, q);
    if (round < 0) {
      // The road itself loaded the embedder and the dense index: it took the hybrid road.
      need(state->embedder_slot.resident_now() != nullptr, "the road loading the embedder");
      need(state->dense_cache.resident() != nullptr || state->dense_cache.resident_exact() != nullptr,
           "the road reading the dense index");
    }
    const BareTimes bare = time_bare(*state, *road.embedder, q);
    if (round < 0) continue;
    need(road.t2_t5.has_value(), "a context payload for every question");
    samples.ours.push_back(static_cast<double>(*road.t2_t5) / 1000.0);
    samples.blocked.push_back(road.held_us / 1000.0);
    samples.bare.push_back(bare.bare_us / 1000.0);
    samples.embed.push_back(bare.embed_us / 1000.0);
    samples.search_only.push_back((bare.bare_us - bare.embed_us) / 1000.0);
    samples.keyword_only.push_back(bare.keyword_us / 1000.0);
  }
  print_case(the_case, samples);
  s.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const int questions = argc > 1 ? std::atoi(argv[1]) : 40;
  auto runtime = platform::ort::Runtime::load(VELMORRITH_ORT_LIBRARY_PATH);
  need(runtime.has_value(), "loading the inference runtime");
  ai_engine::commit(*runtime);
  char tmpl[] = "/tmp/velmorrith-answerbench-vocab-XXXXXX";
  const fs::path vdir = ::mkdtemp(tmpl);
  const fs::path vocab = vdir / "vocab.txt";
  {
    std::ofstream out(vocab);
    out << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n?\n.\n;\nwhat\nis\nthe\nhow\nwhen\nwho\nwhere\nwhy\nwhich\ndoes\ndo\n"
           "for\nof\na\nafter\nsay\nabout\nlong\nfull\nin\n";
    for (const auto& w : kProseWords) out << w << "\n";
    for (const auto& w : kCodeWords) out << w << "\n";
  }
  const fs::path dev = install_models(vdir, vocab);
  std::printf("live answer, question final to context event (t2-t5), %d questions per case\n", questions);
  std::printf("road: hybrid (keyword and dense lists), with the embedder, cross-encoder and answer check on disk\n");
  const std::size_t only_chunks = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 0;
  const std::string only_kind = argc > 3 ? argv[3] : "";
  for (std::size_t chunks : {1'000u, 10'000u, 25'000u, 100'000u}) {
    if (only_chunks != 0 && chunks != only_chunks) continue;
    for (bool code : {false, true}) {
      if (!only_kind.empty() && only_kind != (code ? "code" : "prose")) continue;
      run_case(chunks, code, questions, dev);
    }
  }
  std::error_code ec;
  fs::remove_all(vdir, ec);
  return 0;
}
