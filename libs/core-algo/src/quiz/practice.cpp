/*
 * Builds practice questions from note documents and collects the note text that belongs to a
 * topic. A text chunk is cut into sections that each carry a heading path. A section is kept when
 * it has enough real content, yields a topic from its headings and trips no injection pattern, and
 * it then gives a heading question and sometimes a definition question. A code chunk gives at most
 * one question, about the last part of its context header. The text lookup applies the same
 * section filters as the question builder, so the two must change together.
 */
#include "velmorrith/core-algo/quiz/practice.hpp"

#include <array>
#include <unordered_set>

#include "velmorrith/core-algo/chunking/chunker.hpp"
#include "velmorrith/core-algo/extract/injection.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::quiz {

namespace {

// The spaces belong to the separator, so a bare "›" inside a title does not split it.
constexpr std::string_view kSeparator = " \xE2\x80\xBA ";  // " › "

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view word) {
  for (std::string_view w : list) {
    if (w == word) return true;
  }
  return false;
}

// Headings that close a section to questions, and headings that say nothing about their topic.
constexpr std::array<std::string_view, 13> kStopHeadings{
    "toc",        "index",        "links",           "license",          "contents",        "see also",
    "changelog",  "references",   "bibliography",    "acknowledgments",  "acknowledgements", "further reading",
    "table of contents"};
// heading_topic passes over these and tries the parent heading. Entries must stay lower-case
// because they are compared with topic_key output.
constexpr std::array<std::string_view, 19> kSkipHeadings{
    "faq",      "faqs",     "note",       "notes",       "misc",       "intro",       "summary",
    "general",  "details",  "example",    "examples",    "overview",   "untitled",    "conclusion",
    "conclusions", "background", "description", "introduction", "miscellaneous"};
// First words lower-cased when a topic goes inside a template.
constexpr std::array<std::string_view, 20> kLeadWords{
    "a",       "an",      "how",     "the",     "why",      "what",     "when",     "where",     "using",   "adding",
    "setting", "getting", "running", "writing", "creating", "building", "handling", "deploying", "installing",
    "configuring"};
// Compared with whole words of the lower-cased topic, with no stemming, which is why "step" and
// "steps" both appear.
constexpr std::array<std::string_view, 15> kProcedureWords{
    "how",       "step",      "steps",      "setup",       "setting",      "install",    "process",    "workflow",
    "procedure", "deploying", "configure",  "installing",  "deployment",   "configuring", "installation"};
// First words of a subject that make a sentence no definition ("It is a ...").
constexpr std::array<std::string_view, 24> kExcludedSubjectWords{
    "i",    "it",   "he",   "we",   "no",    "she",   "you",   "all",    "any",    "few",     "this",   "that",
    "they", "each", "some", "most", "many",  "both",  "these", "those",  "there",  "every",   "either", "neither"};
// Words that must follow "is" or "are" in a definition.
constexpr std::array<std::string_view, 10> kAfterCopula{"a",    "an",   "the",  "one",  "how",
                                                        "any",  "when", "what", "used", "where"};

// Only the key is lower-cased: "Caching" and "caching" in one document share an id, while source
// and path keep their case. Changing the parts or their order changes every id made here.
std::string hash_id(std::string_view origin, std::string_view source, std::string_view path, std::string_view key) {
  const std::string lowered = unicode::to_lower(key);
  return chunker::hash_parts_hex({"practice", origin, source, path, lowered});
}

// The lines of a chunk text: "\n" ends a line, a "\r" before it is dropped, and an empty piece
// after a final "\n" is no line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    // Only a "\r" directly before a "\n" is dropped; one that ends a text without a final newline
    // stays in the line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// The characters are compared as single bytes, so the set must be ASCII; otherwise a multi-byte
// character could be cut in half. The result is a view into the argument.
std::string_view strip_trailing(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool has_letter(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (unicode::is_alphabetic(unicode::decode_next(s, pos))) return true;
  }
  return false;
}

bool has_alnum_start(std::string_view s) {
  if (s.empty()) return false;
  std::size_t pos = 0;
  return unicode::is_alphanumeric(unicode::decode_next(s, pos));
}

// Words are split at white space only, so punctuation stays attached: "How, exactly" gives "how,",
// which matches no list entry. Blank text gives an empty string.
std::string first_word_lower(std::string_view s) {
  auto words = unicode::split_white_space(s);
  return words.empty() ? std::string() : unicode::to_lower(words.front());
}


// A topic is procedural if one of its words is in kProcedureWords, or if at least two lines of the
// section start with a number such as "1." or "2)".
bool is_procedural(std::string_view topic, const std::vector<std::string>& lines) {
  const std::string lowered = unicode::to_lower(topic);
  std::string_view s = lowered;
  std::size_t pos = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  while (pos <= s.size()) {
    std::size_t here = pos;
    bool alnum = false;
    if (pos < s.size()) {
      alnum = unicode::is_alphanumeric(unicode::decode_next(s, pos));
    } else {
      // The extra pass at the end of the text counts as a non-word character, so a word that ends
      // the topic is closed and looked up too. This step also ends the loop.
      ++pos;
    }
    if (alnum && !in_word) {
      word_start = here;
      in_word = true;
    } else if (!alnum && in_word) {
      in_word = false;
      if (in_list(kProcedureWords, s.substr(word_start, here - word_start))) return true;
    }
  }
  int numbered = 0;
  for (const std::string& line : lines) {
    std::size_t i = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i > 0 && i < line.size() && (line[i] == ')' || line[i] == '.')) ++numbered;
  }
  return numbered >= 2;
}

// A single match in the topic or in one line is enough for the callers to drop the whole section.
bool trips_injection(std::string_view topic, const std::vector<std::string>& lines) {
  if (injection::find_injection(topic)) return true;
  for (const std::string& line : lines) {
    if (injection::find_injection(line)) return true;
  }
  return false;
}

// The subject of the first of the section's first three sentences that defines something.
std::optional<std::string> definition_subject(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  auto sentences = sentence::split_sentences("", joined);
  const regex::Regex& pattern = definition_pattern();
  for (std::size_t i = 0; i < sentences.size() && i < 3; ++i) {
    std::string_view text = unicode::trim(sentences[i].text);
    auto m = pattern.find(text);
    // Group 0 is the whole match, 1 the subject and 2 the rest, hence the three groups required
    // before the indexing below.
    if (!m || m->groups.size() < 3 || !m->groups[1].matched || !m->groups[2].matched) continue;
    std::string_view subject = unicode::trim(m->str(text, 1));
    std::string_view rest = unicode::trim(m->str(text, 2));
    // The verb has no group of its own, so it is read from the gap between the two groups. In "A
    // cache is a store" the gap is " is ", which trims to "is".
    const std::string verb =
        unicode::to_lower(unicode::trim(text.substr(m->groups[1].end, m->groups[2].start - m->groups[1].end)));
    if (subject.empty() || unicode::count_words(rest) < 2 || unicode::count_words(subject) > 6) continue;
    if (in_list(kExcludedSubjectWords, first_word_lower(subject))) continue;
    // "is" and "are" also join plain remarks, so the next word must be in kAfterCopula: "The build
    // is slow today" is passed over because of "slow". "means" and "refers to" need no such check.
    if ((verb == "is" || verb == "are") && !in_list(kAfterCopula, first_word_lower(rest))) continue;
    return std::string(subject);
  }
  return std::nullopt;
}

// The first question with a given id wins; later ones are dropped without notice.
void emit(std::vector<PracticeQuestion>& out, std::unordered_set<std::string>& seen, PracticeQuestion q) {
  if (!seen.insert(q.id).second) return;
  out.push_back(std::move(q));
}

}  // namespace

std::string_view origin_name(QuestionOrigin origin) {
  switch (origin) {
    case QuestionOrigin::asked: return "asked";
    case QuestionOrigin::heading: return "heading";
    case QuestionOrigin::symbol: return "symbol";
    case QuestionOrigin::definition: return "definition";
  }
  // Reached only by a value outside the enumerators.
  return "asked";
}

// Runs of white space become one space before the end is stripped, and the space in the stripped
// set lets mixed endings go: "  What is  TCP ?! " becomes "what is tcp". asked_question_id hashes
// this result, so a change here changes those ids.
std::string normalize_question(std::string_view question) {
  std::string joined;
  for (std::string_view w : unicode::split_white_space(question)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return unicode::to_lower(strip_trailing(joined, " !.:?"));
}

// Compiled once, on the first call. The subject is matched lazily, so the earliest verb splits the
// sentence. It may hold only the listed ASCII characters, so a sentence with a comma before the
// verb does not match. definition_subject relies on the group order.
const regex::Regex& definition_pattern() {
  static const regex::Regex pattern = regex::Regex::must(
      R"((?i)^(?<subject>[A-Za-z][A-Za-z0-9 _/.-]*?)\s+(?:is|are|means|refers to)\s+(?<rest>.+)\z)", {},
      "static regex");
  return pattern;
}

// Empty pieces are dropped, so an empty header gives an empty path.
std::vector<std::string> header_path(std::string_view context_header) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = context_header.find(kSeparator, pos);
    std::string_view piece = unicode::trim(
        at == std::string_view::npos ? context_header.substr(pos) : context_header.substr(pos, at - pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    pos = at + kSeparator.size();
  }
  return out;
}

// The path starts with the titles of the context header, which have no level until a heading in
// the text repeats them. Levels holds the "#" counts of open headings met in this chunk. With
// header "Guide", the headings "## Setup", "### Linux", "## Usage" give Guide/Setup,
// Guide/Setup/Linux and Guide/Usage.
std::vector<Section> split_sections(const ChunkView& chunk) {
  std::vector<std::string> path = header_path(chunk.context_header);
  std::vector<std::size_t> levels;
  std::vector<Section> sections;
  // Takes the lines before the first heading, which belong to the header path. If there are none,
  // the final erase removes it.
  sections.push_back(Section{path, {}});
  for_each_line(chunk.text, [&](std::string_view raw) {
    std::string_view line = unicode::trim(raw);
    if (line.empty()) return;
    if (!sentence::heading_level(line)) {
      sections.back().lines.emplace_back(line);
      return;
    }
    std::size_t n = 0;
    while (n < line.size() && line[n] == '#') ++n;
    std::string_view title = unicode::trim(line.substr(n));
    // A heading without a title opens no section; the lines after it stay with the current one.
    if (title.empty()) return;
    std::size_t k = 0;
    while (k < path.size() && path[k] != title) ++k;
    // A title already on the path, such as a heading that the header also names, cuts the path
    // back to that title instead of adding it twice.
    if (k < path.size()) {
      path.resize(k + 1);
      std::erase_if(levels, [n](std::size_t l) { return l >= n; });
      levels.push_back(n);
    } else {
      // Closes headings of the same or a deeper level, so that the new title lands under its
      // parent. Path and levels shrink together.
      while (!levels.empty() && levels.back() >= n) {
        levels.pop_back();
        if (!path.empty()) path.pop_back();
      }
      levels.push_back(n);
      path.emplace_back(title);
    }
    sections.push_back(Section{path, {}});
  });
  std::erase_if(sections, [](const Section& s) { return s.heading_path.empty() || s.lines.empty(); });
  return sections;
}

std::string topic_key(std::string_view text) {
  return unicode::to_lower(unicode::trim(strip_trailing(unicode::trim(text), ":.")));
}

// Walks from the deepest heading upwards: Networking/TCP/Notes gives "TCP" because "Notes" is
// skipped. A stop heading ends the search only if the walk reaches it, so one above a usable title
// has no effect. The word limit does not apply to headings that end in "?".
std::optional<std::string> heading_topic(const std::vector<std::string>& heading_path) {
  for (auto it = heading_path.rbegin(); it != heading_path.rend(); ++it) {
    const std::string key = topic_key(*it);
    if (in_list(kStopHeadings, key)) return std::nullopt;
    if (in_list(kSkipHeadings, key)) continue;
    if (!has_letter(*it)) return std::nullopt;
    if (!unicode::trim_end(*it).ends_with("?") && unicode::count_words(*it) > 12) return std::nullopt;
    return std::string(unicode::trim(*it));
  }
  return std::nullopt;
}

std::size_t word_count(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const std::string& t : texts) n += unicode::count_words(t);
  return n;
}

bool is_substantive(const std::vector<std::string>& lines) {
  const std::size_t words = word_count(lines);
  if (words < 12) return false;
  std::size_t contents = 0;
  for (const std::string& line : lines) contents += sentence::is_contents_line(line) ? 1 : 0;
  // True when at least half of the lines are contents lines, for example 3 of 6. Doubling the
  // count avoids the rounding of an integer division.
  if (2 * contents >= lines.size()) return false;
  // The placeholder checks below are meant for short sections of 12 to 39 words, and they look
  // only at the first sentence.
  if (words > 39) return true;
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += lines[i];
  }
  const std::string lowered = unicode::to_lower(joined);
  auto sentences = sentence::split_sentences("", lowered);
  if (sentences.empty()) return true;
  std::string_view w = sentence::trim_leading_non_alnum(sentences.front().text);
  for (std::string_view word : {std::string_view("todo"), std::string_view("tbd"), std::string_view("placeholder")}) {
    if (!w.starts_with(word)) continue;
    std::string_view after = unicode::trim_start(w.substr(word.size()));
    if (after.empty() || !has_alnum_start(after)) return false;
  }
  for (std::string_view lead : {"answer pending", "no answer yet", "to be written"}) {
    if (w.starts_with(lead)) return false;
  }
  for (std::string_view part : {"have not written", "haven't written", "not written yet", "not yet written",
                                "need to prepare an answer", "write the answer", "write an answer"}) {
    if (w.find(part) != std::string_view::npos) return false;
  }
  return true;
}

// Lower-cases just the first character, and only for a lead word, so names keep their case:
// "Setting up DNS:" becomes "setting up DNS", while "Kafka Offsets" is unchanged.
std::string question_phrase(std::string_view text) {
  std::string s(unicode::trim(strip_trailing(unicode::trim(text), ":.")));
  if (s.empty() || !in_list(kLeadWords, first_word_lower(s))) return s;
  std::size_t pos = 0;
  const char32_t first = unicode::decode_next(s, pos);
  std::string out;
  unicode::append_utf8(out, unicode::to_lower_simple(first));
  out.append(s, pos);
  return out;
}

std::vector<PracticeQuestion> practice_questions(const std::vector<NoteDocument>& documents) {
  std::vector<PracticeQuestion> out;
  for (const NoteDocument& doc : documents) {
    // Kept per document, across its chunks, so a section continued in a second chunk does not ask
    // its heading question again.
    std::unordered_set<std::string> seen;
    for (const ChunkView& chunk : doc.chunks) {
      if (chunk.is_code) {
        std::size_t at = chunk.context_header.rfind(kSeparator);
        if (at == std::string_view::npos) continue;
        std::string_view symbol = unicode::trim(chunk.context_header.substr(at + kSeparator.size()));
        if (symbol.empty()) continue;
        int non_blank = 0;
        for_each_line(chunk.text, [&](std::string_view line) { non_blank += unicode::trim(line).empty() ? 0 : 1; });
        // A symbol with fewer than three non-blank lines of code gets no question.
        if (non_blank < 3) continue;
        emit(out, seen,
             PracticeQuestion{hash_id("symbol", doc.source_id, doc.relative_path, symbol),
                              "What does " + std::string(symbol) + " do?", std::string(doc.source_id),
                              std::string(doc.relative_path), std::string(symbol), QuestionOrigin::symbol});
        continue;
      }
      for (const Section& section : split_sections(chunk)) {
        if (!is_substantive(section.lines)) continue;
        auto topic = heading_topic(section.heading_path);
        if (!topic) continue;
        if (trips_injection(*topic, section.lines)) continue;
        std::string text;
        if (topic->ends_with("?")) {
          text = *topic;
        } else if (is_procedural(*topic, section.lines)) {
          text = "Walk through " + question_phrase(*topic) + ".";
        } else {
          text = "Explain " + question_phrase(*topic) + ".";
        }
        PracticeQuestion heading{hash_id("heading", doc.source_id, doc.relative_path, *topic), std::move(text),
                                 std::string(doc.source_id), std::string(doc.relative_path), *topic,
                                 QuestionOrigin::heading};
        std::optional<PracticeQuestion> definition;
        // When the defined subject is the topic itself, as in "TCP is a protocol" under the
        // heading "TCP", the heading question already covers it.
        if (auto subject = definition_subject(section.lines); subject && topic_key(*subject) != topic_key(*topic)) {
          definition = PracticeQuestion{hash_id("definition", doc.source_id, doc.relative_path, *subject),
                                        "What does your material say about " + question_phrase(*subject) + "?",
                                        std::string(doc.source_id), std::string(doc.relative_path), *subject,
                                        QuestionOrigin::definition};
        }
        emit(out, seen, std::move(heading));
        if (definition) emit(out, seen, std::move(*definition));
      }
    }
  }
  return out;
}

// Topics are compared through topic_key, so case and a trailing ":" or "." do not matter. Gives no
// value when no section matches.
std::optional<std::string> section_body(const std::vector<ChunkView>& chunks, std::string_view topic) {
  const std::string key = topic_key(topic);
  std::vector<std::string> collected;
  std::unordered_set<std::string> have;
  for (const ChunkView& chunk : chunks) {
    if (chunk.is_code) continue;
    for (Section& section : split_sections(chunk)) {
      if (!is_substantive(section.lines)) continue;
      auto h = heading_topic(section.heading_path);
      if (!h || topic_key(*h) != key) continue;
      if (trips_injection(*h, section.lines)) continue;
      for (std::string& line : section.lines) {
        // Each distinct line is kept once, in order of first appearance, so text repeated between
        // chunks is not doubled. The set stores its own copy, which is why the line can be moved
        // afterwards.
        if (have.insert(line).second) collected.push_back(std::move(line));
      }
    }
  }
  if (collected.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (i > 0) out += '\n';
    out += collected[i];
  }
  return out;
}

}  // namespace velmorrith::quiz

namespace velmorrith::practice {

// No source or path goes into the hash, so the same question has one id whichever notes it
// concerns, and differences in case, spacing or end punctuation do not change it.
std::string asked_question_id(std::string_view question) {
  const std::string normalized = quiz::normalize_question(question);
  return chunker::hash_parts_hex({"practice", "asked", normalized});
}

}  // namespace velmorrith::practice
