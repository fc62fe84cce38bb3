/*
 * Turns text into vectors of kDimension floats. A WordPiece tokenizer makes the ids, run_rows pads
 * them into matrices and runs the model, and the mean of each text's token vectors is scaled to
 * length one. The Embedder's own calls reach run_rows through run_locked, which holds the lock of
 * the one shared session. A Runner calls it directly on a session of its own, so it neither waits
 * for that lock nor holds it up. Failures come back as EmbedError values, except a poisoned
 * session lock, which ends the process.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "velmorrith/core-algo/policy/turn/embedding_classifiers.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/support/mutex.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::embedding {

// The turn policy's models read the vectors this embedder makes.
static_assert(detection::kEmbeddingWidth == kDimension, "turn-policy models and embedder disagree on the width");

namespace {

[[noreturn]] void stop(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// acc[d] += h[d] for every dimension: each accumulator still takes the positions in order, so
// the sums are those of the plain loop; the two pointers never overlap, which lets the
// compiler do several dimensions at once.
void add_position(float* __restrict acc, const float* __restrict h) {
  for (std::size_t d = 0; d < kDimension; ++d) acc[d] += h[d];
}

// The part of a batch that needs the session: the input matrices, the run and the pooling, one row per id
// list. The caller holds whatever lock the session needs.
std::expected<std::vector<Vector>, EmbedError> run_rows(inference::Session& session,
                                                         std::span<const std::vector<std::uint32_t>* const> encodings,
                                                         std::stop_token cancel = {});

}  // namespace

std::string EmbedError::text() const {
  switch (kind) {
    case Kind::Load:
      return "could not load local embedding model: " + message;
    case Kind::Inference:
      return "local embedding inference failed: " + message;
    // Built from the two widths alone; message plays no part in this kind's text.
    case Kind::Dimension:
      return fmt::format("model produced {}-dim vectors, expected {}", found, expected);
  }
  return message;
}

// The ids of the two special tokens are looked up in the vocabulary, so a file that numbers them
// differently still works and one that lacks either is refused here, before any text is encoded.
std::expected<tokenizer::Tokenizer, std::string> build_bert_tokenizer(const std::filesystem::path& vocab) {
  if (!unicode::is_valid_utf8(vocab.native())) return std::unexpected(std::string("vocab path is not valid UTF-8"));
  auto tok = tokenizer::Tokenizer::bert_wordpiece({vocab});
  VEL_TRY(tok);
  auto cls = tok->token_to_id("[CLS]");
  if (!cls) return std::unexpected(std::string("vocab.txt has no [CLS] token"));
  auto sep = tok->token_to_id("[SEP]");
  if (!sep) return std::unexpected(std::string("vocab.txt has no [SEP] token"));
  const std::pair<std::string, std::uint32_t> specials[] = {{"[CLS]", *cls}, {"[SEP]", *sep}};
  // A text with ids a, b becomes [CLS] a b [SEP], all of type 0, which agrees with the
  // token_type_ids that run_rows leaves at zero.
  VEL_TRY(tok->set_template("[CLS]:0 $A:0 [SEP]:0", "", specials));
  return tok;
}

// Only the session sits behind the lock. Encoding uses the tokenizer outside it, so the lock is
// held just for the model run and the pooling.
struct Embedder::Impl {
  tokenizer::Tokenizer tokenizer;
  // The session lock; poisoned when a holder unwound.
  mutable support::PoisonableMutex<std::unique_ptr<inference::Session>> session;
  // May be empty: the embedder then works on its shared session, and only open_runner fails.
  const SessionOpener opener;

  Impl(tokenizer::Tokenizer t, std::unique_ptr<inference::Session> s, SessionOpener o)
      : tokenizer(std::move(t)), session("embedding session mutex", std::move(s)), opener(std::move(o)) {}
};

Embedder::Embedder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Embedder::~Embedder() = default;

std::shared_ptr<Embedder> Embedder::from_parts(tokenizer::Tokenizer tokenizer,
                                               std::unique_ptr<inference::Session> session, SessionOpener opener) {
  return std::shared_ptr<Embedder>(
      new Embedder(std::make_unique<Impl>(std::move(tokenizer), std::move(session), std::move(opener))));
}

// The runtime must be ready before a session is opened. The first step that fails ends the load,
// and each failure is reported as a load error.
std::expected<std::shared_ptr<Embedder>, EmbedError> Embedder::load(const std::filesystem::path& model,
                                                                    const std::filesystem::path& vocab) {
  if (auto ready = ai_engine::ensure_ready(); !ready) return std::unexpected(EmbedError::load(ready.error()));
  auto session = inference::open_model_session(model);
  if (!session) return std::unexpected(EmbedError::load(session.error()));
  auto tok = build_bert_tokenizer(vocab);
  if (!tok) return std::unexpected(EmbedError::load(tok.error()));
  // Holds its own copy of the path, because the opener lives on in the embedder after the caller's
  // argument may be gone.
  SessionOpener opener = [model](int intra_op_threads) {
    inference::SessionOptions options;
    options.intra_op_threads = intra_op_threads;
    // The weights apart from the pool of run buffers, which the runner's threads share, and
    // each run's buffers taken as it needs them.
    options.weights_outside_pool = true;
    options.buffers_as_needed = true;
    return inference::open_model_session(model, options);
  };
  return from_parts(std::move(*tok), std::move(*session), std::move(opener));
}

// Leaves the shared session and its lock alone. The new session belongs to the returned runner,
// and each call opens another.
std::expected<std::unique_ptr<Embedder::Runner>, EmbedError> Embedder::open_runner(int intra_op_threads) const {
  if (!impl_->opener) return std::unexpected(EmbedError::load("this embedder opens no further sessions"));
  auto session = impl_->opener(intra_op_threads);
  if (!session) return std::unexpected(EmbedError::load(session.error()));
  return std::make_unique<Runner>(std::move(*session));
}

// Takes no lock, so several threads can be inside this one session at once, as the indexer's
// embedding workers are. The stop token goes down to the model run.
std::expected<Vector, EmbedError> Embedder::Runner::embed_encoded(const Encoded& encoded, std::stop_token stop) const {
  const std::vector<std::uint32_t>* const one[] = {&encoded.ids};
  VEL_ASSIGN_OR_RETURN(auto batch, run_rows(*session_, one, std::move(stop)));
  return std::move(batch.front());
}

std::expected<std::vector<Vector>, EmbedError> Embedder::embed_batch(std::span<const std::string> texts) const {
  // Without texts there would be only matrices of no rows to run, so neither the tokenizer nor the
  // lock is touched.
  if (texts.empty()) return std::vector<Vector>{};
  auto encodings = impl_->tokenizer.encode_batch(texts, true);
  if (!encodings) return std::unexpected(EmbedError::inference(encodings.error()));
  // The rows point into encodings instead of copying the ids, so encodings must stay alive and
  // unchanged until run_locked returns.
  std::vector<const std::vector<std::uint32_t>*> rows;
  rows.reserve(encodings->size());
  for (const auto& e : *encodings) rows.push_back(&e.ids);
  return run_locked(rows);
}

// The ids come back at full length; the cut to kMaxTokens happens later, in run_rows.
std::expected<Embedder::Encoded, EmbedError> Embedder::encode(std::string_view text) const {
  const std::string one[] = {std::string(text)};
  auto encodings = impl_->tokenizer.encode_batch(one, true);
  if (!encodings) return std::unexpected(EmbedError::inference(encodings.error()));
  return Encoded{std::move(encodings->front().ids)};
}

// Unlike the runner's version this waits for the session lock and passes no stop token, so a run
// once started cannot be cancelled from here.
std::expected<Vector, EmbedError> Embedder::embed_encoded(const Encoded& encoded) const {
  const std::vector<std::uint32_t>* const one[] = {&encoded.ids};
  VEL_ASSIGN_OR_RETURN(auto batch, run_locked(one));
  return std::move(batch.front());
}

namespace {

// On success the result has exactly one vector per id list, in the same order; callers with one
// list rely on that when they take front().
std::expected<std::vector<Vector>, EmbedError> run_rows(inference::Session& session,
                                                         std::span<const std::vector<std::uint32_t>* const> encodings,
                                                         std::stop_token cancel) {
  const std::size_t rows = encodings.size();
  std::vector<std::size_t> kept(rows);
  std::size_t width = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    // A text of more than 512 tokens loses its tail, closing [SEP] included.
    kept[r] = std::min(encodings[r]->size(), kMaxTokens);
    width = std::max(width, kept[r]);
  }
  std::vector<inference::Int64Input> inputs(3);
  inputs[0].name = "input_ids";
  inputs[1].name = "attention_mask";
  inputs[2].name = "token_type_ids";
  for (auto& in : inputs) {
    in.shape = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(width)};
    // Zero is already right for padding cells in the mask and for each token type, so the loop
    // below fills in only the real tokens.
    in.values.assign(rows * width, 0);
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const auto& ids = *encodings[r];
    for (std::size_t p = 0; p < kept[r]; ++p) {
      // With rows of 3 and 5 ids the width is 5: position 2 of the second row lands in cell 1 * 5
      // + 2 = 7, and cells 3 and 4 of the first row stay padding.
      inputs[0].values[r * width + p] = static_cast<std::int64_t>(ids[p]);
      inputs[1].values[r * width + p] = 1;
    }
  }

  auto outputs = inference::run_session(session, inputs, std::move(cancel));
  if (!outputs) return std::unexpected(EmbedError::inference(outputs.error()));
  // Points into outputs, which must therefore outlive the pooling.
  const inference::FloatOutput* hidden = nullptr;
  for (const auto& o : *outputs) {
    if (o.name == "last_hidden_state") {
      hidden = &o;
      break;
    }
  }
  if (hidden == nullptr) {
    return std::unexpected(EmbedError::inference("local embedding model produced no 'last_hidden_state' output"));
  }
  // A model file whose output has no dimensions is a model that does not fit, not a broken program.
  if (hidden->shape.empty()) return std::unexpected(EmbedError::inference("last_hidden_state has no dimensions"));
  const std::int64_t last = hidden->shape.back();
  if (last != static_cast<std::int64_t>(kDimension)) {
    // A negative dimension would wrap to a huge unsigned number, so it is reported as 0.
    return std::unexpected(EmbedError::dimension(static_cast<std::uint64_t>(std::max<std::int64_t>(last, 0)), kDimension));
  }
  // Only the last dimension is checked; reading must still stay inside the output.
  if (hidden->values.size() < rows * width * kDimension) {
    return std::unexpected(EmbedError::inference(
        fmt::format("last_hidden_state has {} values, expected {} for {} rows of {} tokens", hidden->values.size(),
                    rows * width * kDimension, rows, width)));
  }

  std::vector<Vector> out;
  out.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    // At least 1, so that an empty id list does not divide by zero. The p < width test below then
    // keeps the loop from reading anything when the whole batch is empty.
    const std::size_t n = std::max<std::size_t>(kept[r], 1);
    Vector v(kDimension, 0.0f);
    const float* row = hidden->values.data() + r * width * kDimension;
    // Stops at the row's own token count, so the vectors the model gives for padding do not enter
    // the mean.
    for (std::size_t p = 0; p < n && p < width; ++p) add_position(v.data(), row + p * kDimension);
    const float count = static_cast<float>(n);
    for (float& x : v) x /= count;
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    // A vector of zeros has no direction and stays as it is. Otherwise (3, 4) has sum 25 and norm
    // 5 and becomes (0.6, 0.8).
    if (sum > 0.0f) {
      const float norm = std::sqrt(sum);
      for (float& x : v) x /= norm;
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::expected<std::vector<Vector>, EmbedError> Embedder::run_locked(
    std::span<const std::vector<std::uint32_t>* const> encodings) const {
  // Held from just before the run through the pooling.
  auto guard = impl_->session.lock();
  // A holder that unwound may have left the session half way through a run, so the process ends
  // instead of returning an error.
  if (!guard) stop("embedding session mutex poisoned by a prior panic");
  return run_rows(***guard, encodings);
}

std::expected<Vector, EmbedError> Embedder::embed(std::string_view text) const {
  const std::string one[] = {std::string(text)};
  VEL_ASSIGN_OR_RETURN(auto batch, embed_batch(one));
  return std::move(batch.front());
}

}  // namespace velmorrith::embedding
