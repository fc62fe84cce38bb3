// The harness's scorer, metrics, store and evaluation loop; the generator is in
// answer_eval_generator.cpp.

#include "answer_eval.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <unordered_map>

#include "velmorrith/core-algo/chunking/chunker.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"
#include "velmorrith/local-retrieval/folder_passes.hpp"

namespace velmorrith::answer_eval {

namespace ia = instant_answer;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- scorer

double lexical_score(std::string_view question, std::string_view text) {
  // Both texts pass through the same content_words, so the overlap is counted over distinct words
  // and repeating a word in the text gains nothing.
  const ia::WordSet q = ia::content_words(question);
  // Returns exactly 0 before the division by q.size(), and without going through the logistic,
  // which never gives 0 for a fit in this range.
  if (q.empty()) return 0.0;
  const ia::WordSet t = ia::content_words(text);
  std::size_t shared = 0;
  for (const auto& w : q) shared += t.contains(w) ? 1 : 0;
  const double coverage = static_cast<double>(shared) / static_cast<double>(q.size());
  // A long text that holds the words anywhere is weaker evidence than a sentence that holds them.
  const double length = std::min(1.0, static_cast<double>(t.size()) / 60.0);
  // With every question word present, a text of 60 or more content words gets fit 0.85 and scores
  // about 0.99. Half the words in a very short text give a fit near 0.5 and a score of about 0.31.
  const double fit = coverage * (1.0 - 0.15 * length);
  // Sharpened like a cross-encoder's probability: a text holding every word scores near 1, one
  // holding half of them well below the 0.66 of a confident grade.
  return 1.0 / (1.0 + std::exp(-16.0 * (fit - 0.55)));
}

namespace {
// Scores keep the order and number of the texts, so a caller can pair them by index.
ia::ScoreList score_all(std::string_view question, std::span<const std::string_view> texts) {
  std::vector<double> out;
  out.reserve(texts.size());
  for (auto t : texts) out.push_back(lexical_score(question, t));
  return out;
}
}  // namespace

ia::ScoreList LexicalScorer::rerank(std::string_view question, std::span<const std::string_view> texts) {
  return score_all(question, texts);
}
ia::ScoreList LexicalScorer::answer_check(std::string_view question, std::span<const std::string_view> texts) {
  return score_all(question, texts);
}

// ---------------------------------------------------------------- metrics

double brier_score(std::span<const double> probabilities, const std::vector<bool>& outcomes) {
  // Samples are paired by index and a surplus on either side is ignored. For 0.8 with a true
  // outcome and 0.4 with a false one the result is (0.04 + 0.16) / 2 = 0.10.
  const std::size_t n = std::min(probabilities.size(), outcomes.size());
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = probabilities[i] - (outcomes[i] ? 1.0 : 0.0);
    sum += d * d;
  }
  return sum / static_cast<double>(n);
}

std::vector<ReliabilityBin> reliability_bins(std::span<const double> probabilities, const std::vector<bool>& outcomes,
                                             std::size_t bins) {
  // A request for zero bins still yields one, which keeps the width finite and out.size() - 1
  // valid below.
  std::vector<ReliabilityBin> out(std::max<std::size_t>(1, bins));
  const double width = 1.0 / static_cast<double>(out.size());
  for (std::size_t b = 0; b < out.size(); ++b) {
    out[b].low = width * static_cast<double>(b);
    // The last edge is set to 1.0 outright because the multiplied width may miss it by a rounding
    // error, and format_report picks the closing bracket by testing high >= 1.0.
    out[b].high = b + 1 == out.size() ? 1.0 : width * static_cast<double>(b + 1);
  }
  std::vector<double> hits(out.size(), 0.0);
  const std::size_t n = std::min(probabilities.size(), outcomes.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double p = probabilities[i];
    std::size_t b = 0;
    // Values of 1 or more are taken out before the cast below, so the cast only sees numbers
    // between 0 and 1. With 10 bins, 0.73 becomes 7.3 and lands in bin 7, [0.7, 0.8).
    if (p >= 1.0) {
      b = out.size() - 1;
    } else if (p > 0.0) {  // NaN and values at or below 0 go to the first bin
      // The min guards against a p just under 1 whose quotient rounds up to the bin count.
      b = std::min(out.size() - 1, static_cast<std::size_t>(p / width));
    }
    ++out[b].count;
    // Holds a running sum until the last loop divides it. A NaN adds nothing to the sum but is
    // still counted, so one such sample does not turn the whole bin into NaN.
    out[b].mean_probability += std::isnan(p) ? 0.0 : p;
    hits[b] += outcomes[i] ? 1.0 : 0.0;
  }
  for (std::size_t b = 0; b < out.size(); ++b) {
    // Empty bins keep a mean and a rate of 0, which are not measurements; readers must look at
    // count first, as format_report does.
    if (out[b].count == 0) continue;
    out[b].mean_probability /= static_cast<double>(out[b].count);
    out[b].observed_rate = hits[b] / static_cast<double>(out[b].count);
  }
  return out;
}

// Works from ranks rather than comparing every pair. Positives at 0.9 and 0.5 with negatives at
// 0.5 and 0.1 have ranks 4 and 2.5, so the rank sum is 6.5, u is 6.5 - 3 = 3.5, and the result is
// 3.5 / 4 = 0.875.
double auroc(std::span<const double> scores, const std::vector<bool>& positive) {
  const std::size_t n = std::min(scores.size(), positive.size());
  std::vector<std::pair<double, bool>> v;
  v.reserve(n);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v.emplace_back(scores[i], positive[i]);
    pos += positive[i] ? 1 : 0;
  }
  const std::size_t neg = n - pos;
  // With one class missing there are no pairs to compare and the final division would be by zero;
  // format_report prints this NaN as n/a.
  if (pos == 0 || neg == 0) return std::numeric_limits<double>::quiet_NaN();
  // The sort and the grouping of ties both rest on plain comparison, so scores must not be NaN.
  // evaluate passes only 0.0 and 1.0.
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Sum of positive ranks, ties given their mean rank: one pass over the sorted list.
  double rank_sum = 0.0;
  for (std::size_t i = 0; i < v.size();) {
    std::size_t j = i;
    std::size_t pos_in_tie = 0;
    while (j < v.size() && v[j].first == v[i].first) pos_in_tie += v[j++].second ? 1 : 0;
    // Ranks count from 1, and the tie covers ranks i + 1 to j. Entries at indices 1 and 2 give i =
    // 1 and j = 3, hence (2 + 3) / 2 = 2.5.
    const double mean_rank = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2.0;
    rank_sum += mean_rank * static_cast<double>(pos_in_tie);
    i = j;
  }
  // Subtracts the smallest rank sum that many positives can have, leaving the number of
  // positive-negative pairs won, with ties as halves.
  const double u = rank_sum - static_cast<double>(pos) * static_cast<double>(pos + 1) / 2.0;
  return u / (static_cast<double>(pos) * static_cast<double>(neg));
}

// The result indexes Report::bands and the labels in format_report, so it must stay below 3. A NaN
// fails both comparisons and falls into band 2.
std::uint8_t match_band(double probability) {
  if (probability >= 0.7) return 0;
  if (probability >= 0.4) return 1;
  return 2;
}

// ---------------------------------------------------------------- store

std::string vocabulary_for(const Repository& repo, std::size_t rows) {
  std::unordered_map<std::string, std::size_t> counts;
  auto add = [&](std::string_view text) {
    std::string w;
    // Runs one step past the end with a made-up space, so a word that ends the text is flushed
    // like the others.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      char c = i < text.size() ? text[i] : ' ';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // Any byte other than an ASCII letter or digit ends a word: "Retry-After: 30s" gives retry,
      // after and 30s, and a multi-byte character splits the word around it.
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        w += c;
      } else {
        if (!w.empty()) ++counts[w];
        w.clear();
      }
    }
  };
  for (const auto& f : repo.files) add(f.text);
  for (const auto& q : repo.questions) add(q.text);
  std::vector<std::pair<std::string, std::size_t>> sorted(counts.begin(), counts.end());
  // Equal counts are ordered by the word itself. Without that, the order would follow the hash
  // map's iteration and the vocabulary could differ between runs of the same seed.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  std::string out = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n";
  // The special tokens use up five rows, so 8 rows leave room for 3 words. The test comes first
  // because the unsigned subtraction would wrap for fewer than 5.
  const std::size_t room = rows > 5 ? rows - 5 : 0;
  for (std::size_t i = 0; i < sorted.size() && i < room; ++i) out += sorted[i].first + "\n";
  return out;
}

std::expected<Corpus, std::string> index_repository(const Repository& repo, const fs::path& dir,
                                                    std::shared_ptr<embedding::Embedder> embedder,
                                                    const doc_extract::RunnerConfig* helper) {
  Corpus c;
  c.dir = dir;
  c.embedder = std::move(embedder);
  const fs::path root = dir / "repo";
  std::error_code ec;
  for (const auto& f : repo.files) {
    const fs::path p = root / f.path;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary);
    out << f.text;
    // The error code of create_directories is not read; a folder that could not be made shows up
    // here, as a stream that failed to open.
    if (!out) return std::unexpected("cannot write " + p.string());
  }
  auto opened = store::Store::open(dir / "local-retrieval.sqlite3");
  if (!opened) return std::unexpected("open store: " + opened.error().to_string());
  if (auto r = opened->upsert_source(c.source_id, root.string(), "local_only"); !r) {
    return std::unexpected("source: " + r.error().to_string());
  }
  if (auto r = opened->set_root_path(c.source_id, root.string()); !r) {
    return std::unexpected("root: " + r.error().to_string());
  }
  // The open store moves into the lock here, so from now on it is reached through c.store and no
  // longer through opened.
  c.store = std::make_unique<indexer::StoreLock>("local index lock", std::move(*opened));
  c.clock = std::make_unique<support::SystemClock>();
  // The cache is built on the clock object. Holding the clock by unique_ptr keeps its address the
  // same when the Corpus is moved to the caller, and Corpus declares dense after clock so that the
  // cache is destroyed first.
  c.dense = std::make_unique<dense_index::DenseCache>(*c.clock);
  indexer::IndexProgressSink quiet;
  indexer::FolderPassOptions options;
  if (helper != nullptr) options.env.extraction = *helper;
  auto report = indexer::index_folder(*c.store, *c.embedder, c.source_id, root, quiet, options);
  if (!report) return std::unexpected("index: " + report.error().to_string());
  // One unreadable file fails the whole setup, since its questions would otherwise be graded as
  // misses of the answer. The message names the first failure.
  if (!report->failed.empty()) {
    return std::unexpected("index: " + report->failed.front().first + ": " + report->failed.front().second);
  }
  c.chunks = report->chunks_written;
  return c;
}

std::expected<void, std::string> add_distractors(Corpus& corpus, const Repository& repo, std::size_t per_question,
                                                 std::uint64_t seed) {
  for (const auto& q : repo.questions) {
    const std::vector<std::string> texts = distractor_texts(q, per_question, seed);
    // Embedding is done before the store lock is taken, and the vectors are matched to the texts
    // by index below.
    auto vectors = corpus.embedder->embed_batch(texts);
    if (!vectors) return std::unexpected("embed: " + vectors.error().text());
    // The path exists only as store rows, and no file is written for it. It differs from a
    // question's gold path as long as the repository has no such archive file, so is_gold rejects
    // these chunks by path.
    const std::string path = "archive/" + q.id + ".md";
    std::vector<store::ChunkRecord> rows;
    rows.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      store::ChunkRecord r;
      r.id = chunker::chunk_id(texts[i], i);
      r.source_id = corpus.source_id;
      r.relative_path = path;
      r.text = texts[i];
      r.origin = "local_folder";
      r.embedding = std::move((*vectors)[i]);
      r.ordinal = i;
      rows.push_back(std::move(r));
    }
    // Locked once per question and released at the end of the iteration. If a later question
    // fails, the rows already written for earlier ones stay in the store.
    auto g = corpus.store->lock();
    if (!g) return std::unexpected(g.error());
    if (auto w = (**g).replace_file_chunks(corpus.source_id, path, rows, std::nullopt); !w) {
      return std::unexpected("write: " + w.error().to_string());
    }
    corpus.chunks += rows.size();
  }
  return {};
}

std::expected<Retrieved, std::string> retrieve(Corpus& corpus, std::string_view question, std::size_t limit) {
  auto vector = corpus.embedder->embed(question);
  if (!vector) return std::unexpected("embed: " + vector.error().text());
  // The guard lives until return, so the search and the neighbour lookups run under one lock and
  // conn stays valid throughout.
  auto g = corpus.store->lock();
  if (!g) return std::unexpected(g.error());
  store::Connection& conn = (**g).connection();
  auto hits = search::hybrid_search(conn, *corpus.dense, question, *vector, limit, std::nullopt);
  if (!hits) return std::unexpected("search: " + hits.error().to_string());
  Retrieved r;
  r.hits = std::move(*hits);
  for (std::size_t i = 0; i < r.hits.size(); ++i) {
    const auto& h = r.hits[i];
    ia::AnswerPassage p;
    p.id = h.id;
    // The form "<source id>/<relative path>", such as "eval/a/b.md", is what is_gold and the path
    // comparisons in evaluate rebuild; change them together.
    p.source_path = h.source_id + "/" + h.relative_path;
    p.text = h.text;
    if (i < 3) {  // the live answer carries neighbour texts for its first three hits only
      auto n = search::neighbours(conn, h.source_id, h.id, std::nullopt);
      if (!n) return std::unexpected("neighbours: " + n.error().to_string());
      p.prev_text = std::move(n->before);
      p.next_text = std::move(n->after);
    }
    // Hits, passages and scores grow in step, so one index means the same hit in all three.
    // evaluate relies on this.
    r.passages.push_back(std::move(p));
    r.scores.push_back(h.score);
  }
  return r;
}

// ---------------------------------------------------------------- evaluation

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Plain substring search after lowering ASCII letters on both sides, so the key "30 days" is found
// in "Within 30 Days."
bool holds_keys(const GoldQuestion& q, std::string_view answer) {
  const std::string a = ascii_lower(answer);
  for (const auto& k : q.key_tokens) {
    if (a.find(ascii_lower(k)) == std::string::npos) return false;
  }
  // A question without key tokens can never be answered correctly, instead of passing because
  // nothing was missing.
  return !q.key_tokens.empty();
}

}  // namespace

bool is_gold(const GoldQuestion& question, std::string_view source_id, const ia::AnswerPassage& passage) {
  // Questions whose gold section was left out have no path, so none of their passages is gold.
  if (question.gold_path.empty()) return false;
  const std::string want = std::string(source_id) + "/" + question.gold_path;
  // The path alone is not enough: a file can be split into several chunks, and only those holding
  // the marker, matched with case, count.
  return passage.source_path == want && passage.text.find(question.gold_marker) != std::string::npos;
}

std::expected<Report, std::string> evaluate(Corpus& corpus, const Repository& repo, ia::AnswerScorer& scorer,
                                            std::size_t limit) {
  Report rep;
  // An ordered map, so the report lists kinds in enum order whatever the order of the questions.
  std::map<Kind, KindLine> kinds;
  std::vector<double> suff_p, passage_p, refine_s;
  std::vector<bool> suff_y, passage_y, refine_y;
  for (const auto& q : repo.questions) {
    auto r = retrieve(corpus, q.text, limit);
    // A failed retrieval ends the whole run, whereas an error from the answer itself is recorded
    // in the question's result and the run goes on.
    if (!r) return std::unexpected(q.id + ": " + r.error());
    QuestionResult res;
    // Points into repo.questions, so the repository must outlive the returned Report and its
    // questions must not be moved or resized meanwhile.
    res.question = &q;
    for (const auto& p : r->passages) res.gold_retrieved = res.gold_retrieved || is_gold(q, corpus.source_id, p);
    const auto outcome = ia::answer_from_passages(r->passages, limit, q.text, scorer);
    // The features take the outcome as an input, so this has to follow the answer. They are read
    // as one per passage, in passage order.
    const auto features = local_sufficiency::passage_features(q.text, r->passages, r->scores, outcome);
    for (std::size_t i = 0; i < features.size(); ++i) {
      const double p = local_sufficiency::passage_probability(features[i]);
      const bool relevant = is_gold(q, corpus.source_id, r->passages[i]);
      res.passage_probabilities.push_back(p);
      res.passage_relevant.push_back(relevant);
      passage_p.push_back(p);
      passage_y.push_back(relevant);
      // Passage samples and bands are gathered before the control split, so they include left-out
      // questions, whose passages all count as not relevant.
      BandLine& band = rep.bands[match_band(p)];
      ++band.count;
      band.relevant += relevant ? 1 : 0;
    }
    if (const auto* a = std::get_if<ia::InstantAnswerOutcome::Answer>(&outcome.value)) {
      res.outcome = QuestionResult::Outcome::Answer;
      res.sufficiency = a->sufficiency;
      res.needs_refine = a->needs_refine;
      res.answer_text = ia::answer_full_text(a->answer);
      const auto& passages = r->passages;
      // The passage index is checked before use. Either the main passage or the companion may be
      // the gold one.
      bool gold = a->answer.passage < passages.size() && is_gold(q, corpus.source_id, passages[a->answer.passage]);
      if (a->answer.companion && a->answer.companion->passage < passages.size()) {
        gold = gold || is_gold(q, corpus.source_id, passages[a->answer.companion->passage]);
      }
      if (a->answer.passage < passages.size()) res.answer_path = passages[a->answer.passage].source_path;
      // Needs both the gold source and the key tokens: the right words taken from another passage
      // do not count, nor does the gold passage quoted without them.
      res.correct = gold && holds_keys(q, res.answer_text);
    } else if (std::holds_alternative<ia::InstantAnswerOutcome::Error>(outcome.value)) {
      res.outcome = QuestionResult::Outcome::Error;
    }

    if (q.control == Control::LeftOut) {
      ++rep.left_out;
      // The || binds tighter than the ?:, so this adds 1 for an outcome other than Answer and for
      // an answer flagged for refinement.
      rep.left_out_refined += res.outcome != QuestionResult::Outcome::Answer || res.needs_refine ? 1 : 0;
    } else {
      ++rep.graded;
      KindLine& k = kinds[q.kind];
      k.kind = q.kind;
      ++k.questions;
      rep.gold_retrieved += res.gold_retrieved ? 1 : 0;
      rep.correct += res.correct ? 1 : 0;
      k.correct += res.correct ? 1 : 0;
      if (res.outcome == QuestionResult::Outcome::NoAnswer) {
        ++rep.no_answer;
        ++k.no_answer;
      }
      rep.errors += res.outcome == QuestionResult::Outcome::Error ? 1 : 0;
      if (res.outcome == QuestionResult::Outcome::Answer) {
        // Only answered questions give samples here, because sufficiency and the refine flag are
        // set on answers alone; the others would add their defaults.
        suff_p.push_back(res.sufficiency);
        suff_y.push_back(res.correct);
        refine_s.push_back(res.needs_refine ? 1.0 : 0.0);
        // The positive class is the wrong answer. As the flag has two values, ties weigh heavily:
        // flagging 3 of 4 wrong and 2 of 10 right answers gives (24 + 14 / 2) / 40 = 0.775.
        refine_y.push_back(!res.correct);
        ++rep.answers;
        rep.refined += res.needs_refine ? 1 : 0;
      }
      bool stale_retrieved = false;
      for (const auto& p : r->passages) stale_retrieved = stale_retrieved || p.source_path == corpus.source_id + "/" + q.stale_path;
      // Counts only when the search offered a real choice between the copies; a miss by retrieval
      // is not held against the answer.
      if (q.control == Control::Current && res.gold_retrieved && stale_retrieved) {
        ++rep.current;
        // Looks at the main passage's path alone, so a companion from the current copy does not
        // win, and the key tokens play no part.
        rep.current_won += res.answer_path == corpus.source_id + "/" + q.gold_path ? 1 : 0;
      }
    }
    rep.results.push_back(std::move(res));
  }
  // At least 1, so a repository with nothing graded reports rates of 0 instead of dividing by
  // zero.
  const double graded = static_cast<double>(std::max<std::size_t>(1, rep.graded));
  rep.accuracy_at_1 = static_cast<double>(rep.correct) / graded;
  rep.no_answer_rate = static_cast<double>(rep.no_answer) / graded;
  rep.sufficiency_brier = brier_score(suff_p, suff_y);
  rep.sufficiency_bins = reliability_bins(suff_p, suff_y, 10);
  rep.passage_brier = brier_score(passage_p, passage_y);
  rep.passage_bins = reliability_bins(passage_p, passage_y, 10);
  rep.refine_auroc = auroc(refine_s, refine_y);
  for (const auto& [kind, line] : kinds) rep.kinds.push_back(line);
  return rep;
}

std::string format_report(const Report& r, std::string_view title) {
  auto share = [](std::size_t a, std::size_t b) { return b == 0 ? 0.0 : 100.0 * static_cast<double>(a) / static_cast<double>(b); };
  std::string out = fmt::format("== {}\n", title);
  out += fmt::format("questions graded {}, gold passage retrieved {} ({:.1f}%), errors {}\n", r.graded,
                     r.gold_retrieved, share(r.gold_retrieved, r.graded), r.errors);
  out += fmt::format("accuracy@1 {:.3f} ({}/{}), NoAnswer rate {:.3f}\n", r.accuracy_at_1, r.correct, r.graded,
                     r.no_answer_rate);
  for (const auto& k : r.kinds) {
    out += fmt::format("  {:<7} {:>3} questions, accuracy@1 {:.3f}, NoAnswer {}\n", kind_name(k.kind), k.questions,
                       k.questions ? static_cast<double>(k.correct) / static_cast<double>(k.questions) : 0.0,
                       k.no_answer);
  }
  auto bins = [&](const std::vector<ReliabilityBin>& v) {
    std::string s;
    for (const auto& b : v) {
      // Empty bins are left out, since their zeros would read as measured rates.
      if (b.count == 0) continue;
      s += fmt::format("  [{:.1f}, {:.1f}{} n {:>4}  mean p {:.3f}  observed {:.3f}\n", b.low, b.high,
                       b.high >= 1.0 ? "]" : ")", b.count, b.mean_probability, b.observed_rate);
    }
    return s;
  };
  out += fmt::format("sufficiency vs correct answer: Brier {:.4f}\n", r.sufficiency_brier);
  out += bins(r.sufficiency_bins);
  out += fmt::format("passage relevance vs gold passage: Brier {:.4f}\n", r.passage_brier);
  out += bins(r.passage_bins);
  static constexpr const char* kBand[] = {">= 0.7", ">= 0.4", "< 0.4"};
  for (int b = 0; b < 3; ++b) {
    out += fmt::format("  band {} ({}): n {:>4}, gold {:.3f}\n", b, kBand[b], r.bands[b].count,
                       r.bands[b].count ? static_cast<double>(r.bands[b].relevant) / static_cast<double>(r.bands[b].count)
                                        : 0.0);
  }
  out += fmt::format("needs_refine on {} of {} answers\n", r.refined, r.answers);
  // Happens when no question was answered, or when the answers were all right or all wrong.
  if (std::isnan(r.refine_auroc)) {
    out += "needs_refine AUROC (wrong answer positive): n/a (one class only)\n";
  } else {
    out += fmt::format("needs_refine AUROC (wrong answer positive): {:.3f}\n", r.refine_auroc);
  }
  out += fmt::format("control, gold section left out: refinement asked {}/{}\n", r.left_out_refined, r.left_out);
  out += fmt::format("control, old and current copy both retrieved: current copy answers {}/{}\n", r.current_won, r.current);
  return out;
}

}  // namespace velmorrith::answer_eval
