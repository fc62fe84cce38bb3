// Coverage grading cost, as a ratio to a baseline run alongside:
// - quiz::coverage_score with 10 key points, 1 to 20 answer sentences and 10 to 60 note
//   sentences, 384-d vectors, against the bare cosine matrix of the same vectors (key points by
//   answer sentences and answer sentences by note sentences; p50/p99; goal <= 3x);
// - the hostile size (an 8,000-character answer without a sentence break against a
//   120,000-character note) at 1x and 2x, whose ratio shows the pass is linear (about 2x).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "percentiles.hpp"
#include "velmorrith/core-algo/quiz/coverage.hpp"

namespace {

using namespace velmorrith;
using Clock = std::chrono::steady_clock;
using Vectors = std::vector<std::vector<float>>;

constexpr std::size_t kDimension = 384;

// This list and the three after it hold ten entries each, and sentence() draws an index from 0 to
// 9 for each of them. A shorter list would be read past its end.
const char* const kSubjects[] = {"The cache", "Our gateway", "The indexer", "Replication", "The scheduler",
                                 "We", "My manager", "The retry policy", "Eviction", "The service"};
const char* const kVerbs[] = {"stores", "retries", "copies", "removes", "validates", "writes", "compresses",
                              "blocks", "allows", "rotates"};
const char* const kObjects[] = {"session tokens", "failed requests", "the oldest entries", "writes to followers",
                                "every payload", "stale keys", "the archive", "incoming traffic", "three replicas",
                                "the config.yaml file"};
const char* const kTails[] = {"within a single shard", "after 5 minutes", "before the first deploy",
                              "twice per hour", "on March 5", "without locking", "so reads stay fast",
                              "for the Gateway team", "in under 120 ms", "when memory runs low"};

std::string sentence(std::mt19937& rng) {
  std::string s = kSubjects[rng() % 10];
  s += " ";
  s += kVerbs[rng() % 10];
  s += " ";
  s += kObjects[rng() % 10];
  // About one sentence in three gets a second clause after a comma or semicolon; the others run
  // straight on into the tail.
  if (rng() % 3 == 0) s += rng() % 2 ? ", but " : "; ";
  else s += " ";
  s += kTails[rng() % 10];
  s += ".";
  return s;
}

// Draws each component from a normal distribution and divides by the length, which gives random
// directions of length 1. The vectors have no relation to the sentences' wording.
Vectors unit_vectors(std::mt19937& rng, std::size_t n) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  Vectors out(n, std::vector<float>(kDimension));
  for (auto& v : out) {
    float norm = 0.0f;
    for (float& x : v) {
      x = d(rng);
      norm += x * x;
    }
    norm = std::sqrt(norm);
    for (float& x : v) x /= norm;
  }
  return out;
}

// Works out both lengths on every call, even for unit vectors, as this is the plain cost the
// grading is measured against. `b` must be at least as long as `a`.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  float dot = 0.0f, aa = 0.0f, bb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return dot / (std::sqrt(aa) * std::sqrt(bb));
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Runs 400 rounds on fresh random input, timing the grading and then the bare cosine matrix over
// the same vectors. The fixed seed repeats the same inputs on each run.
void score_bench() {
  std::mt19937 rng(44);
  std::vector<double> score, base;
  for (int round = 0; round < 400; ++round) {
    // Gives 1 to 20 answer sentences and 0 to 50 extra notes. The notes begin with the ten key
    // points, so their total is 10 to 60.
    const std::size_t answers = 1 + rng() % 20, extra_notes = rng() % 51;
    std::vector<std::string> points, answer, notes, refs(4);
    for (int i = 0; i < 10; ++i) points.push_back(sentence(rng));
    for (std::size_t i = 0; i < answers; ++i) answer.push_back(sentence(rng));
    notes = points;
    for (std::size_t i = 0; i < extra_notes; ++i) notes.push_back(sentence(rng));
    // Deals the notes out in turn to four reference texts: notes 0, 4 and 8 go to the first, 1, 5
    // and 9 to the second.
    for (std::size_t i = 0; i < notes.size(); ++i) refs[i % 4] += notes[i] + " ";
    const Vectors pv = unit_vectors(rng, points.size()), av = unit_vectors(rng, answer.size()),
                  nv = unit_vectors(rng, notes.size());
    const quiz::CoverageInput input{"How does the cache work?", points, pv, answer, av, notes, nv, refs};

    auto t0 = Clock::now();
    quiz::CoverageResult r = quiz::coverage_score(input);
    score.push_back(ms_since(t0));
    benchmark::DoNotOptimize(r);

    t0 = Clock::now();
    // Keeping the highest cosine gives the loops a result that must be computed. The largest round
    // makes 10 x 20 + 20 x 60 = 1,400 cosines.
    float best = 0.0f;
    for (const auto& p : pv) {
      for (const auto& a : av) best = std::max(best, cosine(p, a));
    }
    for (const auto& a : av) {
      for (const auto& n : nv) best = std::max(best, cosine(a, n));
    }
    base.push_back(ms_since(t0));
    benchmark::DoNotOptimize(best);
  }
  // The printed ratios divide one percentile by the other; they are not percentiles of the
  // per-round ratios.
  const auto s = bench::percentiles(score), b = bench::percentiles(base);
  std::printf("coverage_score (10 points, 1-20 answer, 10-60 note sentences, 384-d): p50 %.3f ms, p99 %.3f ms; "
              "cosine matrix p50 %.3f ms, p99 %.3f ms; ratio p50 %.2fx, p99 %.2fx (goal <= 3x)\n",
              s.p50, s.p99, b.p50, b.p99, s.p50 / b.p50, s.p99 / b.p99);
}

// Writes a non-negative index in base 26 with letters as digits, so each index gets a distinct
// name: 0 gives Qa, 25 gives Qz and 26 gives Qba. The do-while ensures that 0 still yields a
// letter.
std::string name(int i) {
  std::string letters;
  do {
    letters.insert(letters.begin(), static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i > 0);
  return "Q" + letters;
}

// Keys points, sentences and the score of one hostile answer, end to end.
double hostile_ms(std::size_t scale) {
  std::string answer;
  // Pieces are added until the size is reached, so the text may run over by part of one piece.
  // Clauses are joined by semicolons and commas only, with no full stop.
  for (int i = 0; answer.size() < 8000 * scale; ++i) {
    answer += "the cache stores session tokens for " + name(i) + ", but writes stay slow";
    answer += i % 3 == 0 ? "; " : ", while ";
  }
  std::string note;
  for (int i = 0; note.size() < 120000 * scale; ++i) {
    // The running number makes each piece of the note different from the others.
    note += "the cache stores session tokens, eviction removes entry" + std::to_string(i) + " and ";
  }
  std::vector<double> runs;
  for (int k = 0; k < 5; ++k) {
    // The clock covers splitting both texts, building the vectors and scoring, so the result is
    // the cost of the whole pass.
    const auto t0 = Clock::now();
    const std::vector<std::string> points = coverage::key_points(note, answer);
    const std::vector<std::string> sentences = coverage::answer_sentences(answer);
    const std::vector<std::string> notes = coverage::note_sentences(note);
    const std::vector<std::string> refs = {note};
    // One table stands in for all three sets of vectors, so it is sized for the longest list and
    // may have more rows than the others need. All rows are equal, which makes every cosine about
    // 1.
    const Vectors one(std::max(points.size(), std::max(sentences.size(), notes.size())),
                      std::vector<float>(kDimension, 0.05f));
    quiz::CoverageResult r = quiz::coverage_score({"q", points, one, sentences, one, notes, one, refs});
    benchmark::DoNotOptimize(r);
    runs.push_back(ms_since(t0));
  }
  return bench::percentiles(runs).p50;
}

void hostile_bench() {
  // Time in step with size gives a ratio near 2, such as 20 ms and 40 ms; a quadratic pass would
  // come out near 4.
  const double one = hostile_ms(1), two = hostile_ms(2);
  std::printf("hostile answer 8,000 / note 120,000 chars: %.1f ms; at twice the size: %.1f ms; ratio %.2fx "
              "(linear: about 2x)\n",
              one, two, two / one);
}

}  // namespace

// "score" or "hostile" runs one part alone (for profiling); no argument runs both.
int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "";
  // Each test excludes only the other part's name, so an unknown argument also runs both.
  if (part != "hostile") score_bench();
  if (part != "score") hostile_bench();
  return 0;
}
