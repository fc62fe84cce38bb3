// A folder grant's full pass over real folders beside recollindex and beside the bare model runs
// it is made of, measured in one run:
//   - "code": a tree of Python sources (copied from the system's Python library) through
//     indexer::index_folder with the generated test embedder, against recollindex of the same
//     folder (goal: at most 2x wall); the pass's processor time over its wall time shows how
//     many cores it kept busy;
//   - "docs": the same for a documents folder: the system's HTML manuals and PDFs made from the
//     system's package change logs (goal: at most 2x);
//   - "embed": with VELMORRITH_BENCH_EMBEDDER naming a model of the shipped embedder's size
//     (scripts/gen_bench_embedder.py), a pass over part of the documents folder with that model
//     and with the test embedder; the embedding stage is the first pass less the second. Beside
//     it, the same model run bare by ONNX Runtime over the same chunk texts, one text per run as
//     the indexer feeds it: the serial baseline (one session, two intra-op threads) and the best
//     layout on the cores this process may use (sessions x intra-op threads, searched here).
//     Goals: the stage at most 1.3x the best bare layout, and at most 0.5x the serial baseline on
//     15 cores (0.7x on 4, e.g. under taskset -c 0-3). Also: a live question's local part (its
//     embedding on the shared session and a hybrid search) alone and while the grant runs (goal:
//     p95 at most 1.5x), and the memory one more session holds;
//   - "memory": the same model's grant over the documents: the process's peak resident memory,
//     the stage's time, whether every stored vector is embed(text)'s, and bare runs from one
//     thread per core on a session each against one session they share;
//   - "quit": such a grant stopped while it embeds, idle and beside a busy loop per core
//     (VELMORRITH_BENCH_LOAD_PER_CORE of them) in other processes: the time to the pass's return.
// Rounds alternate their order so a loaded machine's drift falls on both sides; figures are
// medians. Arguments pick the parts; VELMORRITH_BENCH_ROUNDS sets the rounds (default 3),
// VELMORRITH_BENCH_FILES the files per folder (default 3000), VELMORRITH_BENCH_EMBED_FILES the
// documents of the embedding part (default 60), VELMORRITH_BENCH_EMBED_SESSIONS the embedding
// stage's sessions (default: one per usable core).

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "percentiles.hpp"
#include "bench_programs.hpp"
#include "folder_setup.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/folder_passes.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/support/clock.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmorrith::bench::on_path;
using velmorrith::bench::run_recollindex;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double cpu_ms(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

using velmorrith::bench::median;

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

double load_average() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

// ---- folders

struct Folder {
  fs::path root;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

void put(Folder& f, const fs::path& rel, const std::string& content) {
  fs::create_directories((f.root / rel).parent_path());
  std::ofstream(f.root / rel, std::ios::binary) << content;
  ++f.files;
  f.bytes += content.size();
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<fs::path> sorted_files(const fs::path& top, const std::function<bool(const fs::path&)>& keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(top, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && keep(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Python sources of the system's library, in path order, layout kept.
Folder code_tree(const fs::path& root, std::size_t limit) {
  Folder f{root};
  for (const char* lib : {"/usr/lib/python3.11", "/usr/lib/python3"}) {
    for (const auto& p : sorted_files(lib, [](const fs::path& p) {
           return p.extension() == ".py" && p.native().find("__pycache__") == std::string::npos;
         })) {
      if (f.files >= limit) return f;
      put(f, fs::path(fs::path(lib).filename()) / p.lexically_relative(lib), read_all(p));
    }
  }
  return f;
}

std::string gunzip(const fs::path& p) {
  gzFile g = ::gzopen(p.c_str(), "rb");
  if (!g) return {};
  std::string out;
  char buf[65536];
  for (int n; (n = ::gzread(g, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::gzclose(g);
  return out;
}

// Printable ASCII lines of at most 90 characters, at most `lines` of them.
std::string page_text(std::string_view text, std::size_t lines) {
  std::string out;
  std::size_t n = 0, col = 0;
  for (char c : text) {
    if (n >= lines) break;
    if (c == '\n' || col >= 90) {
      out += '\n';
      ++n;
      col = 0;
      if (c == '\n') continue;
    }
    if (c == '\t') c = ' ';
    if (c < 32 || c > 126) continue;
    out += c;
    ++col;
  }
  return out;
}

// The system's HTML manuals, then PDFs of two to four pages from the packages' change logs.
Folder docs_folder(const fs::path& root, std::size_t limit) {
  Folder f{root};
  for (const auto& p : sorted_files("/usr/share/doc", [](const fs::path& p) {
         const auto e = p.extension();
         return e == ".html" || e == ".htm";
       })) {
    if (f.files >= limit / 3) break;
    put(f, fs::path("html") / p.lexically_relative("/usr/share/doc"), read_all(p));
  }
  std::vector<fs::path> logs = sorted_files("/usr/share/doc", [](const fs::path& p) {
    return p.filename() == "changelog.Debian.gz" || p.filename() == "changelog.gz";
  });
  for (std::size_t i = 0; f.files < limit && !logs.empty(); ++i) {
    const std::string text = gunzip(logs[i % logs.size()]);
    if (text.size() < 200) {
      if (i > 4 * logs.size()) break;
      continue;
    }
    std::vector<std::string> pages;
    const std::size_t count = 2 + i % 3;
    // Later rounds over the same log start further into it, so the pages differ.
    std::size_t at = (i / logs.size()) * 2500 % text.size();
    for (std::size_t k = 0; k < count && at < text.size(); ++k) {
      pages.push_back(page_text(std::string_view(text).substr(at), 45));
      at += 2500;
    }
    if (pages.empty()) continue;
    put(f, fs::path("pdf") / ("log" + std::to_string(i) + ".pdf"), pdf_fixture::text_pdf(pdf_fixture::pages_of(pages)));
  }
  return f;
}

// ---- our side

struct PassRun {
  double wall_ms = 0, cpu_ms = 0;
  std::uint64_t chunks = 0, embedded = 0, files = 0;
};

// What the passes run with: the machine's own, but for the embedding sessions that
// VELMORRITH_BENCH_EMBED_SESSIONS asks for.
indexer::IndexEnvironment bench_env = bench::build_environment();

PassRun index_pass(const Folder& folder, const embedding::Embedder& embedder, const fs::path& store_path,
                   const indexer::IndexEnvironment& env = bench_env) {
  fs::remove(store_path);
  fs::remove(store_path.string() + "-wal");
  fs::remove(store_path.string() + "-shm");
  auto opened = store::Store::open(store_path);
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().to_string().c_str());
    std::exit(1);
  }
  indexer::StoreLock lock("local index lock", std::move(*opened));
  {
    auto g = lock.lock();
    (void)(*g)->upsert_source("bench", "bench", "local_only");
    (void)(*g)->set_root_path("bench", folder.root.string());
  }
  indexer::IndexProgressSink quiet;
  const double c = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN);
  const auto s = Clock::now();
  auto r = indexer::index_folder(lock, embedder, "bench", folder.root, quiet, {.env = env});
  PassRun out;
  out.wall_ms = ms_since(s);
  out.cpu_ms = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN) - c;
  if (!r) {
    std::fprintf(stderr, "index: %s\n", r.error().to_string().c_str());
    std::exit(1);
  }
  out.chunks = r->chunks_written;
  out.embedded = r->chunks_embedded;
  out.files = r->files_indexed;
  return out;
}

// ---- recoll

PassRun recoll_pass(const Folder& folder, const fs::path& conf) {
  fs::remove_all(conf);
  const double c = cpu_ms(RUSAGE_CHILDREN);
  const auto s = Clock::now();
  const int rc = run_recollindex(folder.root, conf);
  PassRun out;
  out.wall_ms = ms_since(s);
  out.cpu_ms = cpu_ms(RUSAGE_CHILDREN) - c;
  if (rc != 0) {
    std::fprintf(stderr, "recollindex exited with %d (see %s)\n", rc, (conf / "index.log").c_str());
    std::exit(1);
  }
  return out;
}

void compare_with_recoll(const char* name, const Folder& folder, const embedding::Embedder& embedder,
                         const fs::path& dir, int rounds) {
  std::vector<double> ours, ours_cpu, theirs, theirs_cpu, serial, serial_cpu;
  PassRun last;
  for (int r = 0; r < rounds; ++r) {
    auto one_ours = [&] {
      last = index_pass(folder, embedder, dir / "bench.sqlite3");
      ours.push_back(last.wall_ms);
      ours_cpu.push_back(last.cpu_ms);
      // The same pass reading one file after the other, as before the first pass had workers.
      if (std::getenv("VELMORRITH_BENCH_NO_SERIAL") != nullptr) return;
      indexer::IndexEnvironment serial_env = bench_env;
      serial_env.prepare_workers = 1;
      const PassRun one = index_pass(folder, embedder, dir / "serial.sqlite3", serial_env);
      serial.push_back(one.wall_ms);
      serial_cpu.push_back(one.cpu_ms);
    };
    auto one_theirs = [&] {
      const PassRun p = recoll_pass(folder, dir / "recoll");
      theirs.push_back(p.wall_ms);
      theirs_cpu.push_back(p.cpu_ms);
    };
    if (r % 2 == 0) {
      one_ours();
      one_theirs();
    } else {
      one_theirs();
      one_ours();
    }
  }
  const double o = median(ours), t = median(theirs);
  std::printf("%s: %zu files, %.1f MB, %llu files indexed, %llu chunks (load average %.1f)\n", name, folder.files,
              folder.bytes / 1e6, static_cast<unsigned long long>(last.files), static_cast<unsigned long long>(last.chunks),
              load_average());
  std::printf("  index_folder   %9.1f ms  cpu %9.1f ms (%.2f cores)\n", o, median(ours_cpu), median(ours_cpu) / o);
  if (!serial.empty()) std::printf("  one file at a time %5.1f ms  cpu %9.1f ms (%.2f cores), %.2fx recollindex\n", median(serial),
              median(serial_cpu), median(serial_cpu) / median(serial), median(serial) / t);
  std::printf("  recollindex    %9.1f ms  cpu %9.1f ms (%.2f cores)\n", t, median(theirs_cpu), median(theirs_cpu) / t);
  std::printf("  ours / recoll  %9.2fx (goal <= 2x)   rounds:", o / t);
  for (std::size_t i = 0; i < ours.size(); ++i) std::printf(" %.0f/%.0f", ours[i], theirs[i]);
  std::printf("\n");
}

// ---- the embedding stage against bare runs

std::vector<std::string> embedded_texts(const fs::path& store_path) {
  auto opened = store::Store::open(store_path);
  std::vector<std::string> out;
  if (!opened) return out;
  auto st = opened->connection().prepare("SELECT DISTINCT text FROM chunks ORDER BY rowid");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(*st->text(0));
  }
  return out;
}

using Inputs = std::vector<platform::ort::InputTensor>;

// Each text's three input tensors, one text per run as the indexer feeds it.
std::vector<Inputs> bare_inputs(const tokenizer::Tokenizer& tok, const std::vector<std::string>& texts) {
  std::vector<Inputs> all;
  for (const auto& t : texts) {
    auto e = tok.encode(t, true);
    if (!e) continue;
    const std::size_t w = std::min<std::size_t>(e->ids.size(), embedding::kMaxTokens);
    Inputs in(3);
    const char* names[] = {"input_ids", "attention_mask", "token_type_ids"};
    for (int k = 0; k < 3; ++k) {
      in[k].name = names[k];
      in[k].shape = {1, static_cast<std::int64_t>(w)};
      in[k].is_int64 = true;
      in[k].int64s.assign(w, 0);
    }
    for (std::size_t p = 0; p < w; ++p) {
      in[0].int64s[p] = e->ids[p];
      in[1].int64s[p] = 1;
    }
    all.push_back(std::move(in));
  }
  return all;
}

// `weights_apart`: the setting the indexer's extra sessions use (weights outside the runtime's pool).
std::unique_ptr<platform::ort::Session> bare_session(platform::ort::Runtime& runtime, const fs::path& model,
                                                     int threads, bool weights_apart = false) {
  platform::ort::SessionConfig config;
  config.intra_op_threads = threads;
  config.inter_op_threads = 1;
  config.config_entries = {{"session.intra_op.allow_spinning", "0"}, {"session.inter_op.allow_spinning", "0"}};
  if (weights_apart) config.config_entries.emplace_back("session.use_device_allocator_for_initializers", "1");
  auto session = runtime.open_session(model, config);
  if (!session) {
    std::fprintf(stderr, "bare session: %s\n", session.error().message.c_str());
    std::exit(1);
  }
  return std::move(*session);
}

// A layout of bare ONNX Runtime over the texts: `sessions` threads, each with a session of its
// own with `threads` intra-op threads, taking the next text as they finish one. Sessions are
// opened before the clock starts: only the runs are timed.
struct Layout {
  int sessions = 1, threads = 2;
};

double bare_runs_ms(platform::ort::Runtime& runtime, const fs::path& model, const std::vector<Inputs>& all,
                    Layout layout) {
  std::vector<std::unique_ptr<platform::ort::Session>> sessions;
  for (int s = 0; s < layout.sessions; ++s) sessions.push_back(bare_session(runtime, model, layout.threads));
  const std::vector<std::string> outputs = {"last_hidden_state"};
  std::atomic<std::size_t> next{0};
  auto work = [&](platform::ort::Session& session) {
    for (std::size_t i; (i = next.fetch_add(1)) < all.size();) {
      auto r = session.run(std::span<const platform::ort::InputTensor>(all[i]), outputs);
      if (!r) {
        std::fprintf(stderr, "bare run: %s\n", r.error().message.c_str());
        std::exit(1);
      }
    }
  };
  const auto s = Clock::now();
  if (layout.sessions == 1) {
    work(*sessions.front());
  } else {
    std::vector<std::thread> threads;
    for (auto& session : sessions) threads.emplace_back([&, p = session.get()] { work(*p); });
    for (auto& t : threads) t.join();
  }
  return ms_since(s);
}

std::uint64_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}


// The processors this process may run on (a taskset narrows them).
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  return std::max(1, CPU_COUNT(&set));
}

// The layouts tried: every sessions x threads that fills the cores (or one short of them), with
// 1 to 4 intra-op threads per session, and one session with every core.
std::vector<Layout> layouts_to_try(int cores) {
  std::vector<Layout> out;
  for (int t = 1; t <= std::min(4, cores); ++t) {
    for (int s : {cores / t, (cores - 1) / t}) {
      if (s < 1) continue;
      if (std::none_of(out.begin(), out.end(), [&](const Layout& l) { return l.sessions == s && l.threads == t; })) {
        out.push_back({s, t});
      }
    }
  }
  if (cores > 4) out.push_back({1, cores});
  return out;
}

// A live question's local part, as the live road runs it while a grant embeds: the question's
// vector on the embedder's shared session, then the hybrid search of a store, top 6.
struct LiveQuestions {
  const embedding::Embedder& embedder;
  store::Store& db;
  dense_index::DenseCache& cache;
  std::vector<std::string> questions;

  double ask(std::size_t i) {
    const std::string& q = questions[i % questions.size()];
    const auto s = Clock::now();
    auto v = embedder.embed(q);
    if (!v) {
      std::fprintf(stderr, "live question: %s\n", v.error().text().c_str());
      std::exit(1);
    }
    auto hits = search::hybrid_search(db.connection(), cache, q, *v, 6, std::nullopt);
    if (!hits) {
      std::fprintf(stderr, "live search: %s\n", hits.error().to_string().c_str());
      std::exit(1);
    }
    return ms_since(s);
  }
};

// The 95th percentile (nearest rank) of `v`.
double p95(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(v.size()))) - 1];
}

std::vector<std::string> live_question_texts() {
  const char* starts[] = {"how do we", "what did the team say about", "when will we", "why does the package",
                          "can you explain how to"};
  const char* ends[] = {"fix the upload bug in the new release", "change the default file type",
                        "build the package for the next version", "handle the data of an old list",
                        "name the value in the error message"};
  std::vector<std::string> out;
  for (const char* a : starts) {
    for (const char* b : ends) out.push_back(std::string(a) + " " + b);
  }
  return out;
}


// ---- memory and stops of the embedding stage

// A line of /proc/self/status in kB ("VmRSS:", "VmHWM:").
std::uint64_t status_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

struct PeakRun {
  double ms = 0;         // wall time
  double peak_mb = 0;    // the process's peak resident memory while it ran
  double growth_mb = 0;  // that peak less the resident memory just before
  double runs_mb = 0;    // bare runs: the peak while running less the memory once opened
};

void reset_peak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Runs `f` with the process's peak resident memory reset first (freed heap handed back, so
// that a later measure does not count memory an earlier one left behind).
PeakRun with_peak(const std::function<void()>& f) {
  reset_peak();
  const double before = static_cast<double>(status_kb("VmRSS:"));
  const auto s = Clock::now();
  f();
  PeakRun out;
  out.ms = ms_since(s);
  const double peak = static_cast<double>(status_kb("VmHWM:"));
  out.peak_mb = peak / 1024.0;
  out.growth_mb = (peak - before) / 1024.0;
  return out;
}

// Bare runs of the model over the texts from `threads` threads: on a session each ("apart": the
// stage's layout before its workers shared the weights: weights outside the pool, the pool
// kept) or on one session they all run (its pool off, or on and shrunk after every run).
enum class Sharing { kSessionEach, kOneNoPool, kOneShrunkPool, kOnePool, kOnePoolPiecemeal };

PeakRun bare_threads(platform::ort::Runtime& runtime, const fs::path& model, const std::vector<Inputs>& all,
                     int threads, Sharing sharing) {
  auto config_for = [&] {
    platform::ort::SessionConfig config;
    config.intra_op_threads = 1;
    config.inter_op_threads = 1;
    config.config_entries = {{"session.intra_op.allow_spinning", "0"}, {"session.inter_op.allow_spinning", "0"}};
    if (sharing == Sharing::kSessionEach) {
      config.config_entries.emplace_back("session.use_device_allocator_for_initializers", "1");
    }
    using Buffers = platform::ort::SessionConfig::Buffers;
    config.buffers = sharing == Sharing::kOneNoPool ? Buffers::kHeap : Buffers::kPool;
    config.memory_pattern = sharing != Sharing::kOnePoolPiecemeal;
    return config;
  };
  platform::ort::RunControl control;
  control.shrink_arena = sharing == Sharing::kOneShrunkPool;
  const std::vector<std::string> outputs = {"last_hidden_state"};
  double opened_kb = 0;
  PeakRun out = with_peak([&] {
    std::vector<std::unique_ptr<platform::ort::Session>> sessions;
    for (int s = 0; s < (sharing == Sharing::kSessionEach ? threads : 1); ++s) {
      auto opened = runtime.open_session(model, config_for());
      if (!opened) {
        std::fprintf(stderr, "bare session: %s\n", opened.error().message.c_str());
        std::exit(1);
      }
      sessions.push_back(std::move(*opened));
    }
    reset_peak();
    opened_kb = static_cast<double>(status_kb("VmRSS:"));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      platform::ort::Session& session = *sessions[sharing == Sharing::kSessionEach ? t : 0];
      pool.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < all.size();) {
          auto r = session.run(std::span<const platform::ort::InputTensor>(all[i]), outputs, control);
          if (!r) {
            std::fprintf(stderr, "bare run: %s\n", r.error().message.c_str());
            std::exit(1);
          }
        }
      });
    }
    for (auto& t : pool) t.join();
  });
  out.runs_mb = out.peak_mb - opened_kb / 1024.0;
  return out;
}

// Texts whose stored vector differs from the embedder's own vector of the text.
std::size_t vectors_unlike_embed(const fs::path& store_path, const embedding::Embedder& embedder, std::size_t& checked) {
  auto opened = store::Store::open(store_path);
  checked = 0;
  if (!opened) return 0;
  auto st = opened->connection().prepare(
      "SELECT c.text, v.embedding FROM chunks c JOIN chunk_vectors v ON v.source_id = c.source_id AND "
      "v.chunk_id = c.id WHERE c.version_removed IS NULL");
  std::size_t differ = 0;
  if (!st) return 0;
  while (st->step().value_or(false)) {
    auto want = embedder.embed(*st->text(0));
    ++checked;
    if (!want || store::encode_embedding(*want) != *st->blob(1)) ++differ;
  }
  return differ;
}

// Busy loops at normal priority in child processes, one per usable core times `per_core`,
// pinned where this process may run; ended and reaped when this goes.
class LoadGenerator {
 public:
  explicit LoadGenerator(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile std::uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~LoadGenerator() {
    for (pid_t p : children_) ::kill(p, SIGKILL);
    for (pid_t p : children_) ::waitpid(p, nullptr, 0);
  }
  LoadGenerator(const LoadGenerator&) = delete;
  LoadGenerator& operator=(const LoadGenerator&) = delete;

 private:
  std::vector<pid_t> children_;
};

// A grant's pass that is stopped once the embedding is under way (its first file done, and
// `after` more): the time from the stop to the pass's return, every worker joined.
class StoppingSink final : public indexer::IndexProgressSink {
 public:
  std::stop_source stop;
  std::atomic<bool> started{false};
  void progress(const indexer::IndexProgressUpdate& u) override {
    if (u.files_done > 0) started = true;
  }
  std::stop_token stop_token() override { return stop.get_token(); }
};

double stop_during_pass(const Folder& folder, const embedding::Embedder& embedder, const fs::path& store_path,
                        std::chrono::milliseconds after) {
  fs::remove(store_path);
  auto opened = store::Store::open(store_path);
  if (!opened) std::exit(1);
  indexer::StoreLock lock("local index lock", std::move(*opened));
  {
    auto g = lock.lock();
    (void)(*g)->upsert_source("bench", "bench", "local_only");
    (void)(*g)->set_root_path("bench", folder.root.string());
  }
  StoppingSink sink;
  std::atomic<bool> done{false};
  Clock::time_point returned;
  std::thread pass([&] {
    (void)indexer::index_folder(lock, embedder, "bench", folder.root, sink, {.env = bench_env});
    returned = Clock::now();
    done = true;
  });
  while (!sink.started.load() && !done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(after);
  const auto asked = Clock::now();
  sink.stop.request_stop();
  pass.join();
  if (returned < asked) return -1;  // the pass ended before the stop
  return std::chrono::duration<double, std::milli>(returned - asked).count();
}

// The model of the shipped embedder's size that $VELMORRITH_BENCH_EMBEDDER names (from
// scripts/gen_bench_embedder.py), with the bench vocabulary's tokenizer, for the bench parts
// named `parts`. Nothing, said in a line, when the variable is unset; a failure, said on stderr,
// when the model or the vocabulary does not load.
struct FullEmbedder {
  fs::path model;
  std::expected<std::shared_ptr<embedding::Embedder>, embedding::EmbedError> full;
  std::expected<tokenizer::Tokenizer, std::string> tok;
};

std::expected<std::optional<FullEmbedder>, std::monostate> full_embedder(const char* parts) {
  const char* model = std::getenv("VELMORRITH_BENCH_EMBEDDER");
  if (!model || !*model) {
    std::printf("%s: set VELMORRITH_BENCH_EMBEDDER to a model from scripts/gen_bench_embedder.py\n", parts);
    return std::optional<FullEmbedder>();
  }
  const fs::path vocab = VELMORRITH_BENCH_VOCAB;
  FullEmbedder e{model, embedding::Embedder::load(model, vocab), embedding::build_bert_tokenizer(vocab)};
  if (!e.full || !e.tok) {
    std::fprintf(stderr, "no bench embedder: %s\n", e.full ? e.tok.error().c_str() : e.full.error().text().c_str());
    return std::unexpected(std::monostate());
  }
  return std::optional<FullEmbedder>(std::move(e));
}


// ---- the parts

// What every part measures with: the bench's folder, the runtime, the test embedder and the
// number of rounds.
struct Setup {
  fs::path dir;
  std::shared_ptr<platform::ort::Runtime> runtime;
  std::shared_ptr<embedding::Embedder> test_embedder;
  int rounds = 3;
};

std::size_t embed_files() { return env_count("VELMORRITH_BENCH_EMBED_FILES", 60); }

// VELMORRITH_BENCH_EMBED_SESSIONS tries the stage with another number of sessions.
void take_embed_sessions() {
  if (const std::size_t n = env_count("VELMORRITH_BENCH_EMBED_SESSIONS", 0); n != 0) {
    bench_env.embed_sessions = n;
  }
}

// What the parts with the model of the shipped embedder's size run with: that model (its file,
// the embedder over it and its tokenizer), the folder they index and the cores they may use.
struct ModelPart {
  const Setup& setup;
  const fs::path& model;
  const embedding::Embedder& full;
  const tokenizer::Tokenizer& tok;
  const Folder& folder;
  int cores = 1;
};

ModelPart model_part(const Setup& setup, const FullEmbedder& e, const Folder& folder) {
  return ModelPart{.setup = setup, .model = e.model, .full = **e.full, .tok = *e.tok, .folder = folder, .cores = usable_cores()};
}

// ---- the embedding part

struct EmbedRounds {
  std::vector<double> with_model, with_table, bare, best_bare, alone, during;
  PassRun last;
  std::vector<std::string> texts;
  std::vector<Inputs> inputs;
  Layout best;
};

// The search of bare layouts, once: each layout over the same texts, printed; the fastest.
Layout best_layout(const ModelPart& p, const std::vector<Inputs>& inputs) {
  Layout best;
  double best_ms = 0;
  std::printf("  layouts of bare runs on %d cores (sessions x intra-op threads):", p.cores);
  for (const Layout& l : layouts_to_try(p.cores)) {
    const double ms = bare_runs_ms(*p.setup.runtime, p.model, inputs, l);
    std::printf(" %dx%d %.0f ms", l.sessions, l.threads, ms);
    if (best_ms == 0 || ms < best_ms) best_ms = ms, best = l;
  }
  std::printf("\n");
  return best;
}

// A copy of the indexed store for the live questions; nothing, said on stderr, when it does not
// open.
std::optional<store::Store> open_live_store(const fs::path& dir) {
  fs::copy_file(dir / "embed.sqlite3", dir / "live.sqlite3", fs::copy_options::overwrite_existing);
  auto opened = store::Store::open(dir / "live.sqlite3");
  if (!opened) {
    std::fprintf(stderr, "live store: %s\n", opened.error().to_string().c_str());
    return std::nullopt;
  }
  return std::move(*opened);
}

// A live question, alone (before and after, so a loaded machine's drift falls on both sides)
// and while one more pass of the grant runs.
void ask_around_a_pass(const ModelPart& p, LiveQuestions& live, EmbedRounds& r) {
  auto ask_alone = [&] {
    for (std::size_t i = 0; i < 30; ++i) {
      r.alone.push_back(live.ask(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  ask_alone();
  std::atomic<bool> grant_done{false};
  std::thread asker([&] {
    for (std::size_t i = 0; !grant_done.load(); ++i) {
      r.during.push_back(live.ask(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  (void)index_pass(p.folder, p.full, p.setup.dir / "during.sqlite3");
  grant_done = true;
  asker.join();
  ask_alone();
}

// The rounds: the pass with the model and with the test table, the bare runs serial and in the
// best layout, and the live questions on a copy of the indexed store. Nothing, said on stderr,
// when that copy does not open.
std::optional<EmbedRounds> embed_rounds(const ModelPart& p) {
  const fs::path& dir = p.setup.dir;
  EmbedRounds r;
  support::SystemClock clock;
  dense_index::DenseCache live_cache(clock);
  std::optional<store::Store> live_db;
  std::optional<LiveQuestions> live;
  for (int round = 0; round < p.setup.rounds; ++round) {
    r.last = index_pass(p.folder, p.full, dir / "embed.sqlite3");
    r.with_model.push_back(r.last.wall_ms);
    if (r.texts.empty()) {
      r.texts = embedded_texts(dir / "embed.sqlite3");
      r.inputs = bare_inputs(p.tok, r.texts);
      r.best = best_layout(p, r.inputs);
    }
    r.with_table.push_back(index_pass(p.folder, *p.setup.test_embedder, dir / "table.sqlite3").wall_ms);
    r.bare.push_back(bare_runs_ms(*p.setup.runtime, p.model, r.inputs, Layout{1, 2}));
    r.best_bare.push_back(bare_runs_ms(*p.setup.runtime, p.model, r.inputs, r.best));
    if (!live) {
      live_db = open_live_store(dir);
      if (!live_db) return std::nullopt;
      live.emplace(LiveQuestions{p.full, *live_db, live_cache, live_question_texts()});
      (void)live->ask(0);  // the first search reads the dense table
    }
    ask_around_a_pass(p, *live, r);
  }
  return r;
}

void print_embed_stage(const ModelPart& p, const EmbedRounds& r) {
  const double m = median(r.with_model), t = median(r.with_table), b = median(r.bare), bb = median(r.best_bare);
  std::printf("embedding stage: %zu documents, %llu chunks, %llu texts embedded, %zu distinct texts (load average %.1f)\n",
              p.folder.files, static_cast<unsigned long long>(r.last.chunks),
              static_cast<unsigned long long>(r.last.embedded), r.texts.size(), load_average());
  std::printf("  pass with the model       %9.1f ms\n", m);
  std::printf("  pass with the test table  %9.1f ms\n", t);
  std::printf("  bare runs, one text each  %9.1f ms (one session, two intra-op threads, serial)\n", b);
  std::printf("  best bare layout          %9.1f ms (%d sessions x %d intra-op threads on %d cores)\n", bb,
              r.best.sessions, r.best.threads, p.cores);
  std::printf("  embedding stage           %9.1f ms: %.2fx the best bare layout (goal <= 1.3x), %.2fx the serial bare runs\n",
              m - t, (m - t) / bb, (m - t) / b);
  std::printf("  live question (embedding + hybrid search): p95 %.1f ms alone, %.1f ms while the grant runs "
              "(%zu and %zu questions): %.2fx (goal <= 1.5x)\n",
              p95(r.alone), p95(r.during), r.alone.size(), r.during.size(), p95(r.during) / p95(r.alone));
}

// What one more session holds, with the runtime's default settings and with those of the
// indexer's extra sessions: heap in use (freed blocks a later session reuses do not count),
// after opening it and 40 runs.
void print_session_memory(const ModelPart& p, const std::vector<Inputs>& inputs) {
  const std::vector<std::string> outputs = {"last_hidden_state"};
  for (const bool apart : {false, true}) {
    const std::uint64_t heap_before = heap_in_use();
    const auto opening = Clock::now();
    auto extra = bare_session(*p.setup.runtime, p.model, 1, apart);
    const double open_ms = ms_since(opening);
    const std::uint64_t opened = heap_in_use();
    for (std::size_t i = 0; i < std::min<std::size_t>(inputs.size(), 40); ++i) {
      (void)extra->run(std::span<const platform::ort::InputTensor>(inputs[i]), outputs);
    }
    std::printf("  one more session%s: %.1f MB once opened (in %.0f ms), %.1f MB after 40 runs\n",
                apart ? " (weights outside the pool, as the indexer's)" : " (runtime defaults)",
                static_cast<double>(opened - heap_before) / 1e6, open_ms,
                static_cast<double>(heap_in_use() - heap_before) / 1e6);
  }
}

// Whether a text's vector would stay the same in a batch of two texts of equal token count
// (it would need to, for the index to hold the same vectors if the indexer batched).
void print_batch_difference(const ModelPart& p, const std::vector<std::string>& texts) {
  double worst = 0.0;
  std::size_t pairs = 0;
  std::map<std::size_t, std::size_t> first_of_length;
  for (std::size_t i = 0; i < texts.size() && pairs < 20; ++i) {
    auto e = p.tok.encode(texts[i], true);
    if (!e) continue;
    const auto [at, fresh] = first_of_length.emplace(std::min(e->ids.size(), embedding::kMaxTokens), i);
    if (fresh) continue;
    const std::size_t j = at->second;
    auto alone = p.full.embed(texts[j]);
    auto both = p.full.embed_batch(std::vector<std::string>{texts[j], texts[i]});
    if (!alone || !both) continue;
    for (std::size_t d = 0; d < embedding::kDimension; ++d) {
      worst = std::max(worst, static_cast<double>(std::abs((*alone)[d] - (*both)[0][d])));
    }
    ++pairs;
  }
  std::printf("  a text alone and in a batch of two of its length: %zu pairs, largest difference %.3g\n", pairs, worst);
}

int embed_part(const ModelPart& p) {
  take_embed_sessions();
  const auto rounds = embed_rounds(p);
  if (!rounds) return 1;
  print_embed_stage(p, *rounds);
  print_session_memory(p, rounds->inputs);
  print_batch_difference(p, rounds->texts);
  return 0;
}

// ---- the stage's memory

constexpr Sharing kSharings[] = {Sharing::kSessionEach, Sharing::kOneNoPool, Sharing::kOnePool, Sharing::kOneShrunkPool,
                                 Sharing::kOnePoolPiecemeal};
constexpr const char* kSharingNames[] = {"a session each (pool kept)", "one session, no pool", "one session, one pool",
                                         "one session, pool shrunk a run", "one session, one pool, piecemeal"};
constexpr int kKinds = 5;

struct MemoryRounds {
  std::vector<double> stage_ms, peaks, growths, serial_ms, table_growths;
  std::vector<double> bare_ms[kKinds], bare_mb[kKinds], bare_runs_mb[kKinds];
  std::vector<Inputs> inputs;
  std::size_t differ = 0, checked = 0;
};

MemoryRounds memory_rounds(const ModelPart& p) {
  const fs::path& dir = p.setup.dir;
  MemoryRounds m;
  for (int r = 0; r < p.setup.rounds; ++r) {
    PassRun pass;
    const PeakRun grant = with_peak([&] { pass = index_pass(p.folder, p.full, dir / "memory.sqlite3"); });
    double table = 0;
    const PeakRun table_run =
        with_peak([&] { table = index_pass(p.folder, *p.setup.test_embedder, dir / "memory-table.sqlite3").wall_ms; });
    m.table_growths.push_back(table_run.growth_mb);
    m.stage_ms.push_back(grant.ms - table);
    m.peaks.push_back(grant.peak_mb);
    m.growths.push_back(grant.growth_mb);
    if (m.inputs.empty()) {
      m.inputs = bare_inputs(p.tok, embedded_texts(dir / "memory.sqlite3"));
      m.differ = vectors_unlike_embed(dir / "memory.sqlite3", p.full, m.checked);
    }
    for (int k = 0; k < kKinds; ++k) {
      const PeakRun b = bare_threads(*p.setup.runtime, p.model, m.inputs, p.cores, kSharings[k]);
      m.bare_ms[k].push_back(b.ms), m.bare_mb[k].push_back(b.growth_mb), m.bare_runs_mb[k].push_back(b.runs_mb);
    }
    m.serial_ms.push_back(bare_runs_ms(*p.setup.runtime, p.model, m.inputs, Layout{1, 2}));
  }
  return m;
}

void print_memory(const ModelPart& p, const MemoryRounds& m) {
  std::printf("stage memory on %d cores: %zu documents, %zu texts (load average %.1f)\n", p.cores, p.folder.files,
              m.inputs.size(), load_average());
  std::printf("  grant with the model: peak resident %.0f MB (%.0f MB above the start), embedding stage %.0f ms\n",
              median(m.peaks), median(m.growths), median(m.stage_ms));
  std::vector<double> widths;
  for (const Inputs& in : m.inputs) widths.push_back(static_cast<double>(in[0].shape[1]));
  std::sort(widths.begin(), widths.end());
  if (!widths.empty()) {
    std::printf("  tokens a text: median %.0f, 90th percentile %.0f, most %.0f\n", median(widths),
                widths[widths.size() * 9 / 10], widths.back());
  }
  std::printf("  the same grant with the test embedder (a table, no model): %.0f MB above the start\n",
              median(m.table_growths));
  std::printf("  stored vectors unlike embed(text): %zu of %zu\n", m.differ, m.checked);
  std::printf("  bare runs from %d threads: peak growth (of it, the runs'), time:\n", p.cores);
  for (int k = 0; k < kKinds; ++k) {
    std::printf("    %-32s %6.0f MB (%5.0f MB) %8.0f ms: %.2fx the memory, %.2fx the time of a session each\n",
                kSharingNames[k], median(m.bare_mb[k]), median(m.bare_runs_mb[k]), median(m.bare_ms[k]),
                median(m.bare_mb[k]) / median(m.bare_mb[0]), median(m.bare_ms[k]) / median(m.bare_ms[0]));
  }
  std::printf("  embedding stage %.0f ms: %.2fx a session each, %.2fx the serial bare runs (%.0f ms)\n", median(m.stage_ms),
              median(m.stage_ms) / median(m.bare_ms[0]), median(m.stage_ms) / median(m.serial_ms), median(m.serial_ms));
}

// ---- the stage's stops

void quit_part(const ModelPart& p) {
  const int per_core = static_cast<int>(env_count("VELMORRITH_BENCH_LOAD_PER_CORE", 1));
  std::vector<double> alone, loaded;
  for (int r = 0; r < p.setup.rounds; ++r) {
    const auto after = std::chrono::milliseconds(200 + 300 * r);
    alone.push_back(stop_during_pass(p.folder, p.full, p.setup.dir / "quit.sqlite3", after));
    LoadGenerator load(p.cores * per_core);
    loaded.push_back(stop_during_pass(p.folder, p.full, p.setup.dir / "quit.sqlite3", after));
  }
  std::printf("stop during a grant on %d cores: ms from the stop to the pass's return\n", p.cores);
  std::printf("  idle:");
  for (double v : alone) std::printf(" %.0f", v);
  std::printf("\n  beside %d busy loops at normal priority (load average %.1f):", p.cores * per_core, load_average());
  for (double v : loaded) std::printf(" %.0f", v);
  std::printf("\n  worst under load %.0f ms (goal < 1000 ms)\n", *std::max_element(loaded.begin(), loaded.end()));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto wanted = [&](std::string_view part) {
    if (argc < 2) {
      return (part != "embed" && part != "memory" && part != "quit") || std::getenv("VELMORRITH_BENCH_EMBEDDER") != nullptr;
    }
    for (int i = 1; i < argc; ++i) {
      if (part == argv[i]) return true;
    }
    return false;
  };
  // The folder, the runtime and the test embedder every part uses.
  Setup setup;
  setup.rounds = static_cast<int>(env_count("VELMORRITH_BENCH_ROUNDS", 3));
  const std::size_t files = env_count("VELMORRITH_BENCH_FILES", 3000);
  char tmpl[] = "/tmp/velmorrith-grant-bench-XXXXXX";
  setup.dir = fs::canonical(::mkdtemp(tmpl));
  const fs::path& dir = setup.dir;
  setup.runtime = bench::start_folder_runtime();
  if (!setup.runtime) return 1;
  setup.test_embedder = bench::load_test_embedder(bench::write_vocabulary(dir, bench::doc_vocabulary()));
  if (!setup.test_embedder) return 1;
  const bool have_recoll = on_path("recollindex");
  std::printf("cores online %ld, load average %.1f, rounds %d\n", ::sysconf(_SC_NPROCESSORS_ONLN), load_average(),
              setup.rounds);

  // The code tree and the documents folder beside recollindex.
  if (wanted("code")) {
    const Folder code = code_tree(dir / "code", files);
    if (have_recoll) {
      compare_with_recoll("code tree", code, *setup.test_embedder, dir, setup.rounds);
    } else {
      std::printf("recollindex: not installed\n");
    }
  }
  Folder docs;
  if (wanted("docs") || wanted("embed")) docs = docs_folder(dir / "docs", wanted("docs") ? files : embed_files());
  if (wanted("docs") && have_recoll) compare_with_recoll("documents", docs, *setup.test_embedder, dir, setup.rounds);

  // The embedding stage, with the model of the shipped embedder's size.
  if (wanted("embed")) {
    auto loaded = full_embedder("embed");
    if (!loaded) return 1;
    if (*loaded) {
      // A folder of its own when the documents part ran with more files.
      const Folder part = wanted("docs") ? docs_folder(dir / "embed-docs", embed_files()) : docs;
      if (int r = embed_part(model_part(setup, **loaded, part)); r != 0) return r;
    }
  }

  // The stage's memory and its stops, with the same model.
  if (wanted("memory") || wanted("quit")) {
    auto loaded = full_embedder("memory, quit");
    if (!loaded) return 1;
    if (*loaded) {
      if (docs.files == 0) docs = docs_folder(dir / "docs", embed_files());
      const ModelPart p = model_part(setup, **loaded, docs);
      take_embed_sessions();
      (void)p.full.embed("warm up");  // the live road's session, open before anything is measured
      if (wanted("memory")) print_memory(p, memory_rounds(p));
      if (wanted("quit")) quit_part(p);
    }
  }
  fs::remove_all(dir);
  return 0;
}
