// The cross-encoder reranker.

#include "velmorrith/local-retrieval/reranker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::reranking {

Reranker::Reranker(tokenizer::Tokenizer tokenizer, std::unique_ptr<inference::Session> session, std::uint32_t cls,
                   std::uint32_t sep, std::uint32_t pad)
    : tokenizer_(std::move(tokenizer)),
      session_("reranker session mutex", std::move(session)),
      cls_id_(cls),
      sep_id_(sep),
      pad_id_(pad) {}

std::expected<std::shared_ptr<Reranker>, RerankError> Reranker::from_parts(tokenizer::Tokenizer tokenizer,
                                                                          std::unique_ptr<inference::Session> session) {
  // The ids are looked up before the tokenizer is moved into the object. A vocabulary lacking one
  // of these tokens fails here, at load time, and not at the first score.
  std::uint32_t ids[3] = {};
  const char* names[3] = {"[CLS]", "[SEP]", "[PAD]"};
  for (int i = 0; i < 3; ++i) {
    auto id = tokenizer.token_to_id(names[i]);
    if (!id) return std::unexpected(RerankError::load(std::string("vocab.txt has no ") + names[i] + " token"));
    ids[i] = *id;
  }
  return std::shared_ptr<Reranker>(new Reranker(std::move(tokenizer), std::move(session), ids[0], ids[1], ids[2]));
}

std::expected<std::shared_ptr<Reranker>, RerankError> Reranker::open(const std::filesystem::path& model,
                                                                    const std::filesystem::path& vocab,
                                                                    inference::SessionOptions options) {
  // The engine must be ready before a session is opened, and each failure on the way is returned
  // as a load error.
  if (auto ready = ai_engine::ensure_ready(); !ready) return std::unexpected(RerankError::load(ready.error()));
  auto session = inference::open_model_session(model, options);
  if (!session) return std::unexpected(RerankError::load(session.error()));
  auto tokenizer = embedding::build_bert_tokenizer(vocab);
  if (!tokenizer) return std::unexpected(RerankError::load(tokenizer.error()));
  return from_parts(std::move(*tokenizer), std::move(*session));
}

std::expected<std::shared_ptr<Reranker>, RerankError> Reranker::load(const std::filesystem::path& model,
                                                                    const std::filesystem::path& vocab) {
  return open(model, vocab, {});
}

std::expected<std::shared_ptr<Reranker>, RerankError> Reranker::load_basic_optimised(
    const std::filesystem::path& model, const std::filesystem::path& vocab) {
  return open(model, vocab, inference::SessionOptions{1});
}

// Returns the ids of the text alone, at full length; encode_pair does the cutting and adds the
// marker ids.
std::expected<std::vector<std::uint32_t>, RerankError> Reranker::encode_text(std::string_view text) const {
  auto enc = tokenizer_.encode(text, false);
  if (!enc) return std::unexpected(RerankError::inference(enc.error()));
  return std::move(enc->ids);
}

// Lays a pair out as cls, query, sep, passage, sep. The query is cut to its own limit first and
// the passage gets whatever room is left, so a long query shortens the passage and the total stays
// within kMaxPairTokens.
PairEncoding Reranker::encode_pair(std::uint32_t cls_id, std::uint32_t sep_id, std::span<const std::uint32_t> query,
                                   std::span<const std::uint32_t> passage) {
  const std::size_t q = std::min(query.size(), kMaxQueryTokens);
  // The 3 is for the marker ids. The subtraction is unsigned, so kMaxQueryTokens + 3 must not
  // exceed kMaxPairTokens.
  const std::size_t p = std::min(passage.size(), kMaxPairTokens - 3 - q);
  PairEncoding e;
  e.ids.reserve(q + p + 3);
  e.ids.push_back(cls_id);
  e.ids.insert(e.ids.end(), query.begin(), query.begin() + static_cast<std::ptrdiff_t>(q));
  e.ids.push_back(sep_id);
  e.ids.insert(e.ids.end(), passage.begin(), passage.begin() + static_cast<std::ptrdiff_t>(p));
  e.ids.push_back(sep_id);
  // Type 0 covers cls, the query and the first sep; resize then fills only the new positions with
  // 1. With 4 query and 6 passage ids that is 6 zeros and 7 ones, 13 in all, matching ids.
  e.type_ids.assign(q + 2, 0);
  e.type_ids.resize(q + p + 3, 1);
  return e;
}

// Packs the pairs into three row-major arrays of equal shape, as wide as the longest pair. Pairs
// of 5 and 8 ids give width 8: the second row starts at index 8, and positions 5 to 7 of the first
// keep the pad id with mask 0.
std::vector<inference::Int64Input> Reranker::batch_inputs(std::span<const PairEncoding> pairs, std::uint32_t pad_id) {
  std::size_t width = 3;
  for (const PairEncoding& p : pairs) width = std::max(width, p.ids.size());
  const std::size_t n = pairs.size();
  const std::vector<std::int64_t> shape{static_cast<std::int64_t>(n), static_cast<std::int64_t>(width)};
  std::vector<inference::Int64Input> inputs(3);
  inputs[0] = {"input_ids", shape, std::vector<std::int64_t>(n * width, pad_id)};
  inputs[1] = {"attention_mask", shape, std::vector<std::int64_t>(n * width, 0)};
  inputs[2] = {"token_type_ids", shape, std::vector<std::int64_t>(n * width, 0)};
  // Only real tokens are written; the rest keeps the padding set above.
  for (std::size_t r = 0; r < n; ++r) {
    const PairEncoding& p = pairs[r];
    for (std::size_t c = 0; c < p.ids.size(); ++c) {
      inputs[0].values[r * width + c] = p.ids[c];
      inputs[1].values[r * width + c] = 1;
      inputs[2].values[r * width + c] = p.type_ids[c];
    }
  }
  return inputs;
}

// Returns one score per passage, in the order given. The query is encoded once and all pairs go
// through the model in a single run, so one passage that cannot be encoded fails the whole call.
// An empty list returns at once without using the session.
std::expected<std::vector<double>, RerankError> Reranker::score(std::string_view query,
                                                                std::span<const std::string> passages) const {
  if (passages.empty()) return std::vector<double>{};
  VEL_ASSIGN_OR_RETURN(const auto q, encode_text(query));
  std::vector<PairEncoding> pairs;
  pairs.reserve(passages.size());
  for (const std::string& passage : passages) {
    VEL_ASSIGN_OR_RETURN(const auto p, encode_text(passage));
    pairs.push_back(encode_pair(cls_id_, sep_id_, q, p));
  }
  const auto inputs = batch_inputs(pairs, pad_id_);

  // Taken only after encoding and batching, so that work can overlap between threads while model
  // runs take turns.
  auto guard = session_.lock();
  if (!guard) {
    std::fputs("reranker session mutex poisoned by a prior panic\n", stderr);
    std::abort();
  }
  auto outputs = inference::run_session(***guard, inputs);
  if (!outputs) return std::unexpected(RerankError::inference(outputs.error()));
  // Found by name, so the position of the output among the others does not matter.
  const auto logits = std::find_if(outputs->begin(), outputs->end(),
                                   [](const inference::FloatOutput& o) { return o.name == "logits"; });
  if (logits == outputs->end()) {
    return std::unexpected(RerankError::inference("reranker model produced no 'logits' output"));
  }
  // Scores are matched to passages by position alone, so any other count is an error.
  if (logits->values.size() != passages.size()) {
    return std::unexpected(RerankError::inference("expected " + std::to_string(passages.size()) + " logits, got " +
                                                  std::to_string(logits->values.size())));
  }
  std::vector<double> scores;
  scores.reserve(logits->values.size());
  // The logistic function turns each logit into a value from 0 to 1, with 0 giving 0.5. Widening
  // to double first matters for extreme logits: -100 needs e^100, about 2.7e43, which is beyond
  // the range of float.
  for (float x : logits->values) scores.push_back(1.0 / (1.0 + std::exp(-static_cast<double>(x))));
  return scores;
}

}  // namespace velmorrith::reranking
