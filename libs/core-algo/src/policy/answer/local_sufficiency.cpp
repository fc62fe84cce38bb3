// The answer and passage models of local sufficiency.

#include "velmorrith/core-algo/policy/answer/local_sufficiency.hpp"

#include <algorithm>
#include <cmath>

#include "extract/answer_word_lists.hpp"
#include "velmorrith/core-algo/extract/bridge.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/turn/question_class.hpp"
#include "velmorrith/core-algo/policy/turn/clarify.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::local_sufficiency {
namespace {

// The answer curve: its 122 stored points are fixed by these (the lower ones all give 0, the
// higher ones all 1).
constexpr double kAnswerX[] = {0.224906610687, 0.310543005525, 0.375251233313, 0.39430634171,  0.407585211477,
                               0.43923732735,  0.463841533327, 0.47287931799,  0.496726757335, 0.514319359918,
                               0.559131513579, 0.601848461467, 0.608455436146, 0.644191548785, 0.673562135869,
                               0.691415221214, 0.705942026536, 0.733978436865, 0.758846508974, 0.768886110083,
                               0.794619385638, 0.834438749355, 0.8598193918,   0.880482044457, 0.891548791211};
// Y never falls from one point to the next, and equal neighbours make a flat stretch: each x from
// 0.3753 to 0.3943 gives 0.1579.
constexpr double kAnswerY[] = {0.0,            0.113636363636, 0.157894736842, 0.157894736842, 0.210526315789,
                               0.214285714286, 0.230769230769, 0.333333333333, 0.355555555556, 0.375,
                               0.525773195876, 0.6,            0.647058823529, 0.684210526316, 0.7,
                               0.736842105263, 0.736842105263, 0.826086956522, 0.863636363636, 0.9,
                               0.923913043478, 0.938775510204, 0.947368421053, 0.987341772152, 1.0};
// calibrate() reads only as many points as the shorter list holds, so a dropped entry would cut
// the curve's tail without an error; this check catches it while compiling.
static_assert(std::size(kAnswerX) == 25 && std::size(kAnswerY) == 25);

// The passage curve: 121 stored points, fixed by these 41.
constexpr double kPassageX[] = {
    0.036127149175, 0.038129661735, 0.039410172135, 0.040998919147, 0.044849520598, 0.048616639531, 0.052280766453,
    0.055844570472, 0.08114521912,  0.105749407947, 0.108455584468, 0.114710312519, 0.12177046588,  0.124780644165,
    0.126831778073, 0.131764761758, 0.141104633905, 0.149035188169, 0.156171720076, 0.163316646597, 0.182641347103,
    0.242691008858, 0.312847046388, 0.320434283989, 0.336123300588, 0.35949197725,  0.366420789608, 0.370671098805,
    0.387009026057, 0.399351590846, 0.417839211873, 0.451478914842, 0.52161476835,  0.582998136443, 0.596699691898,
    0.613067054471, 0.672169811405, 0.719861836195, 0.743161669659, 0.788706841977, 0.818021416153};
// Flat stretches also occur here: x from 0.1218 to 0.1268 gives 0.0909 throughout.
constexpr double kPassageY[] = {
    0.0,            0.006928406467, 0.008241758242, 0.011538461538, 0.021479713604, 0.022085889571, 0.024752475248,
    0.025510204082, 0.041152263374, 0.04347826087,  0.044117647059, 0.063432835821, 0.090909090909, 0.090909090909,
    0.090909090909, 0.1015625,      0.1125,         0.114754098361, 0.142857142857, 0.191780821918, 0.238095238095,
    0.241228070175, 0.25,           0.25,           0.274509803922, 0.307692307692, 0.333333333333, 0.333333333333,
    0.382352941176, 0.454545454545, 0.458333333333, 0.559322033898, 0.658333333333, 0.686746987952, 0.75,
    0.821917808219, 0.858778625954, 0.87037037037,  0.954545454545, 0.971774193548, 1.0};
static_assert(std::size(kPassageX) == 41 && std::size(kPassageY) == 41);

// passage_probability() pairs these with the feature values by position, so a reordering must be
// made in both places. All are positive: raising a feature never lowers the result.
constexpr std::array<double, words::kPassageFeatureCount> kPassageWeights = {
    0.714210316881, 0.115954946242, 0.816211485746, 0.504615514777, 1.107041980376, 0.987662059494, 0.736465798932};
// With each feature at 0 the logistic of this is about 0.031, below the passage curve's first x of
// 0.0361, so the calibrated probability is exactly 0.
constexpr double kPassageIntercept = -3.435242311365;

// Gives 0.5 at z = 0. For a very negative z the exponential overflows to infinity and the quotient
// becomes 0, not NaN.
double logistic(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// A plain range test needs no cast for negative char values, and no byte of a multi-byte UTF-8
// character falls in the range.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A case-sensitive substring test without word boundaries: callers pass lowercased text, and a
// needle's trailing space does the delimiting, so "list " is found in "list the" but not in
// "listen".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Runs of alphanumerics and "_".
std::vector<std::string_view> identifier_tokens(std::string_view s) {
  // The tokens are views into s, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = 0;
  bool in = false;
  while (pos < s.size()) {
    // Taken before decode_next moves pos, so a token starts and ends at the first byte of a
    // character and none is cut in two.
    const std::size_t at = pos;
    const bool k = text::is_word_char(unicode::decode_next(s, pos));
    if (k && !in) start = at, in = true;
    if (!k && in) out.push_back(s.substr(start, at - start)), in = false;
  }
  // A token that runs to the end of s meets no closing character and is added here.
  if (in) out.push_back(s.substr(start));
  return out;
}

// Two signs of a code name: an underscore with at least three alphanumerics ("a_bc" but not
// "a_b"), or an ASCII lowercase letter directly before an uppercase one ("getName" but not
// "Name").
bool code_like(std::string_view token) {
  std::size_t alnum = 0;
  for (std::size_t pos = 0; pos < token.size();) {
    if (unicode::is_alphanumeric(unicode::decode_next(token, pos))) ++alnum;
  }
  if (token.find('_') != std::string_view::npos && alnum >= 3) return true;
  // Written as i + 1 < size because size - 1 would wrap around for an empty token.
  for (std::size_t i = 0; i + 1 < token.size(); ++i) {
    if (token[i] >= 'a' && token[i] <= 'z' && token[i + 1] >= 'A' && token[i + 1] <= 'Z') return true;
  }
  return false;
}

// Repeating a symbol from the question answers nothing, so only a code-like token absent from it
// counts. For "what function calls parse_row", the answer "load_table calls parse_row" passes
// through load_table.
bool names_new_symbol(std::string_view question, std::string_view answer) {
  std::unordered_set<std::string> asked;
  for (std::string_view t : identifier_tokens(question)) asked.insert(unicode::to_lower(t));
  for (std::string_view t : identifier_tokens(answer)) {
    // code_like must see the original spelling, since lowercasing would remove the case change it
    // looks for; only the comparison ignores case.
    if (code_like(t) && !asked.contains(unicode::to_lower(t))) return true;
  }
  return false;
}

// One piece with a slash or backslash is enough; otherwise it must look like a file name with a
// short extension.
bool names_location(std::string_view answer) {
  for (std::string_view piece : unicode::split_white_space(answer)) {
    const std::string_view w = text::trim_punctuation(piece);
    if (w.find('/') != std::string_view::npos || w.find('\\') != std::string_view::npos) return true;
    const std::size_t dot = w.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    // Only what follows the last dot counts, in characters rather than bytes: "archive.tar.gz"
    // gives 2 and passes. A final dot gives 0 and does not.
    const std::size_t after = unicode::char_count(w.substr(dot + 1));
    if (after >= 1 && after <= 5) return true;
  }
  return false;
}

// Any one of three signs suffices: two commas ("a, b, c"), two "->" arrows, or two lines that
// start like list items.
bool lists_steps(std::string_view answer) {
  if (std::count(answer.begin(), answer.end(), ',') >= 2) return true;
  std::size_t arrows = 0;
  for (std::size_t at = answer.find("->"); at != std::string_view::npos; at = answer.find("->", at + 2)) ++arrows;
  if (arrows >= 2) return true;
  std::size_t list_lines = 0;
  std::string_view rest = answer;
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = unicode::trim_start(rest.substr(0, nl));
    bool item = line.starts_with("- ") || line.starts_with("* ");
    if (!item) {
      const std::size_t dot = line.find(". ");
      // Accepts "12. " at the start of a line. The dot > 0 test is needed because all_of is true
      // for an empty range, which would let ". text" pass as a numbered item.
      item = dot != std::string_view::npos && dot > 0 &&
             std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(dot), ascii_digit);
    }
    if (item) ++list_lines;
    // Checked after the line is counted, so a last line without a newline still counts.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return list_lines >= 2;
}

// Each term is kept once, in order of first use, so a word repeated in the question does not weigh
// more in term_coverage().
std::vector<std::string> coverage_terms(std::string_view question) {
  std::vector<std::string> terms;
  for (std::string& w : words::alnum_words_lower(question)) {
    if (unicode::char_count(w) < 2 || answer_words::in(answer_words::kSufficiencyStopWords, w)) continue;
    if (std::find(terms.begin(), terms.end(), w) == terms.end()) terms.push_back(std::move(w));
  }
  return terms;
}

}  // namespace

// Built on the first call and shared afterwards. The weights are matched by position to
// SufficiencyFeatures::values(); the 0.0 leaves the ninth value without effect on the probability.
const SufficiencyModel& answer_model() {
  static const SufficiencyModel model{
      {2.15279195021, 0.315846921398, 0.083779261749, 0.806649190903, -0.029402631641, 0.062350160826,
       -0.024844416879, -0.054909373527, 0.0, -0.032292797101, -0.36182660136},
      kAnswerX,
      kAnswerY,
      -0.241192356217};
  return model;
}

// The order of the tests decides when several match: "What function sets the rate limit?" holds
// both "what function" and "rate limit" and becomes CodeSymbol, not Quantity.
AnswerShape question_shape(std::string_view question) {
  const std::string q = unicode::to_lower(question);
  if (contains_any(q, {"what function", "what method", "what class", "what struct", "what constant",
                       "which function", "which method", "which class", "which struct", "which constant"})) {
    return AnswerShape::CodeSymbol;
  }
  if (contains_any(q, {"how many", "how much", "how long", "how fast", "what number", "which port", "what port",
                       "headcount", "rate limit", "percentage", "how often"})) {
    return AnswerShape::Quantity;
  }
  if (contains_any(q, {"where ", "which file", "what file", "which folder"})) return AnswerShape::Location;
  if (contains_any(q, {"what are the steps", "list ", "which steps", "in what order", "what steps"})) {
    return AnswerShape::Steps;
  }
  return AnswerShape::Other;
}

// Only CodeSymbol compares the answer with the question. Quantity needs a digit, so a number
// spelled out in words does not meet it, and Other is met by any answer.
bool answer_has_shape(AnswerShape shape, std::string_view question, std::string_view answer) {
  switch (shape) {
    case AnswerShape::Quantity:
      return std::any_of(answer.begin(), answer.end(), ascii_digit);
    case AnswerShape::CodeSymbol:
      return names_new_symbol(question, answer);
    case AnswerShape::Location:
      return names_location(answer);
    case AnswerShape::Steps:
      return lists_steps(answer);
    case AnswerShape::Other:
      return true;
  }
  return true;
}

// A rough stem that lets "deploy" match "deployment" through "depl". Shorter words stay whole, so
// "log" does not match "logs".
std::string_view term_prefix(std::string_view word) { return unicode::truncate_chars(word, 4); }

// The share of the question's terms whose prefix also starts a word of the other text: three of
// four give 0.75. A question without terms counts as fully covered, which also avoids dividing by
// zero.
double term_coverage(std::string_view question, std::string_view other) {
  const std::vector<std::string> terms = coverage_terms(question);
  if (terms.empty()) return 1.0;
  std::unordered_set<std::string> prefixes;
  for (const std::string& w : words::alnum_words_lower(other)) prefixes.emplace(term_prefix(w));
  std::size_t covered = 0;
  for (const std::string& t : terms) covered += prefixes.contains(std::string(term_prefix(t))) ? 1 : 0;
  return static_cast<double>(covered) / static_cast<double>(terms.size());
}

SufficiencyFeatures features(const SufficiencyInput& in) {
  SufficiencyFeatures f;
  // Keeps p off 0 and 1, where the logit below would be infinite.
  const double p = std::clamp(in.top_score, 0.000000001, 0.999999999);
  // A score of 0.5 gives 0 and one of 0.9 gives ln(9) / 10, about 0.2197, just short of the 0.22
  // that verdict() calls strong.
  f.score_logit = std::clamp(std::log(p / (1.0 - p)) / 10.0, -1.0, 1.0);
  // The lead relative to the top score: 0.8 over 0.6 gives 0.25. A second score above the top one
  // is clamped to 0, and a top score of 0 or less skips the division.
  f.margin = in.top_score > 0.0 ? std::clamp((in.top_score - in.second_score) / in.top_score, 0.0, 1.0) : 0.0;
  if (!in.sources.empty()) {
    const auto same = std::count(in.sources.begin(), in.sources.end(), in.answer_source);
    f.source_share = static_cast<double>(same) / static_cast<double>(in.sources.size());
  }
  f.coverage = term_coverage(in.question, in.answer);
  f.shape_met = answer_has_shape(question_shape(in.question), in.question, in.answer) ? 1.0 : 0.0;
  f.negated = question_class::has_negation(in.question) ? 1.0 : 0.0;
  f.own_codebase = question_class::asks_own_codebase(in.question) ? 1.0 : 0.0;
  // Depends on the declaration order of QuestionClass: moving a class across Explanation changes
  // this feature.
  f.lookup_class = question_class::classify(in.question) < question_class::QuestionClass::Explanation ? 1.0 : 0.0;
  f.no_conflict = in.no_conflict ? 1.0 : 0.0;
  f.sentence_like = ends_like_sentence(in.answer, false) ? 1.0 : 0.0;
  // Reads f.coverage, so it must stay after the line that sets it.
  f.partial_answer = !bridge::bridge_phrases(in.answer, in.question).empty() && f.coverage < 1.0 ? 1.0 : 0.0;
  return f;
}

SufficiencyVerdict verdict(const SufficiencyFeatures& f) { return verdict(f, answer_model()); }

// The probability comes from the weighted sum alone; the reasons are read from the features
// separately and do not change it.
SufficiencyVerdict verdict(const SufficiencyFeatures& f, const SufficiencyModel& model) {
  const auto values = f.values();
  double z = model.intercept;
  for (std::size_t i = 0; i < values.size(); ++i) z += values[i] * model.weights[i];
  SufficiencyVerdict v;
  v.probability = calibrate(logistic(z), model.calibration_x, model.calibration_y);
  using R = SufficiencyReason;
  if (f.score_logit >= 0.22) {
    v.reasons.push_back(R::StrongTopScore);
  } else if (f.score_logit < 0.0) {
    v.reasons.push_back(R::WeakTopScore);
  }
  // Coverage from 0.5 up to but not including 0.75 gives neither reason, as does a score_logit
  // from 0 up to 0.22.
  if (f.coverage >= 0.75) {
    v.reasons.push_back(R::HighCoverage);
  } else if (f.coverage < 0.5) {
    v.reasons.push_back(R::LowCoverage);
  }
  if (f.shape_met == 0.0) v.reasons.push_back(R::ShapeMissing);
  // A conflict hides DominantSource even when one source prevails. The 0.66 bound lets two sources
  // out of three qualify.
  if (f.no_conflict == 0.0) {
    v.reasons.push_back(R::FactConflict);
  } else if (f.source_share >= 0.66) {
    v.reasons.push_back(R::DominantSource);
  }
  if (f.own_codebase == 1.0) v.reasons.push_back(R::OwnCodebase);
  return v;
}

double calibrate(double x, std::span<const double> xs, std::span<const double> ys) {
  const std::size_t n = std::min(xs.size(), ys.size());
  if (n == 0) return x;
  // NaN fails both range tests below, and upper_bound would then return the end, making xs[j] a
  // read past the table.
  if (std::isnan(x)) return ys[0];
  if (x <= xs[0]) return ys[0];
  if (x >= xs[n - 1]) return ys[n - 1];
  // The two range returns above ensure 1 <= j <= n - 1, so both neighbours exist.
  const std::size_t j = static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.begin() + n, x) - xs.begin());
  if (xs[j] > xs[j - 1]) return ys[j - 1] + (x - xs[j - 1]) * (ys[j] - ys[j - 1]) / (xs[j] - xs[j - 1]);
  return ys[j];
}

std::vector<PassageRelevanceFeatures> passage_features(std::string_view question,
                                                       std::span<const instant_answer::AnswerPassage> passages,
                                                       std::span<const double> scores,
                                                       const std::optional<AnswerOutcomeView>& outcome) {
  std::vector<std::string> terms = words::content_terms(question);
  // Sorting comes first because unique removes only adjacent duplicates.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::vector<words::PassageRef> refs;
  refs.reserve(passages.size());
  for (const instant_answer::AnswerPassage& p : passages) refs.push_back({p.id, p.text});
  std::optional<words::AnswerSignals> signals;
  std::vector<std::string> answer_chunks;
  if (outcome) {
    signals = words::AnswerSignals{outcome->passage_scores, outcome->sufficiency};
    // An index outside the passages is skipped, so the outcome may name a passage that is not in
    // this list.
    if (outcome->answer_passage < passages.size()) answer_chunks.push_back(passages[outcome->answer_passage].id);
    if (outcome->companion_passage && *outcome->companion_passage < passages.size()) {
      answer_chunks.push_back(passages[*outcome->companion_passage].id);
    }
  }
  // Takes the first score as the highest, so the caller must pass scores with the best one first.
  const double top = scores.empty() ? 0.0 : scores.front();
  std::vector<PassageRelevanceFeatures> out;
  for (const words::PassageFeatures& f : words::passage_features(terms, refs, scores, 0, top, signals, answer_chunks)) {
    out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  return out;
}

// With all seven features at 1 the sum is about 1.547 and its logistic 0.824, past the curve's
// last x of 0.8180, so the result is 1.
double passage_probability(const PassageRelevanceFeatures& f) {
  const auto values = f.values();
  double z = kPassageIntercept;
  for (std::size_t i = 0; i < values.size(); ++i) z += values[i] * kPassageWeights[i];
  return calibrate(logistic(z), kPassageX, kPassageY);
}

}  // namespace velmorrith::local_sufficiency
