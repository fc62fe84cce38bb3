/*
 * Rates how well two texts match by running both through one model session and turning the first
 * number it gives into a value between 0 and 1. Loading readies the engine, opens the session and
 * parses the tokenizer, and the two end up together behind an opaque implementation object. A
 * scoring call normalises the case of both texts, then runs the model once for each order of the
 * pair and averages the results. Encoding happens outside the session mutex and each model run
 * inside it, so concurrent callers take turns at the session only.
 */
#include "velmorrith/local-retrieval/pair_model.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/support/mutex.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::pair_model {

namespace {

[[noreturn]] void stop(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

// The text is trimmed and lowered as a whole before its first character is raised, so " HELLO
// World" becomes "Hello world". Text that trims to nothing comes back empty.
std::string sentence_case(std::string_view text) {
  const std::string lower = unicode::to_lower(unicode::trim(text));
  if (lower.empty()) return lower;
  std::size_t pos = 0;
  // Moves pos past one whole code point, so a first letter of several bytes is not split.
  unicode::decode_next(lower, pos);
  return unicode::to_upper(std::string_view(lower).substr(0, pos)) + lower.substr(pos);
}

struct PairModel::Impl {
  tokenizer::Tokenizer tokenizer;
  mutable support::PoisonableMutex<std::unique_ptr<inference::Session>> session;

  Impl(tokenizer::Tokenizer t, std::unique_ptr<inference::Session> s)
      : tokenizer(std::move(t)), session("pair model session mutex", std::move(s)) {}
};

PairModel::PairModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
PairModel::~PairModel() = default;

std::shared_ptr<PairModel> PairModel::from_parts(tokenizer::Tokenizer tokenizer,
                                                 std::unique_ptr<inference::Session> session) {
  return std::shared_ptr<PairModel>(new PairModel(std::make_unique<Impl>(std::move(tokenizer), std::move(session))));
}

std::expected<std::shared_ptr<PairModel>, RerankError> PairModel::load(const std::filesystem::path& model,
                                                                       const std::filesystem::path& tokenizer_json) {
  if (auto ready = ai_engine::ensure_ready(); !ready) return std::unexpected(RerankError::load(ready.error()));
  auto session = inference::open_model_session(model);
  if (!session) return std::unexpected(RerankError::load(session.error()));
  std::ifstream in(tokenizer_json, std::ios::binary);
  if (!in) return std::unexpected(RerankError::load("could not read tokenizer definition " + tokenizer_json.string()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(RerankError::load("could not read tokenizer definition " + tokenizer_json.string()));
  auto tok = tokenizer::Tokenizer::from_json(text.str());
  if (!tok) return std::unexpected(RerankError::load(tok.error()));
  return from_parts(std::move(*tok), std::move(*session));
}

std::expected<double, RerankError> PairModel::score_ordered(std::string_view first, std::string_view second) const {
  // A pair longer than the model accepts would fail the whole rerank; it is cut to the model's
  // input length, or to the definition's own truncation when that is shorter.
  auto encoding = impl_->tokenizer.encode_pair(first, second, true, kMaxInputIds);
  if (!encoding) return std::unexpected(RerankError::inference(encoding.error()));
  const std::size_t n = encoding->ids.size();
  std::vector<inference::Int64Input> inputs(2);
  inputs[0].name = "input_ids";
  inputs[1].name = "attention_mask";
  // A batch of one row. With no longer row to pad up to, the mask below is 1 at every position.
  for (auto& in : inputs) in.shape = {1, static_cast<std::int64_t>(n)};
  inputs[0].values.assign(encoding->ids.begin(), encoding->ids.end());
  inputs[1].values.assign(n, 1);

  // The guard lives until return, so checking the outputs also happens under the lock.
  auto guard = impl_->session.lock();
  if (!guard) stop("pair model session mutex poisoned by a prior panic");
  auto outputs = inference::run_session(***guard, inputs);
  if (!outputs) return std::unexpected(RerankError::inference(outputs.error()));
  if (outputs->empty()) return std::unexpected(RerankError::inference("pair model produced no output"));
  const inference::FloatOutput& first_output = outputs->front();
  std::size_t count = 1;
  // Multiplies the dimensions into an element count. A negative dimension makes it 0 and it stays
  // 0, while an empty shape, a scalar, leaves it at 1.
  for (std::int64_t d : first_output.shape) count = d < 0 ? 0 : count * static_cast<std::size_t>(d);
  if (count == 0 || first_output.values.empty()) return std::unexpected(RerankError::inference("pair model produced no logit"));
  const double x = static_cast<double>(first_output.values.front());
  // The logistic function maps the logit into 0 to 1: a logit of 0 gives 0.5 and 2 gives about
  // 0.88.
  return 1.0 / (std::exp(-x) + 1.0);
}

std::expected<double, RerankError> PairModel::score(std::string_view a, std::string_view b) const {
  const std::string p = sentence_case(a);
  const std::string q = sentence_case(b);
  auto s1 = score_ordered(p, q);
  if (!s1) return s1;
  auto s2 = score_ordered(q, p);
  if (!s2) return s2;
  // Averaging both orders keeps the result from depending on which text came first: 0.9 one way
  // and 0.7 the other give 0.8.
  return (*s1 + *s2) * 0.5;
}

}  // namespace velmorrith::pair_model
