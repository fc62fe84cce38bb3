// The folder commands beside the bare work they are made of, measured in one run with the real
// store file and the generated embedder:
//   - the folder list of 50 folders with 1,000 file issues each, through the command (a shell
//     call with its task and reply) and through its body, against the same store queries run
//     bare (goal: at most 1.2x);
//   - a local search through the loopback IPC (HTTP with the window's token, one keep-alive
//     connection) against embedding the question and running search::hybrid_search in-process
//     (goal: at most 1.5x); the in-process command call is shown beside it;
//   - a grant of a mixed folder (DOCX, PDF, HTML, Markdown, Python) through the command, in
//     files/s and MB/s, against extracting the same files bare (goal: at most 1.5x);
//   - the same folder indexed by recollindex with its own filters (when it is installed), from
//     its start until it exits and the folder is searchable, against the grant, embeddings
//     included (goal: at most 1.0x);
//   - the writers of a 200-hit search reply and of 1,000 folder records beside nlohmann::json
//     building and dumping the same values (goal: at most 1.0x).
// Figures are medians of repeated runs; ratios are ours over the baseline.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "bench_programs.hpp"
#include "folder_setup.hpp"
#include "loopback_client.hpp"
#include "report_folder.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/folder_picks.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "store_size.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/folder_passes.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "wire/wire_folders.hpp"
#include "wire/wire_retrieval.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
namespace shell = platform::shell;
namespace retrieval = desktop::retrieval;
using Clock = std::chrono::steady_clock;
using velmorrith::bench::on_path;
using velmorrith::bench::run_program;
using velmorrith::bench::run_recollindex;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class F>
double median_ms(int runs, F f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto s = Clock::now();
    f();
    t.push_back(ms_since(s));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The median wall time of each function over `runs` rounds, and the median processor time the
// whole process spent meanwhile (all threads: a command's task counts); each round runs every
// function once, the order turned by one every round, so a loaded machine's drift falls on all
// of them alike.
struct Medians {
  std::vector<double> wall, cpu, faults;
};

double minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_minflt);
}
Medians interleaved_medians(int runs, const std::vector<std::function<void()>>& fs) {
  std::vector<std::vector<double>> wall(fs.size()), cpu(fs.size()), faults(fs.size());
  for (int r = 0; r < runs; ++r) {
    for (std::size_t k = 0; k < fs.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(r)) % fs.size();
      const double c = process_cpu_ms(), f = minor_faults();
      const auto s = Clock::now();
      fs[i]();
      wall[i].push_back(ms_since(s));
      cpu[i].push_back(process_cpu_ms() - c);
      faults[i].push_back(minor_faults() - f);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Medians out;
  for (std::size_t i = 0; i < fs.size(); ++i) {
    out.wall.push_back(median(wall[i]));
    out.cpu.push_back(median(cpu[i]));
    out.faults.push_back(median(faults[i]));
  }
  return out;
}

// ---- the writers beside nlohmann::json

namespace wire = desktop::wire;
using Ordered = nlohmann::ordered_json;

Ordered nullable(const std::optional<std::string>& v) { return v ? Ordered(*v) : Ordered(nullptr); }
Ordered texts(const std::vector<std::string>& v) {
  Ordered a = Ordered::array();
  for (const auto& t : v) a.push_back(t);
  return a;
}

std::string hits_nlohmann(const std::vector<search::SearchHit>& hits, const std::optional<std::string>& consent,
                          const std::optional<std::string>& flag) {
  Ordered a = Ordered::array();
  for (const auto& h : hits) {
    Ordered o;
    o["chunk_id"] = h.id;
    o["source_id"] = h.source_id;
    o["relative_path"] = h.relative_path;
    o["text"] = h.text;
    o["context_header"] = h.context_header;
    o["origin"] = h.origin;
    o["score"] = h.score;
    o["cloud_read_grant_id"] = h.origin == "local_folder" ? nullable(consent) : Ordered(nullptr);
    o["injection_flag"] = nullable(flag);
    o["page"] = h.page ? Ordered(*h.page) : Ordered(nullptr);
    if (h.read_with_cloud) o["read_with_cloud"] = true;
    a.push_back(std::move(o));
  }
  return a.dump();
}

std::string grants_nlohmann(const std::vector<wire::FolderGrant>& grants) {
  Ordered a = Ordered::array();
  for (const auto& g : grants) {
    Ordered o;
    o["source_id"] = g.source_id;
    o["display_path"] = g.display_path;
    o["file_count"] = g.file_count;
    o["chunk_count"] = g.chunk_count;
    o["failed_file_count"] = g.failed_file_count;
    o["scan_duration_ms"] = g.scan_duration_ms ? Ordered(*g.scan_duration_ms) : Ordered(nullptr);
    o["cloud_read_grant_id"] = nullable(g.cloud_read_grant_id);
    Ordered groups = Ordered::array();
    for (const auto& s : g.skipped_files) {
      Ordered x;
      x["reason"] = s.reason;
      x["description"] = s.description;
      x["files"] = texts(s.files);
      x["count"] = s.count;
      groups.push_back(std::move(x));
    }
    o["skipped_files"] = std::move(groups);
    o["failed_files"] = texts(g.failed_files);
    o["last_indexed_at"] = nullable(g.last_indexed_at);
    if (g.waiting) {
      o["waiting"] = Ordered{{"files", g.waiting->files}, {"whole_folder", g.waiting->whole_folder},
                             {"held_for", nullable(g.waiting->held_for)}};
    } else {
      o["waiting"] = nullptr;
    }
    if (g.reading) {
      o["reading"] = Ordered{{"files", g.reading->files}, {"held_for", nullable(g.reading->held_for)}};
    } else {
      o["reading"] = nullptr;
    }
    Ordered hard = Ordered::array();
    for (const auto& h : g.hard_pages) {
      Ordered pages = Ordered::array();
      for (const auto& pg : h.pages) pages.push_back(Ordered{{"page", pg.page}, {"reason", pg.reason}});
      hard.push_back(Ordered{{"relative_path", h.relative_path}, {"pages", std::move(pages)}});
    }
    o["hard_pages"] = std::move(hard);
    o["hard_file_count"] = g.hard_file_count;
    o["cloud_reading"] = g.cloud_reading;
    o["cloud_read_pages"] = g.cloud_read_pages;
    Ordered masked = Ordered::array();
    for (const auto& m : g.masked_files) masked.push_back(Ordered{{"relative_path", m.relative_path}, {"kinds", texts(m.kinds)}});
    o["masked_files"] = std::move(masked);
    o["masked_file_count"] = g.masked_file_count;
    a.push_back(std::move(o));
  }
  return a.dump();
}

// Nanoseconds per call, the best of 5 rounds of `n` calls.
double ns_per_write(int n, const std::function<std::string()>& f) {
  double best = 1e300;
  std::size_t sink = 0;
  for (int round = 0; round < 5; ++round) {
    const auto s = Clock::now();
    for (int i = 0; i < n; ++i) sink += f().size();
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - s).count() / n);
  }
  if (sink == 0) std::printf("(nothing written)\n");
  return best;
}

int bench_writers() {
  std::vector<search::SearchHit> hits;
  for (int i = 0; i < 200; ++i) {
    search::SearchHit h;
    h.id = std::to_string(100'000 + i);
    h.source_id = i % 3 ? std::string(64, 'a' + i % 6) : "kb-" + std::to_string(i);
    h.relative_path = "projects/report " + std::to_string(i) + "/notes \"draft\".md";
    for (int w = 0; w < 60; ++w) h.text += std::string(w ? " " : "") + bench::kReportWords[(i + w) % 15];
    h.text += "\n\twith a tab and a \u00e9 accent";
    h.context_header = "Report > Section " + std::to_string(i % 7);
    h.origin = i % 3 ? "local_folder" : "synced_bundle";
    if (i % 4 == 0) h.page = static_cast<std::uint32_t>(i);
    h.read_with_cloud = i % 10 == 0;
    h.score = 1.0 / (61.0 + i);
    hits.push_back(std::move(h));
  }
  const std::optional<std::string> consent("consent-1");
  const std::optional<std::string> no_flag;
  std::vector<wire::LocalSearchHit> views;
  for (const auto& h : hits) views.push_back(wire::LocalSearchHit{h, consent, no_flag});

  std::vector<wire::FolderGrant> grants;
  for (int i = 0; i < 1000; ++i) {
    wire::FolderGrant g;
    g.source_id = std::string(64, 'a' + i % 6);
    g.display_path = "Folder " + std::to_string(i);
    g.file_count = 1000 + i;
    g.chunk_count = 10'000 + i;
    g.failed_file_count = i % 5;
    if (i % 2) g.scan_duration_ms = 1234 + i;
    if (i % 3 == 0) g.cloud_read_grant_id = "grant-" + std::to_string(i);
    g.skipped_files.push_back({"no_text", "no text layer (scanned or image-only)", {"a.pdf", "b/c.pdf"}, 25});
    for (std::uint64_t f = 0; f < g.failed_file_count; ++f) g.failed_files.push_back("failed/" + std::to_string(f) + ".docx");
    if (i % 4 == 0) g.last_indexed_at = "2025-01-31T12:00:00Z";
    if (i % 5 == 0) g.waiting = wire::FolderWaiting{3, false, std::string("live_session")};
    if (i % 7 == 0) g.reading = wire::FolderReading{2, std::nullopt};
    g.hard_pages.push_back({"scan.pdf", {{1, "no_text"}, {2, "unclear"}}});
    g.hard_file_count = 1;
    g.masked_files.push_back({".env.example", {"api_key"}});
    g.masked_file_count = 1;
    grants.push_back(std::move(g));
  }

  struct Case {
    const char* name;
    std::function<std::string()> ours, baseline;
    int n;
  };
  const Case cases[] = {
      {"search reply, 200 hits", [&] { return wire::write(std::span<const wire::LocalSearchHit>(views)); },
       [&] { return hits_nlohmann(hits, consent, no_flag); }, 300},
      {"folder list, 1,000 records", [&] { return wire::write(std::span<const wire::FolderGrant>(grants)); },
       [&] { return grants_nlohmann(grants); }, 30},
  };
  std::printf("writers (best of 5 rounds, per write; ratio = ours / nlohmann, goal <= 1.0)\n");
  for (const auto& c : cases) {
    if (nlohmann::json::parse(c.ours()) != nlohmann::json::parse(c.baseline())) {
      std::printf("  %s: the two writers disagree\n", c.name);
      return 1;
    }
    const double ours = ns_per_write(c.n, c.ours);
    const double base = ns_per_write(c.n, c.baseline);
    std::printf("  %-28s ours %9.1f us  nlohmann %9.1f us  ratio %.2f\n", c.name, ours / 1000, base / 1000, ours / base);
  }
  return 0;
}


// ---- the loopback transport

// One keep-alive call of `command` with a JSON body; true when the whole 200 reply was read.
bool ipc_call(int fd, std::uint16_t port, const std::string& token, const std::string& command, const std::string& body,
              std::string& buf) {
  const std::string request = "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  return velmorrith::bench::keep_alive_call(fd, request, buf);
}

// ---- recoll

// The files recollq listed (it lists folders whose names match as well).
std::size_t files_listed(const fs::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  std::error_code ec;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("file://") && fs::is_regular_file(line.substr(7), ec)) ++n;
  }
  return n;
}

// ---- the program the parts measure

// What the parts measure with: the bench's folder, the embedder, the program's retrieval state
// and the shell its commands run in, with the loopback port and the window's token.
struct Bench {
  fs::path dir;
  retrieval::EmbedderHandle model;
  std::shared_ptr<retrieval::RetrievalState> state;
  shell::TestShell& sh;
  std::uint16_t port = 0;
  std::string token;
};

// The trees the "store" part copies its code and documents folders from: the system's, or the
// ones named after "store" on the command line.
struct StoreTrees {
  fs::path code_from = "/usr/lib/python3/dist-packages";
  fs::path docs_from = "/usr/share/doc";
};

StoreTrees store_trees(int argc, char** argv) {
  StoreTrees t;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "store") continue;
    if (argv[i + 1][0] == '/') t.code_from = argv[i + 1];
    if (i + 2 < argc && argv[i + 2][0] == '/') t.docs_from = argv[i + 2];
  }
  return t;
}

// 50 folders with 1,000 issues each, in four groups.
void record_folder_issues(retrieval::RetrievalState& state) {
  auto g = state.store.lock();
  store::Store& s = **g;
  (void)s.connection().execute_batch("BEGIN");
  const char* categories[] = {"too_large", "no_text", "corrupt", "odd"};
  for (int f = 0; f < 50; ++f) {
    const std::string id = "folder" + std::to_string(f);
    (void)s.upsert_source(id, "Folder " + std::to_string(f), "local_only");
    for (int i = 0; i < 1000; ++i) {
      const bool failed = i % 10 == 0;
      (void)s.record_file_issue(id, {"dir/file" + std::to_string(i) + ".pdf", failed ? "failed" : "skipped", "x",
                                     failed ? std::nullopt : std::optional<std::string>(categories[i % 4])});
    }
  }
  (void)s.connection().execute_batch("COMMIT");
}

// One folder of prose to search, indexed; false, said on stderr, when the pass fails.
bool index_prose_folder(const fs::path& dir, retrieval::RetrievalState& state, const embedding::Embedder& model) {
  const fs::path root = dir / "docs";
  fs::create_directories(root);
  for (int f = 0; f < 300; ++f) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += std::string(i ? " " : "") + bench::kReportWords[(f * 7 + i * 3) % 15];
    std::ofstream(root / ("note" + std::to_string(f) + ".md")) << "# Note " << f << "\n\n" << text << ".\n";
  }
  {
    auto g = state.store.lock();
    (void)(*g)->upsert_source("docs", "Docs", "local_only");
    (void)(*g)->set_root_path("docs", root.string());
  }
  indexer::IndexProgressSink quiet;
  if (auto r = indexer::index_folder(state.store, model, "docs", root, quiet, {.env = bench::build_environment()}); !r) {
    std::fprintf(stderr, "index: %s\n", r.error().to_string().c_str());
    return false;
  }
  return true;
}

// ---- the folder list

// The store queries the list is made of, run bare.
void bare_list_queries(retrieval::RetrievalState& state) {
  auto g = state.store.lock();
  store::Store& s = **g;
  auto rows = s.local_source_summaries();
  for (const auto& r : *rows) {
    auto groups = s.file_issue_group_counts(r.id);
    for (const auto& grp : *groups) (void)s.file_issues_in_group(r.id, grp.group, std::nullopt, 20);
    (void)s.ocr_counts(r.id);
    (void)s.hard_files_page(r.id, std::nullopt, 20);
    (void)s.masked_files_page(r.id, std::nullopt, 20);
    (void)s.masked_file_count(r.id);
    (void)s.cloud_reading_allowed(r.id);
    (void)s.cloud_read_pages(r.id);
  }
}

void list_part(Bench& b) {
  const int runs = 21;
  std::size_t reply_bytes = 0;
  retrieval::RetrievalState& state = *b.state;
  const auto list_ms = interleaved_medians(runs, {
      [&] { bare_list_queries(state); },
      [&] { (void)retrieval::folder_grant_list_body(state); },
      [&] {
        auto list = retrieval::folder_grant_list_body(state);
        (void)desktop::wire::write(std::span<const desktop::wire::FolderGrant>(*list));
      },
      [&] {
        auto a = b.sh.call("main", "folder_grant_list", json::Value(json::Object{}), {}, std::chrono::seconds(60));
        reply_bytes = a ? a->reply.body.size() : 0;
      },
  });
  const double bare = list_ms.wall[0], body = list_ms.wall[1], body_written = list_ms.wall[2], command = list_ms.wall[3];
  std::printf("folder_grant_list, 51 folders, 50,000 issues (reply %zu bytes)\n", reply_bytes);
  std::printf("  bare store queries  %8.2f ms\n", bare);
  std::printf("  list body           %8.2f ms  (%.2fx)\n", body, body / bare);
  std::printf("  body + reply text   %8.2f ms  (%.2fx)\n", body_written, body_written / bare);
  std::printf("  command             %8.2f ms  (%.2fx, goal <= 1.2x)\n", command, command / bare);
  std::printf("  processor time: bare %.2f ms, body %.2f, body + text %.2f, command %.2f (%.2fx)\n", list_ms.cpu[0],
              list_ms.cpu[1], list_ms.cpu[2], list_ms.cpu[3], list_ms.cpu[3] / list_ms.cpu[0]);
  std::printf("  page faults: bare %.0f, body %.0f, body + text %.0f, command %.0f\n", list_ms.faults[0], list_ms.faults[1],
              list_ms.faults[2], list_ms.faults[3]);
}

// ---- the local search

struct SearchFigures {
  Medians search;  // bare, in-process command, command over the IPC
  Medians floor;   // the transport alone: in-process, over the IPC
  bool ipc_ok = false;
  std::string buf;  // the last reply read over the IPC
};

SearchFigures measure_search(Bench& b) {
  const std::vector<std::string> questions = {"search quality report", "release plan budget", "customer feedback",
                                              "latency index review", "team schedule"};
  const int rounds = 40;
  std::vector<std::string> bodies;
  for (const auto& q : questions) {
    bodies.push_back(json::dump(json::Value(json::Object{{"query", json::Value(q)}, {"topK", json::Value(10)}})));
  }
  SearchFigures out;
  std::string& buf = out.buf;
  bool& ipc_ok = out.ipc_ok;
  const int fd = velmorrith::bench::connect_loopback(b.port);
  // One call before the rounds shows the token, so a slow round (under valgrind) does not
  // meet the server's deadline for an unauthenticated connection's first headers.
  ipc_ok = fd >= 0 && ipc_call(fd, b.port, b.token, "index_bundle_synced_list", "{}", buf);
  out.search = interleaved_medians(rounds, {
      [&] {
        for (const auto& q : questions) {
          auto v = b.model->embed(q);
          auto g = b.state->store.lock();
          (void)search::hybrid_search((*g)->connection(), b.state->dense_cache, q, *v, 10, std::nullopt);
        }
      },
      [&] {
        for (const auto& q : questions) {
          (void)b.sh.call("main", "local_retrieval_search",
                          json::Value(json::Object{{"query", json::Value(q)}, {"topK", json::Value(10)}}), {},
                          std::chrono::seconds(60));
        }
      },
      [&] {
        for (const auto& body : bodies) ipc_ok = ipc_ok && ipc_call(fd, b.port, b.token, "local_retrieval_search", body, buf);
      },
  });
  // What the transport itself adds to a task command: five calls of a command that reads one
  // small table, in-process and over the same connection.
  out.floor = interleaved_medians(rounds, {
      [&] {
        for (int i = 0; i < 5; ++i) {
          (void)b.sh.call("main", "index_bundle_synced_list", json::Value(json::Object{}), {}, std::chrono::seconds(60));
        }
      },
      [&] {
        for (int i = 0; i < 5; ++i) ipc_ok = ipc_ok && ipc_call(fd, b.port, b.token, "index_bundle_synced_list", "{}", buf);
      },
  });
  if (fd >= 0) ::close(fd);
  return out;
}

void print_search(const SearchFigures& f) {
  const double bare_search = f.search.wall[0], command_search = f.search.wall[1], ipc_search = f.search.wall[2];
  std::printf("local_retrieval_search, 5 questions over %d notes\n", 300);
  std::printf("  embed + hybrid_search %8.2f ms\n", bare_search);
  std::printf("  command in-process    %8.2f ms  (%.2fx)\n", command_search, command_search / bare_search);
  if (!f.ipc_ok) {
    std::printf("  command over the IPC: a call failed (%s)\n", f.buf.substr(0, 200).c_str());
    return;
  }
  std::printf("  command over the IPC  %8.2f ms  (%.2fx, goal <= 1.5x)\n", ipc_search, ipc_search / bare_search);
  std::printf("  the transport alone: 5 calls of index_bundle_synced_list in-process %.2f ms, over the IPC %.2f ms\n",
              f.floor.wall[0], f.floor.wall[1]);
  std::printf("  processor time: bare %.2f ms, in-process %.2f, over the IPC %.2f (%.2fx)\n", f.search.cpu[0],
              f.search.cpu[1], f.search.cpu[2], f.search.cpu[2] / f.search.cpu[0]);
  std::printf("  page faults: bare %.0f, in-process %.0f, over the IPC %.0f\n", f.search.faults[0], f.search.faults[1],
              f.search.faults[2]);
}

// ---- a grant of a mixed folder

// A mixed folder at `at` (DOCX, PDF, HTML, Markdown, Python); the bytes written.
std::uint64_t write_mixed_folder(const fs::path& at) {
  std::uint64_t bytes = 0;
  auto put = [&](const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    bytes += content.size();
  };
  for (int f = 0; f < 40; ++f) {
    std::string words;
    for (int i = 0; i < 400; ++i) words += std::string(i ? " " : "") + bench::kReportWords[(f * 11 + i * 5) % 15];
    const std::string n = std::to_string(f);
    put(at / "docs" / ("memo" + n + ".docx"),
        doc_extract::fixture::docx("<w:p><w:r><w:t>Memo " + n + " " + words + "</w:t></w:r></w:p>"));
    put(at / "docs" / ("paper" + n + ".pdf"), pdf_fixture::text_pdf(pdf_fixture::pages_of({"Paper " + n + " " + words.substr(0, 900),
                                                                                           words.substr(900)})));
    put(at / "web" / ("page" + n + ".html"), "<html><body><h1>Page " + n + "</h1><p>" + words + "</p></body></html>");
    put(at / "notes" / ("note" + n + ".md"), "# Note " + n + "\n\n" + words + ".\n");
    put(at / "src" / ("mod" + n + ".py"), "def report_" + n + "():\n    \"\"\"" + words + "\"\"\"\n    return " + n + "\n");
  }
  return bytes;
}

// The copies of the mixed folder the grant's rounds read, each the same files.
struct MixedCopies {
  std::vector<fs::path> copies;
  std::vector<fs::path> files;  // of the first copy
  std::uint64_t bytes = 0;      // of one copy
  double mb() const { return static_cast<double>(bytes) / 1e6; }
};

MixedCopies write_mixed_copies(const fs::path& dir) {
  MixedCopies m;
  for (int r = 0; r < 3; ++r) {
    m.copies.push_back(dir / ("mixed" + std::to_string(r)));
    m.bytes = write_mixed_folder(m.copies.back());
  }
  for (const auto& e : fs::recursive_directory_iterator(m.copies.front())) {
    if (e.is_regular_file()) m.files.push_back(e.path());
  }
  return m;
}

// The bare extraction of one copy: documents through extract_file, the rest read whole.
double extract_copy_ms(const MixedCopies& m, const fs::path& copy) {
  const auto s = Clock::now();
  for (const auto& f : m.files) {
    const fs::path p = copy / f.lexically_relative(m.copies.front());
    const std::string ext = p.extension().string().substr(1);
    if (doc_extract::is_extractable_extension(ext)) {
      (void)doc_extract::extract_file(p, doc_extract::INDEX_LIMITS.on(&bench::build_helper()));
    } else {
      std::ifstream in(p, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
    }
  }
  return ms_since(s);
}

struct GrantRounds {
  double bare_extract = 0, grant = 0;  // medians, ms
  std::uint64_t indexed = 0;
};

// Rounds of the bare extraction of a copy then the grant of it, so a loaded machine's drift
// falls on both; the medians are compared. Nothing, said on stderr, when a grant fails.
std::optional<GrantRounds> grant_rounds(Bench& b, retrieval::FolderPicks& picks, const MixedCopies& m) {
  std::vector<double> extract_ms, grant_ms;
  GrantRounds out;
  for (const auto& copy : m.copies) {
    extract_ms.push_back(extract_copy_ms(m, copy));
    auto picked = picks.remember(copy);
    if (!picked) return std::nullopt;
    const auto s = Clock::now();
    auto a = b.sh.call("main", "folder_grant_create",
                       json::Value(json::Object{{"rootPath", json::Value(picked->string())},
                                                {"displayPath", json::Value(copy.filename().string())}}),
                       {}, std::chrono::seconds(600));
    grant_ms.push_back(ms_since(s));
    if (!a || a->reply.kind != shell::Reply::Kind::json) {
      std::fprintf(stderr, "grant: %s\n", a ? a->reply.body.c_str() : "no reply");
      return std::nullopt;
    }
    auto v = json::parse(a->reply.body);
    out.indexed = v ? json::get_uint(*v, "file_count", 0, 1'000'000).value_or(0) : 0;
  }
  std::sort(extract_ms.begin(), extract_ms.end());
  out.bare_extract = extract_ms[1];
  std::sort(grant_ms.begin(), grant_ms.end());
  out.grant = grant_ms[1];
  return out;
}

// The same folders indexed by recoll, each into a configuration of its own.
int recoll_part(const fs::path& dir, const MixedCopies& m, double grant) {
  if (!on_path("recollindex") || !on_path("recollq")) {
    std::printf("recollindex: not installed (scripts/install-deps.sh installs recollcmd)\n");
    return 0;
  }
  std::vector<double> recoll_ms;
  std::size_t found = 0;
  for (std::size_t r = 0; r < m.copies.size(); ++r) {
    const fs::path conf = dir / ("recoll" + std::to_string(r));
    const auto s = Clock::now();
    const int rc = run_recollindex(m.copies[r], conf);
    recoll_ms.push_back(ms_since(s));
    if (rc != 0) {
      std::fprintf(stderr, "recollindex exited with %d (see %s)\n", rc, (conf / "index.log").c_str());
      return 1;
    }
    // Searchable: every document the kinds' own words name is found.
    (void)run_program({"recollq", "-c", conf.string(), "-b", "-n", "0-10000", "memo OR paper OR page OR note OR def"},
                      conf / "found.txt");
    found = files_listed(conf / "found.txt");
  }
  std::sort(recoll_ms.begin(), recoll_ms.end());
  const double recoll = recoll_ms[1];
  const std::size_t files = m.files.size();
  std::printf("recollindex of the same folder (recollq finds %zu of its %zu files)\n", found, files);
  std::printf("  recollindex         %8.1f ms  %7.1f files/s  %6.2f MB/s\n", recoll, files / (recoll / 1000),
              m.mb() / (recoll / 1000));
  std::printf("  grant / recollindex %8.2fx (goal <= 1.0x)\n", grant / recoll);
  return 0;
}

// A grant of a mixed folder, then the same folders indexed by recoll.
int grant_part(Bench& b) {
  auto picks = std::make_shared<desktop::retrieval::FolderPicks>();
  b.sh.app().manage(picks);
  const MixedCopies m = write_mixed_copies(b.dir);
  const auto rounds = grant_rounds(b, *picks, m);
  if (!rounds) return 1;
  const double bare_extract = rounds->bare_extract, grant = rounds->grant, mb = m.mb();
  const std::size_t files = m.files.size();
  std::printf("folder_grant_create, %zu files (%zu indexed), %.2f MB\n", files, static_cast<std::size_t>(rounds->indexed), mb);
  std::printf("  bare extraction     %8.1f ms  %7.1f files/s  %6.2f MB/s\n", bare_extract, files / (bare_extract / 1000),
              mb / (bare_extract / 1000));
  std::printf("  grant command       %8.1f ms  %7.1f files/s  %6.2f MB/s  (%.2fx, goal <= 1.5x)\n", grant,
              files / (grant / 1000), mb / (grant / 1000), grant / bare_extract);
  return recoll_part(b.dir, m, grant);
}

}  // namespace

// With arguments, only the named parts run ("writers", "list", "search", "grant", "store").
// "store" may be followed by the trees its code and documents folders are copied from.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto wanted = [&](std::string_view part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (part == argv[i]) return true;
    }
    return false;
  };
  if (wanted("writers")) {
    if (int r = bench_writers(); r != 0) return r;
  }
  // The embedder over the documents' words, then the store the commands read.
  char tmpl[] = "/tmp/velmorrith-folder-bench-XXXXXX";
  const fs::path dir = fs::canonical(::mkdtemp(tmpl));
  if (!bench::start_folder_runtime()) return 1;
  retrieval::VocabularyCell cell;
  const fs::path vocab = bench::write_vocabulary(dir, bench::vocabulary(bench::kReportWords));
  auto model = retrieval::load_embedder({fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", vocab}, cell);
  if (!model) {
    std::fprintf(stderr, "no embedder: %s\n", model.error().c_str());
    return 1;
  }
  if (wanted("store")) {
    const StoreTrees trees = store_trees(argc, argv);
    if (int r = velmorrith::bench::bench_store_size(dir, **model, trees.code_from, trees.docs_from); r != 0) return r;
  }
  auto opened = store::Store::open(dir / "local-retrieval.sqlite3");
  if (!opened) return 1;
  auto state = std::make_shared<desktop::retrieval::RetrievalState>(std::move(*opened), std::make_shared<support::SystemClock>(),
                                                                    [m = *model]() -> std::expected<retrieval::EmbedderHandle, std::string> { return m; });
  record_folder_issues(*state);
  if (!index_prose_folder(dir, *state, **model)) return 1;

  // The program's shell with its window, the commands' way in.
  shell::Builder builder;
  builder.invoke_handler(&desktop::app::invoke_handler);
  builder.ipc(shell::IpcConfig{});
  shell::TestShell sh(std::move(builder), shell::Context{});
  sh.app().manage(state);
  if (auto w = sh.app().create_window({.label = "main"}); !w) {
    std::fprintf(stderr, "no window: %s\n", w.error().message.c_str());
    return 1;
  }
  Bench b{.dir = dir, .model = *model, .state = state, .sh = sh, .port = sh.app().ipc_port(),
          .token = sh.app().window_token("main")};

  if (wanted("list")) list_part(b);
  if (wanted("search")) print_search(measure_search(b));
  if (wanted("grant")) {
    if (int r = grant_part(b); r != 0) return r;
  }
  sh.stop();
  fs::remove_all(dir);
  return 0;
}
