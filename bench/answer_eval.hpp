#pragma once
// The evaluation harness of the instant answer: a generated repository of Markdown and code
// files with known answers, indexed into a real retrieval store, searched with the hybrid
// search, answered with the instant answer under a scorer, and scored against the known
// answers (accuracy@1, NoAnswer rate, calibration of the sufficiency and passage models, how
// well the refine flag picks out wrong answers, and two controls).
//
// Everything is deterministic for a seed: the generator draws from its own generator, the
// lexical scorer is a pure function and the store is a fresh file under the caller's folder.
// One `Corpus` belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/core-algo/policy/answer/answer_from_passages.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/support/clock.hpp"

namespace velmorrith::answer_eval {

// ---- The generated repository.

enum class Kind { Faq, List, Table, Owner, Code, Policy };
std::string_view kind_name(Kind kind);

enum class Control {
  None,
  LeftOut,  // the gold section was never written: the answer should ask for refinement
  Current,  // an old and a current copy exist: the current one should win
};

struct GoldQuestion {
  std::string id;  // stable within a repository: "<topic>-<fact>-<wording>"
  std::string text;
  Kind kind = Kind::Faq;
  Control control = Control::None;
  std::string gold_path;    // relative path of the file holding the answer; empty for LeftOut
  std::string gold_marker;  // a phrase that only the gold passage's section holds
  std::vector<std::string> key_tokens;  // all of them, ignoring case, make the answer text right
  std::string stale_path;   // Current: the superseded copy
};

struct RepoFile {
  std::string path;  // relative, "/"-separated
  std::string text;
};

struct Repository {
  std::vector<RepoFile> files;
  std::vector<GoldQuestion> questions;
};

struct GeneratorOptions {
  std::uint64_t seed = 7;
  std::size_t topics = 3;    // each topic gives one file of every kind and its questions
  std::size_t wordings = 3;  // at most this many wordings per fact (1 to 3)
};

Repository generate(const GeneratorOptions& options);

// Passages that share a question's topic words without holding its answer: `count` chunk texts.
std::vector<std::string> distractor_texts(const GoldQuestion& question, std::size_t count, std::uint64_t seed);

// ---- The lexical scorer.

// The share of the question's content words that the text holds, lightly lowered for long
// texts and sharpened by a logistic around 0.55: in (0, 1), 0 for a question without content
// words.
double lexical_score(std::string_view question, std::string_view text);

// lexical_score in both roles.
class LexicalScorer final : public instant_answer::AnswerScorer {
 public:
  instant_answer::ScoreList rerank(std::string_view question, std::span<const std::string_view> texts) override;
  instant_answer::ScoreList answer_check(std::string_view question,
                                         std::span<const std::string_view> texts) override;
};

// ---- Metrics.

// Mean squared difference between probabilities and outcomes; NaN for no samples.
double brier_score(std::span<const double> probabilities, const std::vector<bool>& outcomes);

struct ReliabilityBin {
  double low = 0.0;  // [low, high); the last bin includes 1
  double high = 0.0;
  std::size_t count = 0;
  double mean_probability = 0.0;
  double observed_rate = 0.0;
};
// `bins` equal-width bins over [0, 1]; probabilities outside are clamped into the end bins.
std::vector<ReliabilityBin> reliability_bins(std::span<const double> probabilities, const std::vector<bool>& outcomes,
                                             std::size_t bins);

// The probability that a positive scores above a negative, ties counting one half (the
// Mann-Whitney form); NaN when either class is empty.
double auroc(std::span<const double> scores, const std::vector<bool>& positive);

// The passage bands of the callers: 0 at 0.7 or more, 1 at 0.4 or more, else 2.
std::uint8_t match_band(double probability);

// ---- The store.

// Lowercase words of the repository, most frequent first, as an embedder vocabulary of at most
// `rows` lines, the five special tokens first.
std::string vocabulary_for(const Repository& repo, std::size_t rows);

struct Corpus {
  std::filesystem::path dir;
  std::shared_ptr<embedding::Embedder> embedder;
  std::unique_ptr<indexer::StoreLock> store;
  std::unique_ptr<support::SystemClock> clock;
  std::unique_ptr<dense_index::DenseCache> dense;
  std::string source_id = "eval";
  std::size_t chunks = 0;
};

// Writes the repository under dir/"repo", opens a new store in dir and indexes the folder with
// the indexer's full pass, its documents read in `helper` (null: the library's default one).
std::expected<Corpus, std::string> index_repository(const Repository& repo, const std::filesystem::path& dir,
                                                    std::shared_ptr<embedding::Embedder> embedder,
                                                    const doc_extract::RunnerConfig* helper = nullptr);

// Adds `per_question` distractor chunks per question, written as rows of one archive file per
// question with their embeddings.
std::expected<void, std::string> add_distractors(Corpus& corpus, const Repository& repo, std::size_t per_question,
                                                 std::uint64_t seed);

// The hybrid search of one question (the live answer's query: the question, its embedding and
// the limit), with neighbour texts for the first three hits as the live answer gives them.
struct Retrieved {
  std::vector<search::SearchHit> hits;
  std::vector<instant_answer::AnswerPassage> passages;
  std::vector<double> scores;
};
std::expected<Retrieved, std::string> retrieve(Corpus& corpus, std::string_view question, std::size_t limit);

// ---- The evaluation.

struct QuestionResult {
  const GoldQuestion* question = nullptr;
  bool gold_retrieved = false;  // a gold passage is among the hits
  enum class Outcome { NoAnswer, Error, Answer } outcome = Outcome::NoAnswer;
  bool correct = false;
  double sufficiency = 0.0;
  bool needs_refine = false;
  std::string answer_text;
  std::string answer_path;
  std::vector<double> passage_probabilities;  // per hit
  std::vector<bool> passage_relevant;         // per hit: a gold passage
};

struct KindLine {
  Kind kind = Kind::Faq;
  std::size_t questions = 0;
  std::size_t correct = 0;
  std::size_t no_answer = 0;
};

struct BandLine {
  std::size_t count = 0;
  std::size_t relevant = 0;
};

struct Report {
  std::vector<QuestionResult> results;
  std::size_t graded = 0;  // questions with a gold passage (LeftOut excluded)
  std::size_t correct = 0;
  std::size_t no_answer = 0;
  std::size_t errors = 0;
  std::size_t gold_retrieved = 0;
  double accuracy_at_1 = 0.0;    // correct / graded
  double no_answer_rate = 0.0;   // NoAnswer / graded
  double sufficiency_brier = 0.0;
  std::vector<ReliabilityBin> sufficiency_bins;
  double passage_brier = 0.0;
  std::vector<ReliabilityBin> passage_bins;
  BandLine bands[3];
  double refine_auroc = 0.0;  // needs_refine as a detector of a wrong answer, over answers
  std::size_t answers = 0, refined = 0;  // graded questions answered, and of them flagged
  std::vector<KindLine> kinds;
  std::size_t left_out = 0, left_out_refined = 0;  // NoAnswer or needs_refine
  // Current questions whose hits hold both copies, and of them those answered from the current one.
  std::size_t current = 0, current_won = 0;
};

// Searches every graded and control question (limit 6 unless told) and answers it.
std::expected<Report, std::string> evaluate(Corpus& corpus, const Repository& repo,
                                            instant_answer::AnswerScorer& scorer, std::size_t limit = 6);

std::string format_report(const Report& report, std::string_view title);

// Whether the passage is a gold passage of the question: its source path is the gold file's
// and its text holds the gold marker.
bool is_gold(const GoldQuestion& question, std::string_view source_id, const instant_answer::AnswerPassage& passage);

}  // namespace velmorrith::answer_eval
