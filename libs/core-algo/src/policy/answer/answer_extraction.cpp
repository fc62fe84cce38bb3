// Owner and role options: answer lines from the top candidates, a phrase of each line, and a
// segment of another file or section that backs the phrase.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "policy/answer/segment_cache.hpp"
#include "velmorrith/core-algo/extract/bridge.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/extract/span.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/answer/answer_from_passages.hpp"
#include "velmorrith/core-algo/policy/answer/subject_check.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::instant_answer {
namespace {

// Leading white space is ignored, but a line break in the text disqualifies it, even at its end:
// "- a" passes and "- a\n- b" does not, so a whole list is not taken for one item.
bool is_bullet_line(std::string_view text) {
  const std::string_view t = unicode::trim_start(text);
  return (t.starts_with("- ") || t.starts_with("* ")) && text.find('\n') == std::string_view::npos;
}

// One line that starts with a pipe after its indent is enough, so prose with a table in its middle
// counts too.
bool has_table_line(std::string_view text) {
  for (std::string_view line : text::split_lines(text)) {
    if (unicode::trim_start(line).starts_with('|')) return true;
  }
  return false;
}

bool has_heading_line(std::string_view text) {
  for (std::string_view line : text::split_lines(text)) {
    if (sentence::heading_level(line)) return true;
  }
  return false;
}

// With duplicate ids the first passage wins. The result is null when the id is unknown, so callers
// test it before use, and it points into the caller's list.
const AnswerPassage* passage_by_id(std::span<const AnswerPassage> passages, std::string_view id) {
  for (const AnswerPassage& p : passages) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Touching ends count as inside: for a candidate at 10 to 50, a segment at 10 to 30 is in and one
// at 40 to 60 is out. Offsets compare only within one source id.
bool inside(const PassageSegment& s, const AnswerCandidate& c) {
  return s.source_id == c.source_id && c.start <= s.start && s.end <= c.end;
}

// For the "same file, other section" test: without list marks and one leading "The ".
std::string_view without_marks(std::string_view text) {
  std::string_view t = text::trim_start_list_marks(text);
  if (t.starts_with("The ")) t.remove_prefix(4);
  return t;
}

// The shown text of a segment in its passage. Passage ids need not be unique in a caller's list,
// so the passage found by id may not be the one the segment was cut from: a range that does not
// fit it falls back to the segment's own text.
std::string span_text_of(std::string_view passage, const PassageSegment& s) {
  // The length tests come first, so the boundary tests see only offsets within the passage. They
  // catch a range that fits by length but would cut a multi-byte character in two.
  if (s.start > s.end || s.end > passage.size() || !unicode::is_char_boundary(passage, s.start) ||
      !unicode::is_char_boundary(passage, s.end)) {
    return s.text;
  }
  return extract::span::answer_span(passage, s.start, s.end).text;
}

// Place counts as well as wording: the same text at another offset or in another passage is a
// different line. These are the fields that option() copies from the line.
bool same_line(const AnswerOption& o, const AnswerLine& l) {
  return o.line_source_id == l.source_id && o.line_text == l.text && o.line_start == l.start &&
         o.line_end == l.end && o.line_ordinal == l.ordinal;
}

// The candidates the primary and missing-word walks reach: up to three, off-topic ones skipped.
std::vector<std::size_t> primary_candidates(std::span<const AnswerPassage> passages,
                                            std::span<const PassageSegment> pool, std::string_view question,
                                            std::span<const AnswerCandidate> candidates,
                                            std::span<const std::size_t> ranking) {
  std::vector<std::size_t> out;
  for (std::size_t index : ranking) {
    if (out.size() == MAX_PRIMARY_CANDIDATES) break;
    // A skipped candidate takes no slot: for the ranking 4, 7, 2, 9 with 7 off topic, the result
    // is 4, 2, 9, still in ranking order.
    if (is_off_topic_heading(passages, pool, question, candidates[index], std::nullopt)) continue;
    out.push_back(index);
  }
  return out;
}

// Segments lie passage after passage in the order of `passages`. OptionBuilder refers to them by
// index and keeps a reference to the pool, so the pool must outlive it and must not change
// meanwhile.
struct Pool {
  std::vector<const AnswerPassage*> passages;
  std::vector<PassageSegment> segments;
  std::unordered_set<std::string> bridged_ids;
};

Pool make_pool(std::span<const AnswerPassage> passages, std::size_t n, std::span<const std::string> entities,
               SegmentCache& cache) {
  Pool pool;
  pool.passages = search_order(passages, n, entities);
  const std::size_t direct = std::min(n, SOURCE_POOL);
  for (std::size_t i = 0; i < pool.passages.size(); ++i) {
    // Position in the search order decides: with `direct` at 3 and five passages, the ids at
    // positions 3 and 4 are bridged. Options from those need a phrase that is one of the entities,
    // which add_contexts checks.
    if (i >= direct) pool.bridged_ids.insert(pool.passages[i]->id);
    std::vector<PassageSegment> s = cache.take(cache.index_of(pool.passages[i]));
    pool.segments.insert(pool.segments.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
  }
  return pool;
}

}  // namespace

// True when another list item of the same source opens with the same word and holds every question
// word this item holds, plus at least one more. An item covering {owner} loses to a sibling
// covering {owner, backup}, but not to one covering {backup, region}.
bool better_sibling_item(std::string_view question, std::string_view source_id, std::string_view item_text,
                         std::span<const PassageSegment> pool_segments) {
  const std::string_view item = unicode::trim(item_text);
  if (!is_bullet_line(item)) return false;
  const WordSet q = content_words(question);
  const WordSet covered = shared_words(q, item);
  // Without this return the subset test below would hold for an empty set, and a sibling with a
  // single question word would win over an item that has nothing to compare.
  if (covered.empty()) return false;
  auto key_of = [](std::string_view t) -> std::string_view {
    const std::vector<std::string_view> w = unicode::split_white_space(text::trim_start_bullets(t));
    return w.empty() ? std::string_view() : w.front();
  };
  const std::string_view key = key_of(item);
  for (const PassageSegment& s : pool_segments) {
    if (s.label || s.source_id != source_id) continue;
    const std::string_view other = unicode::trim(s.text);
    // Items are told apart by trimmed text, so the item itself and exact copies of it never
    // compete with it.
    if (other == item || !(other.starts_with("- ") || other.starts_with("* "))) continue;
    if (key_of(other) != key) continue;
    const WordSet theirs = shared_words(q, other);
    // The size test makes the superset strict; two items covering the same words do not outdo each
    // other, which would otherwise block both.
    if (theirs.size() > covered.size() &&
        std::all_of(covered.begin(), covered.end(), [&](const std::string& w) { return theirs.contains(w); })) {
      return true;
    }
  }
  return false;
}

namespace {

// The primary lines: the table rows or list items inside each primary candidate, else the
// candidate itself.
std::vector<AnswerLine> primary_lines(std::span<const PassageSegment> segs, std::span<const AnswerCandidate> candidates,
                                      std::span<const std::size_t> primary) {
  // Lines follow the ranking of their candidates and, within one candidate, the order of the pool.
  // A table or list with no matching segment inside it adds no line, since the whole candidate is
  // used only for other text.
  std::vector<AnswerLine> lines;
  for (std::size_t index : primary) {
    const AnswerCandidate& c = candidates[index];
    if (has_table_line(c.text)) {
      for (const PassageSegment& s : segs) {
        // A row is shown by its label while its raw text stays the line's text, which the later
        // word and phrase tests read.
        if (s.label && inside(s, c)) lines.push_back({s.source_id, s.text, s.start, s.end, s.ordinal, s.label, *s.label});
      }
    } else if (is_bullet_list(c.text)) {
      for (const PassageSegment& s : segs) {
        if (!s.label && inside(s, c)) lines.push_back({s.source_id, s.text, s.start, s.end, s.ordinal, std::nullopt, s.text});
      }
    } else {
      lines.push_back({c.source_id, c.text, c.start, c.end, c.ordinal, std::nullopt, c.display});
    }
  }
  return lines;
}

// Question words the top candidates leave out, and up to two lines that cover them.
void add_covering_lines(std::vector<AnswerLine>& lines, std::span<const AnswerPassage> passages, std::size_t n,
                        std::span<const PassageSegment> segs, std::string_view question, WordSet missing) {
  if (missing.empty() || n == 0) return;
  // Direct means the leading passages of the caller's list, so segments of bridged passages never
  // become extra lines. The set holds views into the passages' ids, which outlive this call.
  std::unordered_set<std::string_view> direct_ids;
  for (std::size_t i = 0; i < std::min(n, SOURCE_POOL); ++i) direct_ids.insert(passages[i].id);
  std::size_t added = 0;
  for (const PassageSegment& s : segs) {
    if (added == MAX_EXTRA_LINES) break;
    if (!direct_ids.contains(s.source_id)) continue;
    if (has_heading_line(s.text) || s.text.find('?') != std::string::npos) continue;
    // Table text is accepted only as a labelled row; an unlabelled segment with table lines in it
    // is passed over.
    if (!s.label && has_table_line(s.text)) continue;
    const WordSet sw = content_words(s.text);
    // One missing word is enough. The set does not shrink as lines are added, so with {backup,
    // region} missing, two lines that both name only "backup" can fill the limit.
    if (std::none_of(sw.begin(), sw.end(), [&](const std::string& w) { return missing.contains(w); })) continue;
    // Compares with the primary lines and the ones added here, so equal text from another passage
    // is not added twice.
    if (std::any_of(lines.begin(), lines.end(), [&](const AnswerLine& l) { return l.text == s.text; })) continue;
    const std::optional<std::string_view> heading = s.heading ? std::optional<std::string_view>(*s.heading) : std::nullopt;
    if (is_off_topic_heading(passages, segs, question, s, heading)) continue;
    lines.push_back({s.source_id, s.text, s.start, s.end, s.ordinal, s.label, s.label ? *s.label : s.text});
    ++added;
  }
}

// What an option shows before its context: the line, or its kept heading with it.
struct Lead {
  std::string text;
  std::optional<std::string> label;
};

// The options of each answer line: a phrase of the line, and a segment of another file or
// section that backs it.
class OptionBuilder {
 public:
  // Views and references are kept, not copies: the passages, question, pool and entities must
  // outlive the builder. Both memos start at -1, meaning not computed yet.
  OptionBuilder(std::span<const AnswerPassage> passages, std::size_t n, std::string_view question, const Pool& pool,
                std::span<const std::string> entities)
      : passages_(passages), n_(n), question_(question), pool_(pool), segs_(pool.segments), entities_(entities),
        codes_(code_like_words(question)), name_words_(bridge::question_term_words(question)),
        sibling_memo_(segs_.size(), -1), possessive_memo_(segs_.size(), -1) {}

  // Adds the options of `line` while fewer than `cap` are there.
  void add_line(const AnswerLine& line, std::size_t cap, std::vector<AnswerOption>& options) {
    const AnswerPassage* line_passage = passage_by_id(passages_, line.source_id);
    if (!line_passage) return;
    const std::optional<std::string> line_heading = heading_of(line);
    if (line.label && row_mentions_term(segs_, name_words_, line.source_id)) return;
    const std::string lowered = unicode::to_lower(line.text);
    // Each code-like word of the question must stand in the line as a whole word; a line with one
    // of two is dropped. A question without such words passes every line.
    if (!std::all_of(codes_.begin(), codes_.end(),
                     [&](const std::string& code) { return bridge::contains_whole_word(lowered, code); })) {
      return;
    }
    const std::optional<std::string> kept_heading = kept_heading_of(line, line_heading, lowered);
    std::vector<std::string> phrases = bridge::bridge_phrases(line.text, question_);
    // The heading goes last, so the phrases found in the line get the first chance at the
    // remaining option slots.
    if (kept_heading && std::find(phrases.begin(), phrases.end(), *kept_heading) == phrases.end()) {
      phrases.push_back(*kept_heading);
    }
    // A line a sibling item outdoes, or whose passage never names the question's possessor, backs
    // no option.
    if (better_sibling_item(question_, line.source_id, line.text, segs_) ||
        subject_check::possessive_subject(question_, line.text, line_passage->text).has_value()) {
      return;
    }
    for (const std::string& phrase : phrases) {
      Lead lead;
      // The clause test is skipped here because the heading need not occur in the line. For the
      // heading "Release Duty" over "- rotates weekly", the lead reads "Release Duty: - rotates
      // weekly".
      if (kept_heading && phrase == *kept_heading) {
        lead.text = phrase + ": " + line.text;
        lead.label = lead.text;
      } else {
        if (!clause_mentions_phrase(line.text, question_, phrase)) continue;
        lead.text = line.display;
        lead.label = line.label;
      }
      // A phrase found in three or more files is too common to tie the line to one particular
      // segment.
      if (spread_of(phrase) > 2) continue;
      // False means the cap is reached. It counts the whole options list, so the remaining phrases
      // of this line could add nothing either.
      if (!add_contexts(line, *line_passage, line_heading, phrase, lead, cap, options)) return;
    }
  }

 private:
  // The heading of the segment the line starts at.
  std::optional<std::string> heading_of(const AnswerLine& line) const {
    // Empty both when no pool segment starts at the line's offset and when the one that does has
    // no heading.
    for (const PassageSegment& s : segs_) {
      if (s.source_id == line.source_id && s.start == line.start) return s.heading;
    }
    return std::nullopt;
  }

  // A title-case heading over a list item that names the question's terms but not its title
  // words: kept as a phrase of its own.
  std::optional<std::string> kept_heading_of(const AnswerLine& line, const std::optional<std::string>& line_heading,
                                             const std::string& lowered) const {
    if (line_heading && is_bullet_line(line.text) && subject_check::is_title_case(*line_heading) &&
        !subject_check::mentions_title_word(question_, *line_heading) &&
        std::any_of(name_words_.begin(), name_words_.end(), [&](const std::string& w) {
          return unicode::char_count(w) >= 4 && bridge::contains_whole_word(lowered, w);
        })) {
      return line_heading;
    }
    return std::nullopt;
  }

  // How many files of the direct pool mention the phrase.
  std::size_t spread_of(const std::string& phrase) const {
    // Files are counted by path, not by passage: three passages of one file add one to the spread.
    std::vector<std::string_view> spread;
    for (std::size_t i = 0; i < std::min(n_, SOURCE_POOL); ++i) {
      if (bridge::contains_whole_word(passages_[i].text, phrase) &&
          std::find(spread.begin(), spread.end(), passages_[i].source_path) == spread.end()) {
        spread.push_back(passages_[i].source_path);
      }
    }
    return spread.size();
  }

  // Per segment, computed on first use: whether a sibling item outdoes it, and the possessive test.
  bool segment_blocked(std::size_t i, const AnswerPassage& seg_passage) {
    // The verdicts depend on the segment and the question but not on the line or phrase, so they
    // stay valid for the builder's life. `seg_passage` must be the passage found for this
    // segment's id, or a wrong verdict would be kept.
    if (sibling_memo_[i] < 0) {
      sibling_memo_[i] = better_sibling_item(question_, segs_[i].source_id, segs_[i].text, segs_) ? 1 : 0;
    }
    if (sibling_memo_[i]) return true;
    if (possessive_memo_[i] < 0) {
      possessive_memo_[i] = subject_check::possessive_subject(question_, segs_[i].text, seg_passage.text) ? 1 : 0;
    }
    return possessive_memo_[i] != 0;
  }

  // Whether segment `si` may back the phrase of the line; `heading_only` when only its heading
  // names the phrase.
  bool backs(std::size_t si, const AnswerPassage& seg_passage, const AnswerLine& line, const AnswerPassage& line_passage,
             const std::optional<std::string>& line_heading, const std::string& phrase, bool& heading_only) {
    const PassageSegment& s = segs_[si];
    bool related = seg_passage.source_path != line_passage.source_path;
    // Within one file the sections must differ and the segment must open with the phrase while the
    // line does not. For "Scheduler", the segment "- The Scheduler retries jobs" backs the line "-
    // Jobs go to the Scheduler".
    if (!related && s.text != line.text && s.heading && line_heading && *s.heading != *line_heading) {
      const std::string_view st = without_marks(s.text);
      const std::string_view lt = without_marks(line.text);
      related = st.starts_with(phrase) && !lt.starts_with(phrase);
    }
    if (!related) return false;
    if (has_heading_line(s.text)) return false;
    heading_only = false;
    if (!bridge::contains_whole_word(s.text, phrase)) {
      // A table row has to name the phrase itself; only other segments may rely on their heading.
      if (s.label || !s.heading || !bridge::contains_whole_word(*s.heading, phrase)) return false;
      heading_only = true;
    }
    if (s.label && row_mentions_term(segs_, name_words_, s.source_id)) return false;
    const std::optional<std::string_view> sh = s.heading ? std::optional<std::string_view>(*s.heading) : std::nullopt;
    if (is_off_topic_heading(passages_, segs_, question_, s, sh)) return false;
    return true;
  }

  // Adds an option per segment that backs the phrase; false once `cap` options are there.
  bool add_contexts(const AnswerLine& line, const AnswerPassage& line_passage,
                    const std::optional<std::string>& line_heading, const std::string& phrase, const Lead& lead,
                    std::size_t cap, std::vector<AnswerOption>& options) {
    for (std::size_t si = 0; si < segs_.size(); ++si) {
      // Tested before each segment, so a push that reaches the cap on the last one still returns
      // true, and the next call then stops at once.
      if (options.size() >= cap) return false;
      const PassageSegment& s = segs_[si];
      const AnswerPassage* seg_passage = passage_by_id(passages_, s.source_id);
      if (!seg_passage) continue;
      bool heading_only = false;
      if (!backs(si, *seg_passage, line, line_passage, line_heading, phrase, heading_only)) continue;
      if (segment_blocked(si, *seg_passage)) continue;
      if (pool_.bridged_ids.contains(s.source_id) &&
          std::find(entities_.begin(), entities_.end(), phrase) == entities_.end()) {
        continue;
      }
      // One line and one context text make one option even if several phrases link them, so the
      // first phrase that does so is the one recorded.
      if (std::any_of(options.begin(), options.end(),
                      [&](const AnswerOption& o) { return same_line(o, line) && o.context_text == s.text; })) {
        continue;
      }
      options.push_back(option(line, s, *seg_passage, phrase, lead, heading_only));
    }
    return true;
  }

  AnswerOption option(const AnswerLine& line, const PassageSegment& s, const AnswerPassage& seg_passage,
                      const std::string& phrase, const Lead& lead, bool heading_only) const {
    const std::string span = span_text_of(seg_passage.text, s);
    std::optional<std::string> context_label;
    if (s.label) {
      context_label = s.label;
    } else if (heading_only) {
      // The heading is put in front because the segment's own text lacks the phrase. backs() sets
      // `heading_only` only when a heading exists, which makes the dereference valid.
      context_label = *s.heading + ": " + span;
    }
    AnswerOption o;
    o.line_source_id = line.source_id;
    o.line_text = line.text;
    o.line_start = line.start;
    o.line_end = line.end;
    o.line_ordinal = line.ordinal;
    o.context_source_id = s.source_id;
    o.context_text = s.text;
    o.context_start = s.start;
    o.context_end = s.end;
    o.context_ordinal = s.ordinal;
    o.phrase = phrase;
    // Has to be built before `context_label` is moved into the option below, since it reads that
    // label.
    o.text = lead.text + " " + (context_label ? *context_label : span);
    o.lead_label = lead.label;
    o.context_label = std::move(context_label);
    o.bridged = pool_.bridged_ids.contains(s.source_id);
    return o;
  }

  std::span<const AnswerPassage> passages_;
  std::size_t n_;
  std::string_view question_;
  const Pool& pool_;
  // Must stay declared before the memos: members are initialised in declaration order, and the
  // memos take their size from this one.
  const std::vector<PassageSegment>& segs_;
  std::span<const std::string> entities_;
  const std::vector<std::string> codes_;
  const std::vector<std::string> name_words_;
  std::vector<signed char> sibling_memo_;
  std::vector<signed char> possessive_memo_;
};

}  // namespace

// Builds the pool, takes lines from the primary candidates, adds lines for the question words
// those leave out, then pairs each line with backing segments. Options come out in line order,
// unscored; the result is empty when no line finds backing.
std::vector<AnswerOption> extract_answer(std::span<const AnswerPassage> passages, std::size_t n,
                                         std::string_view question, std::span<const AnswerCandidate> candidates,
                                         std::span<const std::size_t> ranking) {
  // Later loops index `passages` up to `n`, so a larger request is cut to the list's length here.
  n = std::min(n, passages.size());
  SegmentCache cache(passages);
  const std::vector<std::string> entities = bridge_entities(passages, n, question, cache);
  const Pool pool = make_pool(passages, n, entities, cache);
  const std::vector<PassageSegment>& segs = pool.segments;

  const std::vector<std::size_t> primary = primary_candidates(passages, segs, question, candidates, ranking);
  std::vector<AnswerLine> lines = primary_lines(segs, candidates, primary);
  // Taken before the covering lines are appended, so it marks where they begin.
  const std::size_t primary_count = lines.size();
  WordSet missing = content_words(question);
  for (std::size_t index : primary) {
    // Words of all primary candidates together are removed: if one holds "owner" and another
    // "backup", neither is missing.
    for (const std::string& w : content_words(candidates[index].text)) missing.erase(w);
  }
  add_covering_lines(lines, passages, n, segs, question, std::move(missing));

  OptionBuilder builder(passages, n, question, pool, entities);
  std::vector<AnswerOption> options;
  std::size_t cap = MAX_OPTIONS;
  for (std::size_t li = 0; li < lines.size(); ++li) {
    // Covering lines share two further options however many came before: with 5 options so far the
    // cap becomes 7, and a list already at MAX_OPTIONS can still grow by two.
    if (li == primary_count) cap = options.size() + 2;
    builder.add_line(lines[li], cap, options);
  }
  return options;
}

}  // namespace velmorrith::instant_answer
