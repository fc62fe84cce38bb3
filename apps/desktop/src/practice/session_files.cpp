/*
 * Reads uploaded documents into text, makes practice questions from that text and picks the
 * passages an answer is graded against. The text comes back with each call, so questions and
 * passages both mark titles and cut chunks anew; using the same two steps is what keeps a
 * question's topic findable among the chunks. A question leads back to its file only through the
 * source id, which both sides take from the file record. Feedback runs last: it checks its input,
 * ranks one file's chunks and hands the best to the grader. No function here keeps anything
 * between calls.
 */
#include "practice/session_files.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>
#include <utility>

#include "practice/practice_feedback.hpp"
#include "retrieval/local_search.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/core-algo/chunking/chunker.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/quiz/coverage.hpp"
#include "velmorrith/core-algo/quiz/practice.hpp"
#include "velmorrith/doc-extract/attachments.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::practice {

std::expected<wire::SessionFileText, std::string> read_session_file(std::string_view file_name,
                                                                    std::string_view bytes_base64,
                                                                    const doc_extract::RunnerConfig* runner) {
  // The length alone decides before anything is decoded or held twice.
  if (bytes_base64.size() > kMaxBase64Chars) return std::unexpected(std::string("session_files.too_large"));
  auto decoded = support::base64_decode(bytes_base64);
  if (!decoded) return std::unexpected(std::string("session_files.unreadable"));
  std::string bytes(decoded->begin(), decoded->end());
  // clear() alone keeps the capacity. Asking for the shrink as well lets the decoded buffer go
  // before extraction, so a large file need not sit in memory twice during that step.
  decoded->clear();
  decoded->shrink_to_fit();
  auto text = attachments::extract_attachment(std::move(bytes), file_name, runner);
  if (!text) return std::unexpected(std::string(attachments::attachment_error_key(text.error())));
  return wire::SessionFileText{std::move(text->text), text->pages_total, text->pages_used};
}

Reader real_reader(doc_extract::RunnerConfig runner) {
  // The closure owns the runner settings and passes a pointer to its own copy, so the pointer
  // holds for as long as the Reader itself does.
  return [runner = std::move(runner)](std::string name, std::string base64) {
    return read_session_file(name, base64, &runner);
  };
}

// ---------------------------------------------------------------- headings

bool looks_like_heading(std::string_view line) {
  const std::string_view t = unicode::trim(line);
  // The empty test must come first: the decoding and t.back() below both need at least one byte.
  // The length is counted in characters, so accented titles are not cut short by their byte count.
  if (t.empty() || unicode::char_count(t) > 70) return false;
  // A line that already has a heading level is turned away, or it would get a second marker.
  if (sentence::heading_level(t)) return false;
  std::size_t pos = 0;
  if (!unicode::is_alphanumeric(unicode::decode_next(t, pos))) return false;
  // Looking at one byte is enough, since the last byte of a multi-byte UTF-8 character never
  // equals an ASCII mark. A colon is allowed, so "Work experience:" passes.
  switch (t.back()) {
    case '.':
    case ',':
    case ';':
    case '?':
    case '!': return false;
    default: break;
  }
  const std::size_t words = unicode::count_words(t);
  return words >= 1 && words <= 8;
}

namespace {

// The lines of a text: each ends at "\n", with one "\r" before it dropped; a final "\n" opens
// no further line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. Empty text gives no lines,
  // and "a\n\nb" gives three, the middle one empty.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool blank(std::string_view line) { return unicode::trim(line).empty(); }

}  // namespace

std::string mark_section_headings(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  // Each line is tested once: the test of the line before is remembered.
  std::vector<bool> heading(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) heading[i] = looks_like_heading(lines[i]);
  std::string out;
  out.reserve(text.size() + 64);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // What counts is that the line before looks like a heading, not that it was marked. In
    // "Skills", "Languages", "C++ and Rust" the first two are marked; the third also looks like a
    // title but has no line after it, so it stays plain.
    const bool opens = i == 0 || blank(lines[i - 1]) || heading[i - 1];
    const bool followed = i + 1 < lines.size() && !blank(lines[i + 1]);
    if (heading[i] && opens && followed) out += "## ";
    out += lines[i];
    out += '\n';
  }
  return out;
}

// ---------------------------------------------------------------- questions

namespace {

// Resume sections: a file about the user asks nothing about these.
constexpr std::array<std::string_view, 20> kAboutYouKeys = {
    "skills",          "awards",          "summary",          "profile",          "contact",
    "projects",        "education",       "objective",        "interests",        "languages",
    "experience",      "employment",      "references",       "declaration",      "achievements",
    "certifications",  "work experience", "technical skills", "professional summary",
    "professional experience"};

// The topic trimmed, then without its trailing ":" and "." (repeatedly); no second trim, so
// "Skills :" keeps its space.
std::string_view stripped_topic(std::string_view topic) {
  std::string_view t = unicode::trim(topic);
  while (!t.empty() && (t.back() == ':' || t.back() == '.')) t.remove_suffix(1);
  return t;
}

bool about_you_section(std::string_view topic) {
  // The whole topic must equal a key once lowered: "SKILLS:" becomes "skills" and matches, while
  // "Key skills" does not.
  const std::string key = unicode::to_lower(stripped_topic(topic));
  return std::find(kAboutYouKeys.begin(), kAboutYouKeys.end(), key) != kAboutYouKeys.end();
}

}  // namespace

std::expected<std::vector<PracticeQuestionDto>, std::string> questions(std::span<const PracticeSessionFileDto> files) {
  VEL_TRY(PracticeSessionFileDto::validate_all(files));
  std::vector<PracticeQuestionDto> out;
  for (const PracticeSessionFileDto& file : files) {
    const std::string prepared = mark_section_headings(file.text);
    auto chunks = chunker::chunk_text(prepared);
    // A file that cannot be chunked adds no questions, and the remaining files still count.
    if (!chunks) continue;
    const std::string source = file.source_id();
    const std::string_view label = unicode::trim(file.label);
    quiz::NoteDocument doc{source, label, {}};
    doc.chunks.reserve(chunks->size());
    for (const chunker::Chunk& c : *chunks) doc.chunks.push_back(quiz::ChunkView{c.text, c.context_header, false});
    for (quiz::PracticeQuestion& q : quiz::practice_questions({doc})) {
      if (file.about_you) {
        if (about_you_section(q.topic)) continue;
        // Only the wording changes; the id and topic stay as made, so passages can still search by
        // the topic. Stripping first turns "Payment service:" into "Walk me through Payment
        // service." without a doubled mark.
        if (q.origin == quiz::QuestionOrigin::heading) q.text = "Walk me through " + std::string(stripped_topic(q.topic)) + ".";
      }
      out.push_back(PracticeQuestionDto{std::move(q.id), std::move(q.text), std::string(quiz::origin_name(q.origin)),
                                        std::move(q.source_id), std::move(q.relative_path), std::move(q.topic)});
    }
  }
  return out;
}

// ---------------------------------------------------------------- feedback

std::vector<search::SearchHit> passages(const PracticeQuestionDto& question,
                                        std::span<const PracticeSessionFileDto> files) {
  if (!question.source_id) return {};
  const PracticeSessionFileDto* file = nullptr;
  for (const PracticeSessionFileDto& f : files) {
    // Should two files share a source id, the first in the list is used.
    if (f.source_id() == *question.source_id) {
      file = &f;
      break;
    }
  }
  if (file == nullptr) return {};
  auto chunks = chunker::chunk_text(mark_section_headings(file->text));
  if (!chunks) return {};

  // As a set, a word repeated in the question is held once and each chunk token needs one lookup.
  std::unordered_set<std::string> question_tokens;
  for (std::string& t : coverage::content_tokens(question.text)) question_tokens.insert(std::move(t));
  const std::string topic = question.topic ? unicode::to_lower(*question.topic) : std::string();
  const std::string source = file->source_id();
  const std::string label(unicode::trim(file->label));

  struct Ranked {
    bool topic_match = false;
    std::size_t overlap = 0;
    std::size_t index = 0;
    search::SearchHit hit;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(chunks->size());
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    chunker::Chunk& c = (*chunks)[i];
    Ranked r;
    r.index = i;
    for (const std::string& t : coverage::content_tokens(c.text)) r.overlap += question_tokens.contains(t) ? 1 : 0;
    // Without the empty test a question with no topic would match every chunk, as find returns 0
    // for an empty string. This and the overlap must be worked out before the text and header are
    // moved into the hit below.
    r.topic_match = !topic.empty() && (unicode::to_lower(c.context_header).find(topic) != std::string::npos ||
                                       unicode::to_lower(c.text).find(topic) != std::string::npos);
    // The number is the chunk's place in the file, set before sorting, so the id does not depend
    // on the question.
    r.hit.id = source + ":" + std::to_string(i);
    r.hit.source_id = source;
    r.hit.relative_path = label;
    r.hit.text = std::move(c.text);
    r.hit.context_header = std::move(c.context_header);
    r.hit.page = c.page;
    r.hit.origin = "session_file";
    // Every hit gets the same score; the order of the list alone carries the ranking.
    r.hit.score = 0.05;
    ranked.push_back(std::move(r));
  }
  // With (topic match, overlap) of (no, 5), (yes, 1) and (yes, 3) for chunks 0, 1 and 2, the order
  // is 2, 1, 0. The index settles ties, so the result is fixed although std::sort is not stable.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.topic_match != b.topic_match) return a.topic_match;
    if (a.overlap != b.overlap) return a.overlap > b.overlap;
    return a.index < b.index;
  });
  std::vector<search::SearchHit> out;
  const std::size_t kept = std::min(ranked.size(), kMaxPassages);
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back(std::move(ranked[i].hit));
  return out;
}

// The state must not be null: its clock is read here. A failed check returns before the timers
// start and prints no diagnostics line.
std::expected<PracticeFeedback, std::string> feedback(const std::shared_ptr<retrieval::RetrievalState>& state,
                                                      const PracticeQuestionDto& question,
                                                      std::string_view answer,
                                                      std::span<const PracticeSessionFileDto> files,
                                                      platform::shell::App* app) {
  VEL_TRY(question.validate());
  VEL_TRY(check_answer(answer));
  VEL_TRY(PracticeSessionFileDto::validate_all(files));

  FeedbackTimings timings;
  const Stopwatch total(*state->clock);
  const Stopwatch lookup(*state->clock);
  std::vector<retrieval::LocalHit> kept;
  // Finding no passage is not an error at this point; the empty list goes on to the grader.
  for (search::SearchHit& hit : passages(question, files)) kept.push_back(retrieval::LocalHit{std::move(hit), {}, {}, {}});
  timings.hits = kept.size();
  timings.t1_ms += lookup.elapsed_ms();
  timings.t1_us += lookup.elapsed_us();
  // A session file is graded as typed: no speech repair.
  auto graded = grade_answer(state, timings, kept, question.text, answer, app);
  // Printed for failed grading too, as "error"; the result is tested before no_answer is read from
  // it.
  print_diagnostics("practice_session_file_feedback", timings, total.elapsed_ms(),
                    graded ? (graded->no_answer ? "no_answer" : "checked") : "error");
  return graded;
}



}  // namespace velmorrith::desktop::practice
