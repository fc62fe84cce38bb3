/*
 * Grades an answer to a practice question against reference text, records the attempt, and pages
 * through indexed notes for questions to ask. One call of feedback checks the request, lets
 * graded_feedback find the reference by heading or by search, and hands the result to
 * insert_attempt. Both roads meet in grade_reference, which embeds key points, answer sentences
 * and note sentences together and scores them. A single FeedbackTimings is passed by reference
 * along that path and each step adds to it. A no-answer result is an ordinary value and is stored,
 * while a grading error ends the call before anything is inserted.
 */
#include "practice/practice_feedback.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>

#include "models/model_prefetch.hpp"
#include "models/models.hpp"
#include "practice/practice_answer_step.hpp"
#include "practice/private_sessions.hpp"
#include "retrieval/local_search.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/core-algo/policy/turn/language_gate.hpp"
#include "velmorrith/core-algo/quiz/coverage.hpp"
#include "velmorrith/core-algo/quiz/practice.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::practice {


namespace {

// Returned by embed_all for any mismatch in count, so a surplus vector gives this text too.
constexpr std::string_view kShortVectors = "the embedder returned a vector per sentence short";

// The embedder for one batch: with the program, only when it is on this computer now (its
// download goes on in the background meanwhile); else the slot's, loaded as needed.
std::expected<std::shared_ptr<embedding::Embedder>, std::string> embedder_for_batch(retrieval::RetrievalState& state,
                                                                                    platform::shell::App* app) {
  if (app == nullptr) return state.embedder_slot.get_or_load();
  auto now = retrieval::embedder_present_now(state, *app);
  if (now) return std::move(*now);
  // Files that are here and were refused say why; a missing model says how far its download is.
  if (now.error().cause == egress::FailureCause::unusable) return std::unexpected(std::move(now.error().text));
  // For the other causes the error's own text is dropped and the message is built from the model
  // registry's state instead.
  return std::unexpected(embedder_missing_text(*app));
}

// The vectors of `texts`, in order, in batches of kEmbedBatch; the embedder is taken from its
// slot once per batch, so an unload between batches only costs a reload.
std::expected<std::vector<embedding::Vector>, std::string> embed_all(retrieval::RetrievalState& state, FeedbackTimings& timings,
                                                                     const std::vector<std::string>& texts,
                                                                     platform::shell::App* app) {
  // An empty `texts` skips the loop and returns an empty vector without asking for the embedder at
  // all.
  std::vector<embedding::Vector> out;
  out.reserve(texts.size());
  for (std::size_t at = 0; at < texts.size(); at += kEmbedBatch) {
    // The last batch takes what is left: 19 texts go out as 8, 8 and 3.
    const std::size_t count = std::min(kEmbedBatch, texts.size() - at);
    // Started before the embedder is fetched, so a load or reload counts towards t4 along with the
    // embedding itself.
    const Stopwatch watch(*state.clock);
    VEL_ASSIGN_OR_RETURN(auto embedder, embedder_for_batch(state, app));
    auto vectors = embedder->embed_batch(std::span<const std::string>(texts).subspan(at, count));
    // Added before the result is checked, so a batch that fails in embed_batch still shows in the
    // diagnostics. A failure to get the embedder returns earlier and adds nothing.
    timings.t4_ms += watch.elapsed_ms();
    timings.t4_us += watch.elapsed_us();
    timings.n += count;
    VEL_TRY(vectors, support::as_text);
    // grade_reference cuts the result into groups by position alone. One missing vector would pair
    // each later text with its neighbour's vector, so a wrong count has to be an error here.
    if (vectors->size() != count) return std::unexpected(std::string(kShortVectors));
    for (embedding::Vector& v : *vectors) out.push_back(std::move(v));
  }
  return out;
}

// Turns the indices in a coverage result back into text, keeping their order and any repeats. An
// index past the end is skipped without an error, so the result can be shorter than `indices`.
std::vector<std::string> pick(const std::vector<std::string>& texts, const std::vector<std::size_t>& indices) {
  std::vector<std::string> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) {
    if (i < texts.size()) out.push_back(texts[i]);
  }
  return out;
}

}  // namespace

// Goes through the states in turn: not available in this build, downloading, failed. Whatever
// remains, including a registry with no entry for the model, falls through to the last text, which
// says that the download has begun.
std::string embedder_missing_text(platform::shell::App& app) {
  const std::shared_ptr<models::ModelRegistry> models = models::registry(app);
  const models::ModelSpec& spec = models->spec_for(models::ModelRole::embedder);
  if (!models::available_in_this_build(spec)) return models::unavailable_text(spec);
  constexpr std::string_view kNeeds = "Grading an answer needs the on-device sentence model";
  const auto entry = models->status_of(models::ModelRole::embedder);
  if (entry && entry->status == models::ModelState::downloading) {
    // The download's own total is preferred; the entry's listed size stands in while no total is
    // known.
    const std::uint64_t size = entry->total_bytes.value_or(entry->size_bytes);
    // Capped at the size, so a count that runs past it cannot give more than 100%.
    const std::uint64_t done = std::min(entry->done_bytes, size);
    // Rounded down, so 100% is said only of a finished download.
    const auto percent = size == 0 ? 0 : static_cast<int>(100.0L * static_cast<long double>(done) / static_cast<long double>(size));
    // The megabytes done are rounded down and the size is rounded to the nearest: 149,900,000 of
    // 150,600,000 bytes reads "99%, 149 of 151 MB".
    return fmt::format("{}, which is still downloading ({}%, {} of {} MB); try again once it has finished.", kNeeds,
                       percent, done / 1'000'000, (size + 500'000) / 1'000'000);
  }
  if (entry && entry->status == models::ModelState::failed) {
    // A failed entry that carries no cause is reported as a network failure.
    const auto cause = entry->cause.value_or(egress::FailureCause::network);
    return fmt::format("{}, which is not on this computer: {}", kNeeds, egress::failure_text(cause));
  }
  return fmt::format("{}, which is not on this computer yet; its download has begun. Try again once it has finished.",
                     kNeeds);
}

// Counts characters through unicode::char_count rather than bytes, so accented or non-Latin text
// is not cut short by its encoding. An answer of nothing but white space trims to 0 and is
// refused. The trimming serves the count alone; the caller goes on with the answer as it was
// typed.
std::expected<void, std::string> check_answer(std::string_view answer) {
  const std::size_t chars = unicode::char_count(unicode::trim(answer));
  if (chars < 1 || chars > 8000) return std::unexpected(std::string("an answer is 1 to 8000 characters"));
  return {};
}

std::string prepare_answer(std::string_view answer, bool spoken, std::span<const std::string_view> passage_texts,
                           const heard_match::KnownWords* heard) {
  // The null test has to stay ahead of heard->empty(), as the vocabulary may not be loaded yet.
  if (!spoken || heard == nullptr || heard->empty() || language_gate::non_english_script(answer)) {
    return std::string(answer);
  }
  // Matches are worked out on the untouched answer and applied to that same text. Altering the
  // answer between the two calls would separate the matches from the text they were found in.
  const auto matches = heard_match::match_heard(answer, passage_texts, *heard);
  return heard_match::apply_heard_matches(answer, matches);
}

// Builds three lists of sentences, embeds them in a single run and scores them. Both early returns
// come before embed_all, so a reference without key points is answered even when the embedder is
// missing.
std::expected<PracticeFeedback, std::string> grade_reference(retrieval::RetrievalState& state, FeedbackTimings& timings,
                                                             std::string_view question,
                                                             std::span<const std::string> reference_texts,
                                                             std::string_view anchor, PracticeSource source,
                                                             std::string_view answer, platform::shell::App* app) {
  if (reference_texts.empty()) return PracticeFeedback::none();
  // Key points come from the first reference alone, so callers must put the passage that matters
  // most in front. The other references only widen the pool of note sentences.
  std::vector<std::string> key_points = coverage::key_points(reference_texts.front(), anchor);
  if (key_points.empty()) return PracticeFeedback::none();
  std::vector<std::string> answer_sentences = coverage::answer_sentences(answer);

  // The key points, then every kept sentence of the references not pooled already.
  std::vector<std::string> note_sentences = key_points;
  // Seeded with the key points so that they are not pooled again when the first reference is split
  // below. With key points A and B and kept sentences A, C, C, the pool becomes A, B, C.
  std::unordered_set<std::string> pooled(note_sentences.begin(), note_sentences.end());
  for (const std::string& reference : reference_texts) {
    for (std::string& s : coverage::note_sentences(reference)) {
      if (!coverage::is_key_sentence(s) || pooled.contains(s)) continue;
      // The set takes its copy before the string is moved into the list; the other way round it
      // would remember a moved-from string and let later duplicates through.
      pooled.insert(s);
      note_sentences.push_back(std::move(s));
    }
  }

  // One flat list in the order key points, answer sentences, note sentences. With 3 key points, 4
  // answer sentences and 5 pooled sentences, 12 texts are embedded in batches of 8 and 4. The key
  // points appear twice, since the pool begins with them.
  std::vector<std::string> texts;
  texts.reserve(key_points.size() + answer_sentences.size() + note_sentences.size());
  texts.insert(texts.end(), key_points.begin(), key_points.end());
  texts.insert(texts.end(), answer_sentences.begin(), answer_sentences.end());
  texts.insert(texts.end(), note_sentences.begin(), note_sentences.end());
  VEL_ASSIGN_OR_RETURN(auto vectors, embed_all(state, timings, texts, app));
  // The boundaries follow the order in which `texts` was filled and must change with it. In the
  // case of 3, 4 and 5 texts, key_end is at 3 and answer_end at 7, leaving 7 to 11 for the notes.
  const auto key_end = vectors.begin() + static_cast<std::ptrdiff_t>(key_points.size());
  const auto answer_end = key_end + static_cast<std::ptrdiff_t>(answer_sentences.size());
  // The three ranges do not overlap, so each vector is moved out of `vectors` exactly once.
  const std::vector<embedding::Vector> key_vectors(std::make_move_iterator(vectors.begin()),
                                                   std::make_move_iterator(key_end));
  const std::vector<embedding::Vector> answer_vectors(std::make_move_iterator(key_end),
                                                      std::make_move_iterator(answer_end));
  const std::vector<embedding::Vector> note_vectors(std::make_move_iterator(answer_end),
                                                    std::make_move_iterator(vectors.end()));

  const std::vector<std::string> references(reference_texts.begin(), reference_texts.end());
  const quiz::CoverageInput input{question,       key_points,   key_vectors, answer_sentences,
                                  answer_vectors, note_sentences, note_vectors, references};
  const quiz::CoverageResult result = quiz::coverage_score(input);

  PracticeFeedback out;
  // The result holds indices, not text: covered and not_mentioned point into the key points,
  // not_in_notes into the answer sentences. Giving pick the wrong list would yield wrong sentences
  // rather than an error.
  out.covered = pick(key_points, result.covered);
  out.not_mentioned = pick(key_points, result.not_mentioned);
  out.not_in_notes = pick(answer_sentences, result.not_in_notes);
  out.source = std::move(source);
  out.coverage = result.coverage;
  // Tells insert_attempt to store the coverage number; with true it would store NULL.
  out.no_answer = false;
  return out;
}

std::expected<PracticeFeedback, std::string> grade_answer(const std::shared_ptr<retrieval::RetrievalState>& state,
                                                          FeedbackTimings& timings,
                                                          std::span<const retrieval::LocalHit> kept,
                                                          std::string_view question, std::string_view answer,
                                                          platform::shell::App* app) {
  if (kept.empty()) return PracticeFeedback::none();
  const std::optional<PracticeAnswerStep> step = answer_step(state, timings, kept, question);
  // A step that returned nothing and a step that judged the passages insufficient end the same
  // way, as no answer rather than as an error.
  if (!step || step->no_sufficient_answer) return PracticeFeedback::none();
  const PracticeAnswerStep& chosen = *step;

  // The chosen passage goes first because grade_reference draws the key points from the front
  // entry.
  std::vector<std::string> references{chosen.passage_text};
  const std::string_view chosen_trimmed = unicode::trim(chosen.passage_text);
  for (const retrieval::LocalHit& h : kept) {
    // The size includes the chosen passage, so with kFurtherReferences at 3 the loop stops once
    // four texts are held: the chosen one and three more.
    if (references.size() > kFurtherReferences) break;
    // Compared after trimming, so the chosen passage is recognised among the hits even when the
    // two differ in surrounding white space.
    if (unicode::trim(h.hit.text) == chosen_trimmed) continue;
    references.push_back(h.hit.text);
  }
  PracticeSource source{chosen.source_id, chosen.relative_path, chosen.context_header, chosen.page, chosen.kept_local};
  // The step's answer text serves as the anchor when key points are picked from the chosen
  // passage.
  return grade_reference(*state, timings, question, references, chosen.answer, std::move(source), answer, app);
}

std::expected<PracticeFeedback, std::string> insert_attempt(FeedbackTimings& timings, PrivateSessions& sessions,
                                                            const PracticeQuestionDto& question,
                                                            PracticeFeedback feedback) {
  // Runs from before the lock is requested, so t5 includes any wait for another user of the store.
  const Stopwatch watch(sessions.clock());
  {
    // The inner block gives the lock back before the timings are added.
    VEL_ASSIGN_OR_RETURN(auto guard, sessions.lock());
    auto st = guard->prepare(
        "INSERT INTO practice_attempts (question_id, question, origin, source_id, relative_path, topic, coverage, "
        "no_answer, practised_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    VEL_TRY(st, support::as_text);
    // The table accepts a row only if coverage is NULL exactly when no_answer is 1, so both
    // columns are derived from the same flag.
    const std::optional<double> coverage = feedback.no_answer ? std::nullopt : std::optional<double>(feedback.coverage);
    // A clock set before 1970 gives a negative time, which is stored as 0.
    const std::int64_t now = std::max<std::int64_t>(0, sessions.clock().unix_ms());
    // Bound by position: the order here must match the column list of the INSERT, ?1 for
    // question_id through ?9 for practised_at_ms.
    auto bound = st->bind_all(question.id, question.text, question.origin, question.source_id, question.relative_path,
                              question.topic, coverage, std::int64_t{feedback.no_answer ? 1 : 0}, now);
    VEL_TRY(bound, support::as_text);
    // If the insert fails, the caller gets the error and not the feedback, although the grading
    // itself succeeded.
    VEL_TRY(st->run(), support::as_text);
  }
  timings.t5_ms += watch.elapsed_ms();
  timings.t5_us += watch.elapsed_us();
  return feedback;
}

// Prints the millisecond fields; the microsecond ones are left to callers that read
// FeedbackTimings directly.
std::string diagnostics_line(std::string_view label, const FeedbackTimings& t, std::uint64_t total_ms,
                             std::string_view outcome) {
  return fmt::format("{} t1={} t2={} t3={} t4={} t5={} total_ms={} hits={} n={} outcome={}", label, t.t1_ms, t.t2_ms,
                     t.t3_ms, t.t4_ms, t.t5_ms, total_ms, t.hits, t.n, outcome);
}

void print_diagnostics(std::string_view label, const FeedbackTimings& timings, std::uint64_t total_ms,
                       std::string_view outcome) {
  // Tested first, so the line is not even formatted while diagnostics are off.
  if (!support::diagnostics_enabled()) return;
  support::write_diag_line("PR-01", diagnostics_line(label, timings, total_ms, outcome));
}

namespace {

// Keeps the section text and the description of where it came from together, so that both are read
// under one hold of the index lock.
struct HeadingReference {
  std::string body;
  PracticeSource source;
};

// The section under the question's heading in its file, read under the local index lock.
std::expected<std::optional<HeadingReference>, std::string> heading_reference(retrieval::RetrievalState& state,
                                                                              const PracticeQuestionDto& q) {
  VEL_ASSIGN_OR_RETURN(auto guard, state.store.lock());
  // A question without a topic, source or path cannot be looked up; the empty optional becomes the
  // no-answer feedback in graded_feedback.
  if (!q.topic || !q.source_id || !q.relative_path) return std::optional<HeadingReference>();
  auto rows = guard->file_chunks(*q.source_id, *q.relative_path, kHeadingRowLimit);
  VEL_TRY(rows, support::as_text);
  std::vector<quiz::ChunkView> views;
  views.reserve(rows->size());
  for (const store::FileChunk& r : *rows) views.push_back(quiz::ChunkView{r.text, r.context_header, r.is_code});
  // Picks the text under the topic out of the file's chunks; nothing found is an empty result, not
  // a failure.
  auto body = quiz::section_body(views, *q.topic);
  if (!body) return std::optional<HeadingReference>();
  // Falls back to the bare topic. The first chunk whose context header contains the topic replaces
  // it, so the source shown can carry the fuller header.
  std::string header = *q.topic;
  for (const store::FileChunk& r : *rows) {
    if (r.context_header.find(*q.topic) != std::string::npos) {
      header = r.context_header;
      break;
    }
  }
  // The rows all belong to one file, so the first one's origin stands for the whole file.
  const bool kept_local = rows->empty() || rows->front().origin != "synced_bundle";
  return HeadingReference{std::move(*body), PracticeSource{*q.source_id, *q.relative_path, std::move(header),
                                                           std::nullopt, kept_local}};
}

// Questions of origin "heading" are graded against their own section of the file; any other origin
// goes through the search. Neither road records the attempt, which is left to feedback.
std::expected<PracticeFeedback, std::string> graded_feedback(const std::shared_ptr<retrieval::RetrievalState>& shared,
                                                             const FeedbackRequest& request, FeedbackTimings& timings) {
  retrieval::RetrievalState& state = *shared;
  const PracticeQuestionDto& q = request.question;
  if (q.origin == "heading") {
    const Stopwatch lookup(*state.clock);
    auto reference = heading_reference(state, q);
    // Added before the result is checked, so a failed lookup is timed as well.
    timings.t1_ms += lookup.elapsed_ms();
    timings.t1_us += lookup.elapsed_us();
    VEL_TRY(reference);
    if (!*reference) return PracticeFeedback::none();
    // A view into the reference's body, valid until that body is moved into `references` below.
    // prepare_answer returns a string of its own, so nothing needs the view after that.
    const std::string_view passage = (*reference)->body;
    // Read only: the set is loaded with the embedder, never from here.
    const std::string prepared =
        prepare_answer(request.answer, request.spoken, std::span(&passage, 1), state.embedder_vocabulary.get());
    const std::string references[] = {std::move((*reference)->body)};
    return grade_reference(state, timings, q.text, references, "", std::move((*reference)->source), prepared,
                           request.app.get());
  }

  // Covers the embedder check as well as the search, so t1 can include the time spent getting the
  // model ready.
  const Stopwatch lookup(*state.clock);
  // As a typed search: the keyword side alone while the embedder is not on this computer yet,
  // with what the user is told of it kept (its download's state, or why its files were refused).
  std::optional<std::string> embedder_missing;
  if (request.app) {
    // Only the outcome is kept; the embedder itself is let go here and fetched again by embed_all
    // for each batch.
    if (auto now = embedder_for_batch(state, request.app.get()); !now) embedder_missing = std::move(now.error());
  }
  const retrieval::QuestionVector how =
      embedder_missing ? retrieval::QuestionVector::keyword_only : retrieval::QuestionVector::load_embedder;
  // With a source given, 50 passages are requested because those from other sources are thrown
  // away below. Without one nothing is filtered, so the 6 requested equal the 6 that can be kept.
  auto found = retrieval::search_local(
      state, q.text,
      {.limit = request.source_id ? kSearchWithSource : kSearchWithoutSource, .rerank = true, .vector = how});
  timings.t1_ms += lookup.elapsed_ms();
  timings.t1_us += lookup.elapsed_us();
  VEL_TRY(found);
  std::vector<retrieval::LocalHit> kept;
  for (retrieval::LocalHit& h : *found) {
    // Stops at kKeptPassages, taking hits in the order the search returned them.
    if (kept.size() == kKeptPassages) break;
    if (request.source_id && h.hit.source_id != *request.source_id) continue;
    kept.push_back(std::move(h));
  }
  timings.hits = kept.size();
  // Views into the hits in `kept`, so `kept` must not change while they are in use.
  std::vector<std::string_view> texts;
  texts.reserve(kept.size());
  for (const retrieval::LocalHit& h : kept) texts.push_back(h.hit.text);
  const std::string prepared = prepare_answer(request.answer, request.spoken, texts, state.embedder_vocabulary.get());
  auto graded = grade_answer(shared, timings, kept, q.text, prepared, request.app.get());
  // Nothing found by the keyword side alone is no proof that the notes hold no answer (a folder
  // waiting for the model holds nothing yet): the grading could not run, and says why.
  if (graded && graded->no_answer && embedder_missing) return std::unexpected(std::move(*embedder_missing));
  return graded;
}

}  // namespace

std::expected<PracticeFeedback, std::string> feedback(const std::shared_ptr<retrieval::RetrievalState>& state,
                                                      PrivateSessions& sessions, const FeedbackRequest& request,
                                                      FeedbackTimings* timings_out) {
  // A request refused by these two checks leaves no attempt, no diagnostics line and an untouched
  // timings_out.
  VEL_TRY(request.question.validate());
  VEL_TRY(check_answer(request.answer));
  const Stopwatch total(*state->clock);
  FeedbackTimings timings;
  auto graded = graded_feedback(state, request, timings);
  // Grading is skipped over on error, and a failed insert replaces the graded result, so the
  // outcome below then reads "error".
  if (graded) graded = insert_attempt(timings, sessions, request.question, std::move(*graded));
  print_diagnostics("practice_feedback", timings, total.elapsed_ms(),
                    graded ? (graded->no_answer ? "no_answer" : "checked") : "error");
  // Filled on failure too, with whatever the steps had added by then.
  if (timings_out != nullptr) *timings_out = timings;
  return graded;
}

// ---------------------------------------------------------------- questions from the notes

std::expected<NoteQuestionPage, std::string> note_questions(retrieval::RetrievalState& state, PrivateSessions& sessions,
                                                            const std::optional<std::string>& source_id,
                                                            const std::optional<PracticeCursorDto>& after,
                                                            std::optional<std::uint64_t> chunk_limit) {
  const std::uint64_t limit = chunk_limit.value_or(kNotePageLimit);
  // The lower bound also protects the cursor below: with a limit of 0, an empty page would count
  // as full and rows.back() would have nothing to refer to.
  if (limit < 1 || limit > kNotePageLimit) return std::unexpected(std::string("a page is 1 to 200"));

  std::vector<store::PageChunk> rows;
  {
    VEL_ASSIGN_OR_RETURN(auto guard, state.store.lock());
    std::optional<store::ChunkCursor> cursor;
    // The position of the last chunk of the previous page, made of source, path and ordinal.
    if (after) cursor = store::ChunkCursor{after->source_id, after->relative_path, after->ordinal};
    std::optional<std::string_view> only;
    if (source_id) only = *source_id;
    auto page = guard->chunks_page(only, cursor, static_cast<std::uint32_t>(limit));
    VEL_TRY(page, support::as_text);
    rows = std::move(*page);
  }  // the index lock is released before the private sessions lock is taken

  NoteQuestionPage out;
  // A full page is taken as a sign that more may follow: 200 rows at a limit of 200 give a cursor,
  // 199 give none. When the notes end exactly at a page's edge, the next call simply returns an
  // empty page.
  if (rows.size() == limit) out.next = PracticeCursorDto{rows.back().source_id, rows.back().relative_path, rows.back().ordinal};

  auto guard = sessions.lock();
  VEL_TRY(guard);
  // Consecutive rows of one file form one document; a file cut by the page forms one on each.
  std::vector<quiz::NoteDocument> documents;
  // Compares with the last document only, so it depends on a file's chunks lying next to each
  // other: rows from a.md, a.md, b.md make two documents.
  for (const store::PageChunk& r : rows) {
    if (documents.empty() || documents.back().source_id != r.source_id ||
        documents.back().relative_path != r.relative_path) {
      documents.push_back(quiz::NoteDocument{r.source_id, r.relative_path, {}});
    }
    documents.back().chunks.push_back(quiz::ChunkView{r.text, r.context_header, r.is_code});
  }
  std::vector<quiz::PracticeQuestion> questions = quiz::practice_questions(documents);
  // The ids are copied, since the loop below still needs each question's own id for its lookup.
  std::vector<std::string> ids;
  ids.reserve(questions.size());
  for (const quiz::PracticeQuestion& q : questions) ids.push_back(q.id);
  VEL_ASSIGN_OR_RETURN(auto stats, last_attempt(**guard, ids));
  out.questions.reserve(questions.size());
  for (quiz::PracticeQuestion& q : questions) {
    PracticeQuestionWithStatsDto dto;
    // Must come before the question is built, because q.id is moved out there. A question without
    // recorded attempts keeps the default statistics.
    if (auto it = stats.find(q.id); it != stats.end()) {
      dto.attempts = it->second.attempts;
      dto.last_coverage = it->second.last_coverage;
      dto.last_practised_at_ms = it->second.last_practised_at_ms;
    }
    dto.question = PracticeQuestionDto{std::move(q.id),        std::move(q.text),          std::string(quiz::origin_name(q.origin)),
                                       std::move(q.source_id), std::move(q.relative_path), std::move(q.topic)};
    out.questions.push_back(std::move(dto));
  }
  return out;
}

}  // namespace velmorrith::desktop::practice
