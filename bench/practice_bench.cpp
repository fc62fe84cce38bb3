// Practice costs, each as a ratio to a baseline run alongside:
// - the question generator on 200-chunk pages of mixed prose and code, against the sentence
//   splitter over the same texts (p50/p99 per page; goal <= 3x);
// - the asked-question list over 1,000 asked questions and 10,000 attempts, against its bare
//   grouped query on the same file (goal <= 2x).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "practice/practice.hpp"
#include "practice/private_sessions.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/quiz/practice.hpp"

namespace {

using namespace velmorrith;
using Clock = std::chrono::steady_clock;

// Takes its samples by value, so sorting leaves the caller's list in run order. The index is q x
// (size - 1) rounded down: with 60 samples p50 reads index 29 and p99 reads index 58, which leaves
// out the single slowest one. The list must hold at least one sample.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Three parallel lists: index i in each describes the same chunk, so whatever adds a chunk must
// push to all three.
struct Page {
  std::vector<std::string> texts, headers;
  std::vector<bool> code;
};

// Every fourth chunk is code, so n = 200 gives 50 code chunks and 150 of prose. The generator
// comes in by reference and moves on between calls, so successive pages differ in their headings
// while a fixed seed repeats the same series on each run.
Page make_page(std::mt19937& rng, int n) {
  Page p;
  const char* topics[] = {"Deployment", "Caching", "Using the CLI:", "Concurrency", "How do I reset it?", "Notes"};
  for (int i = 0; i < n; ++i) {
    if (i % 4 == 3) {
      p.texts.push_back("fn handler_" + std::to_string(i) + "(req: Request) -> Reply {\n    let x = req.body();\n"
                        "    validate(&x)?;\n    Reply::ok(x)\n}\n");
      p.headers.push_back("src/server.rs \xE2\x80\xBA handler_" + std::to_string(i));
      p.code.push_back(true);
      continue;
    }
    // The modulus has to match the number of entries in topics.
    std::string t = "## " + std::string(topics[rng() % 6]) + "\n";
    t += "A mutex is a lock that guards shared data between threads of one process. ";
    for (int s = 0; s < 8; ++s) t += "The service keeps its state in one place and answers every request quickly. ";
    t += "\n1. Build the image\n2. Push it to the registry\n";
    p.texts.push_back(std::move(t));
    p.headers.push_back("Guide \xE2\x80\xBA Operations");
    p.code.push_back(false);
  }
  return p;
}

// Times both sides on the same page in each of 60 rounds. The printed ratios divide one side's
// percentile by the other's; they are not percentiles of per-round ratios.
void generator_bench() {
  std::mt19937 rng(11);
  std::vector<double> gen, base;
  for (int round = 0; round < 60; ++round) {
    Page page = make_page(rng, 200);
    std::vector<quiz::ChunkView> chunks;
    for (std::size_t i = 0; i < page.texts.size(); ++i) chunks.push_back({page.texts[i], page.headers[i], page.code[i]});
    // The chunk views are built before the clock starts, but the NoteDocument is built inside the
    // timed call. The result q lives until the round ends, so freeing it counts towards neither
    // side.
    auto t0 = Clock::now();
    auto q = quiz::practice_questions({quiz::NoteDocument{"s", "p", chunks}});
    gen.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(q);
    t0 = Clock::now();
    std::size_t n = 0;
    for (const auto& t : page.texts) n += sentence::split_sentences("", t).size();
    base.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(n);
  }
  const double g50 = percentile(gen, 0.5), g99 = percentile(gen, 0.99);
  const double b50 = percentile(base, 0.5), b99 = percentile(base, 0.99);
  std::printf("practice_questions, 200 chunks: p50 %.2f ms, p99 %.2f ms; split_sentences p50 %.2f ms, p99 %.2f ms; "
              "ratio p50 %.2fx, p99 %.2fx (goal <= 3x)\n",
              g50, g99, b50, b99, g50 / b50, g99 / b99);
}

void asked_list_bench() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velmorrith-practice-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The enclosing block destroys the store before remove_all deletes the directory holding its
    // file.
    auto store = *desktop::practice::PrivateSessions::open(dir / "p.sqlite3");
    // Numbers the questions s x 10 + q, so session 12's fourth question is "Question number 123?".
    // All 1,000 texts are distinct, which gives the grouped query 1,000 groups.
    for (int s = 0; s < 100; ++s) {
      desktop::practice::NewPrivateSession session;
      session.ended_at_ms = 1000 + s;
      for (int q = 0; q < 10; ++q) session.items.push_back({"answered", "Question number " + std::to_string(s * 10 + q) + "?", std::nullopt});
      session.questions = session.answered = 10;
      (void)desktop::practice::save(*store, session);
    }
    {
      // The guard lasts for the inserts only and is released before the timed loop locks the store
      // again. One transaction spares a commit for each of the 10,000 rows.
      auto g = store->lock();
      (void)(*g)->execute_batch("BEGIN");
      auto st = (*g)->prepare(
          "INSERT INTO practice_attempts (question_id, question, origin, coverage, no_answer, practised_at_ms) "
          "VALUES (?1, 'q', 'asked', 0.5, 0, ?2)");
      // Spreads ten attempts over each question: 7, 1007 and so on up to 9007 belong to question
      // 7. The text hashed into the id must match the session items' wording exactly, or the
      // attempts belong to no listed question.
      for (int a = 0; a < 10000; ++a) {
        st->reset();
        (void)st->bind_all(practice::asked_question_id("Question number " + std::to_string(a % 1000) + "?"),
                           static_cast<std::int64_t>(a));
        (void)st->run();
      }
      (void)(*g)->execute_batch("COMMIT");
    }
    std::vector<double> list, bare;
    for (int r = 0; r < 30; ++r) {
      auto t0 = Clock::now();
      auto page = desktop::practice::asked_questions(*store, 0, 50);
      list.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      benchmark::DoNotOptimize(page);
      t0 = Clock::now();
      {
        // Locking, preparing, stepping and releasing all fall inside the baseline's time, because
        // this block closes before the clock is read. The LIMIT equals the number of groups, so
        // every group is stepped through.
        auto g = store->lock();
        auto st = (*g)->prepare(
            "SELECT i.question, MAX(s.ended_at_ms) AS asked_at FROM private_session_items i "
            "JOIN private_sessions s ON s.id = i.session_id GROUP BY lower(trim(i.question)) "
            "ORDER BY asked_at DESC LIMIT 1000");
        std::size_t rows = 0;
        while (*st->step()) ++rows;
        benchmark::DoNotOptimize(rows);
      }
      bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double l50 = percentile(list, 0.5), b50 = percentile(bare, 0.5);
    std::printf("practice_asked_questions, 1000 groups, 10000 attempts: p50 %.2f ms; bare grouped query p50 %.2f ms; "
                "ratio %.2fx (goal <= 2x)\n",
                l50, b50, l50 / b50);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

// The goals are only printed beside the ratios; a missed one does not change the exit status.
int main() {
  generator_bench();
  asked_list_bench();
  return 0;
}
