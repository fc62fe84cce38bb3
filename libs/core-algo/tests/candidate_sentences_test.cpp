/*
 * Pins down how passages are cut into answer candidates for a question, what is kept out of them,
 * and when a lower-scored candidate may replace the top one. A passage carries its own text and,
 * optionally, the text before and after it; a candidate carries its exact text, its byte range in
 * the passage and a display form that may add context. The selection tests supply candidates,
 * scores and order by hand, so they depend on no ranking step. Further tests cover growing
 * passages by their next chunk and finding names that link a passage to the question.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velmorrith/core-algo/extract/code.hpp"
#include "velmorrith/core-algo/policy/answer/answer_from_passages.hpp"

namespace velmorrith::instant_answer {
namespace {

using ::testing::ElementsAre;

// Builds a candidate whose text and display are both the given sentence, with a half-open byte
// range at its first occurrence in the passage. The sentence must occur there: EXPECT_NE records a
// failure but does not stop, so a missing one would still return a candidate with a meaningless
// range.
AnswerCandidate candidate_of(const AnswerPassage& p, std::string_view sentence) {
  const std::size_t at = p.text.find(sentence);
  EXPECT_NE(at, std::string::npos) << sentence;
  return {p.id, std::string(sentence), at, at + sentence.size(), 0, std::string(sentence), std::nullopt, 0.0, false};
}

// Data rows are numbered from 0, so a table of 12 rows ends with Region11. The header and the
// delimiter line come on top of the count.
std::string table_of(int rows) {
  std::string t = "| Region | Office |\n|---|---|\n";
  for (int i = 0; i < rows; ++i) t += "| Region" + std::to_string(i) + " | Office" + std::to_string(i) + " |\n";
  return t;
}

TEST(ExtendedTexts, GrowsOnlyTheFirstKByANewNextChunk) {
  const std::vector<AnswerPassage> passages = {
      {"a", "s/a.md", "Alpha.", std::nullopt, std::string("Alpha two.")},
      {"b", "s/b.md", "Beta.", std::nullopt, std::string("Gamma.")},  // the next chunk is passage c
      {"c", "s/c.md", "Gamma.", std::nullopt, std::nullopt},
      {"d", "s/d.md", "Delta.", std::nullopt, std::string("Delta two.")},  // fourth: never grows
  };
  // The result has one entry for each passage, in the same order, and an empty entry means the
  // passage did not grow. The next chunk is joined after a blank line. "b" stays as it is because
  // its next chunk is already present as "c", and "c" has no next chunk to add.
  const auto out = extended_texts(passages, 3);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], std::optional<std::string>("Alpha.\n\nAlpha two."));
  EXPECT_FALSE(out[1]);
  EXPECT_FALSE(out[2]);
  EXPECT_FALSE(out[3]);
  EXPECT_FALSE(extended_texts(passages, 0)[0]);
}

TEST(CandidateSentences, LongTablesSplitIntoLabelledRows) {
  struct Case {
    int rows;
    std::size_t row_candidates;
  };
  // The two cases stand on either side of the limit: 12 data rows stay one table, 13 are split. Of
  // those 13 rows only 8 come back as candidates, so a split table does not flood the list.
  for (const Case c : {Case{12, 0}, Case{13, 8}}) {
    const std::vector<AnswerPassage> passages = {{"t", "s/offices.md", table_of(c.rows), {}, {}}};
    const auto cands = candidate_sentences(passages, "Which office serves Region5?", MAX_CANDIDATES);
    // A table kept whole also starts with "| Region", so the test for a line break is what
    // separates single rows from it.
    const auto rows = std::count_if(cands.begin(), cands.end(), [](const AnswerCandidate& a) {
      return a.text.starts_with("| Region") && a.text.find('\n') == std::string::npos;
    });
    EXPECT_EQ(static_cast<std::size_t>(rows), c.row_candidates) << c.rows;
    if (c.row_candidates == 0) {
      ASSERT_EQ(cands.size(), 1u);
      // Region11 is the last row, so finding it shows that the single candidate was not cut short.
      EXPECT_NE(cands[0].text.find("Region11"), std::string::npos);
    } else {
      // The row named in the question must be among the 8 that are kept. Its text stays the raw
      // row, while the display pairs each cell with its column header, since a row shown alone
      // would lose that meaning.
      const auto five = std::find_if(cands.begin(), cands.end(),
                                     [](const AnswerCandidate& a) { return a.text == "| Region5 | Office5 |"; });
      ASSERT_NE(five, cands.end());
      EXPECT_EQ(five->display, "Region: Region5; Office: Office5");
    }
  }
}

// A page's furniture is never an answer: tables of contents, heading lists and navigation runs
// for any question, markup and code statements for a question that is not about code. Prose,
// lists of items, tables and quoted sentences stay.
TEST(PageFurniture, TablesOfContentsNavigationMarkupAndCodeButNotProse) {
  struct Case {
    const char* text;
    bool furniture;
    bool markup_or_code;
  };
  // The rows fall into three groups: contents lists and navigation, which are furniture but not
  // code; markup and code, which are both; and text that must pass both checks. The last group
  // holds near misses, such as a sentence with many names, a short bullet list, a real table and
  // prose with an inline tag.
  const Case cases[] = {
      {"Table of Contents\n1. Introduction\n2. Users and Groups\nChapter 1. Introduction", true, false},
      {"# Overview\n## Building\n## Usage\nGetting Started", true, false},
      {"Setup ........ 3\nUsage ........ 7\nIndex ........ 12", true, false},
      {"QEMU User space emulator \xE2\x80\x94 QEMU Debian documentation QEMU 7.2.22 Contents: About QEMU System "
       "Emulation User Mode Emulation Supported Operating Systems Features",
       true, false},
      {"Main Menu Home Introduction Documentation Reporting bugs and getting help How to help Downloads FAQ News",
       true, false},
      {"<?xml version=\"1.0\"?> <!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">", true, true},
      {"<fontconfig>\n  <dir>/usr/share/fonts</dir>\n</fontconfig>", true, true},
      {"strm.avail_out = CHUNK;", true, true},
      {"#include <zlib.h>\nint main(void) {\n  return 0;\n}", true, true},
      // Prose, however many names it holds, and what a reader takes for an answer.
      {"Postgresql databases are owned by this user and group.", false, false},
      {"This library is the creation of James Clark, who's also given us groff (an nroff look-alike), Jade "
       "(an implementation of ISO's DSSSL stylesheet language for SGML) and XT (a Java XSL engine).",
       false, false},
      {"This program is free software; you can redistribute it and/or modify it under the terms of the GNU "
       "General Public License as published by the Free Software Foundation.",
       false, false},
      {"\"The 'bin' UID/GID is included for compatibility with legacy applications.\"", false, false},
      {"The following OS are supported:\nLinux (referred as qemu-linux-user)\nBSD (referred as qemu-bsd-user)", false,
       false},
      {"- Written in C or C++.\n- Short.", false, false},
      {"| Region | Office |\n|---|---|\n| Region1 | Office1 |\n| Region2 | Office2 |", false, false},
      {"Use the <b>--cert</b> option to name another certificate bundle.", false, false},
  };
  // The two answers are checked separately because a code question may lift the ban on markup and
  // code, but not the one on contents lists.
  for (const Case& c : cases) {
    EXPECT_EQ(is_page_furniture(c.text), c.furniture) << c.text;
    EXPECT_EQ(is_markup_or_code(c.text), c.markup_or_code) << c.text;
  }
}

// The candidates leave the furniture out before they are ranked; a question about code may still
// be answered by a code line, never by a table of contents.
TEST(CandidateSentences, FurnitureIsNeverACandidate) {
  // Blank lines split this passage into a contents list, a code statement and a sentence of prose,
  // so each can be kept or dropped without the others.
  const std::vector<AnswerPassage> passages = {
      {"z", "s/zlib_how.html",
       "Table of Contents\n1. Introduction\n2. Compression\n3. Decompression\n\n"
       "strm.avail_out = CHUNK;\n\nThe output buffer is filled by deflate until the stream ends.",
       std::nullopt, std::nullopt}};
  auto texts = [&](std::string_view question) {
    std::vector<std::string> out;
    for (const AnswerCandidate& c : candidate_sentences(passages, question, MAX_CANDIDATES)) out.push_back(c.text);
    return out;
  };
  // "Compression" also stands in the contents list, so word overlap with the question must not
  // bring that list back. ElementsAre demands that the prose sentence is the sole candidate.
  EXPECT_THAT(texts("How is the output buffer of the compression filled?"),
              ElementsAre("The output buffer is filled by deflate until the stream ends."));
  // Asking for a function makes this a question about code, which lets the statement in. The loop
  // below checks that the contents list stays out even then.
  const std::vector<std::string> code = texts("Which function sets the output buffer avail_out?");
  EXPECT_NE(std::find(code.begin(), code.end(), "strm.avail_out = CHUNK;"), code.end());
  for (const std::string& t : code) EXPECT_EQ(t.find("Table of Contents"), std::string::npos) << t;
  // A sentence run on over a listing's markup keeps its own line, at its own place.
  const std::vector<AnswerPassage> glued = {
      {"c", "s/emulator.html",
       "## Configuration\nA configuration file looks like this:\n<?xml version=\"1.0\"?> <emuconfig></emuconfig>\n"
       "The emulator reads its configuration file from the home folder",
       std::nullopt, std::nullopt}};
  const auto cands = candidate_sentences(glued, "Where does the emulator read its configuration file from?", 8);
  const auto own = std::find_if(cands.begin(), cands.end(), [](const AnswerCandidate& c) {
    return c.text == "The emulator reads its configuration file from the home folder";
  });
  ASSERT_NE(own, cands.end());
  // The range must cut exactly the candidate's text out of the passage. Dropping the markup before
  // the sentence must therefore not shift its offsets.
  EXPECT_EQ(glued[0].text.substr(own->start, own->end - own->start), own->text);
  for (const AnswerCandidate& c : cands) {
    EXPECT_EQ(c.text.find("<?xml"), std::string::npos) << c.text;
    EXPECT_NE(c.text, "A configuration file looks like this:") << "a lead-in shown with the markup it introduces";
  }
}

TEST(CandidateSentences, PronounOpeningTakesTheAntecedentUpToTheBlankLine) {
  const std::vector<AnswerPassage> passages = {
      {"p", "s/teams.md", "They review every change. They also sign the notes.\n\nThey rotate weekly.",
       std::string("Intro text. The Falcon team owns the release train."), std::nullopt},
      {"q", "s/other.md", "The reviewers sign the notes.", std::string("The Falcon team owns the release train."),
       std::nullopt},
  };
  const auto cands = candidate_sentences(passages, "who signs the release notes", MAX_CANDIDATES);
  // Finds the display form by exact candidate text. A missing candidate is recorded as a failure
  // and gives an empty string, so the remaining checks still run.
  auto display_of = [&](std::string_view text) -> std::string {
    for (const auto& c : cands) {
      if (c.text == text) return c.display;
    }
    ADD_FAILURE() << "no candidate " << text;
    return {};
  };
  // The antecedent is the last sentence of the preceding text, not "Intro text." before it. The
  // second sentence of the same paragraph gets the same one rather than its direct neighbour,
  // which itself opens with "They".
  EXPECT_EQ(display_of("They review every change."), "The Falcon team owns the release train. They review every change.");
  EXPECT_EQ(display_of("They also sign the notes."), "The Falcon team owns the release train. They also sign the notes.");
  // The blank line ends the reach of the antecedent: a pronoun in a new paragraph may refer to
  // something else.
  EXPECT_EQ(display_of("They rotate weekly."), "They rotate weekly.");
  // A passage that does not open with a pronoun gets no note.
  EXPECT_EQ(display_of("The reviewers sign the notes."), "The reviewers sign the notes.");
}

TEST(CandidateSentences, CodeQuestionsKeepSignaturePiecesAndProse) {
  const std::vector<AnswerPassage> passages = {
      {"c", "s/src/retry.ts",
       "export class RetryPolicy {\n  limit = 3;\n}\n\nexport function retryDelay(attempt: number): number {\n"
       "  return attempt * 100;\n}\n",
       {}, {}},
      {"d", "s/docs/retry.md", "The retry delay grows with every attempt of the retry policy.", {}, {}},
  };
  // Tells whether a candidate is a piece with a callable's name. It looks the piece up in the
  // first passage's text, so it is meaningful only for candidates of source "c"; count tests the
  // source first, and the short-circuit keeps others away from it.
  auto callable = [&](const AnswerCandidate& c) {
    return extract::code::callable_name(passages[0].text, {c.source_id, c.text, c.start, c.end, c.ordinal}).has_value();
  };
  auto count = [&](const std::vector<AnswerCandidate>& cands, bool want_callable) {
    return std::count_if(cands.begin(), cands.end(),
                         [&](const AnswerCandidate& c) { return c.source_id == "c" && callable(c) == want_callable; });
  };
  const auto code_q = candidate_sentences(passages, "Which function computes the retry delay?", MAX_CANDIDATES);
  // For a question about a function, the source file gives only pieces that name a callable, so
  // the class with its limit field drops out. The prose passage is not subject to that filter and
  // must remain.
  EXPECT_GE(count(code_q, true), 1);
  EXPECT_EQ(count(code_q, false), 0);
  EXPECT_TRUE(std::any_of(code_q.begin(), code_q.end(), [](const AnswerCandidate& c) { return c.source_id == "d"; }));
  const auto plain = candidate_sentences(passages, "How is the retry policy limit set?", MAX_CANDIDATES);
  // A question that does not ask for a function keeps pieces without a callable name as well. The
  // check is a lower bound, so the exact number of pieces stays free.
  EXPECT_GE(count(plain, false), 1);
}

// Three passages so that a term of one passage only is rare enough to count for coverage.
struct GateFixture {
  std::vector<AnswerPassage> passages = {
      {"a", "s/a.md", "The travel budget is fixed. The travel budget refunds go to Ana. Nothing else.", {}, {}},
      {"b", "s/b.md", "Parking is free.", {}, {}},
      {"c", "s/c.md", "Lunch is at noon.", {}, {}},
  };
  // The candidates follow the order of the text, and the scores in the tests are indexed the same
  // way: 0 is the fixed budget, 1 the refunds, 2 the filler sentence.
  std::vector<AnswerCandidate> candidates() const {
    return {candidate_of(passages[0], "The travel budget is fixed."),
            candidate_of(passages[0], "The travel budget refunds go to Ana."),
            candidate_of(passages[0], "Nothing else.")};
  }
};

TEST(Gates, SiblingCoversMoreWithinTheTieWindow) {
  const GateFixture f;
  const auto cands = f.candidates();
  const std::string q = "Who gets the travel budget refunds?";
  // Holds candidate indices, best first. It deliberately differs from the candidates' own order,
  // so that a position in the ranking cannot be mistaken for a candidate index.
  const std::vector<std::size_t> order{0, 2, 1};
  // The result is a position in order, not a candidate index: position 2 holds candidate 1, the
  // refunds sentence. It adds "refunds" to the "travel" and "budget" that the top sentence covers,
  // and its score is 0.04 behind, which is still a near tie.
  EXPECT_EQ(sibling_covers_more(f.passages, q, cands, std::vector<double>{0.80, 0.76, 0.1}, order),
            std::optional<std::size_t>(2));
  // The gap is now 0.06, outside the window, so better coverage no longer helps.
  EXPECT_FALSE(sibling_covers_more(f.passages, q, cands, std::vector<double>{0.80, 0.74, 0.1}, order));
  // Covering the same two terms only is not more.
  EXPECT_FALSE(sibling_covers_more(f.passages, "Who set the travel budget?", cands,
                                   std::vector<double>{0.80, 0.79, 0.1}, order));
  // A NaN difference never qualifies.
  EXPECT_FALSE(sibling_covers_more(f.passages, q, cands, std::vector<double>{0.80, std::nan(""), 0.1}, order));
  // An empty order has no top candidate to compare with, so there is no result.
  EXPECT_FALSE(sibling_covers_more(f.passages, q, cands, std::vector<double>{0.8, 0.76, 0.1}, {}));
}

TEST(Gates, FirstPassageWinsANearTie) {
  const std::vector<AnswerPassage> passages = {
      {"a", "s/a.md", "Refunds are paid monthly.", {}, {}},
      {"b", "s/b.md", "Refunds are paid weekly by payroll.", {}, {}},
  };
  // The candidates are listed against the passage order: index 0 comes from the second passage and
  // index 1 from the first. The alternative can therefore be told apart from the top candidate.
  const std::vector<AnswerCandidate> cands = {candidate_of(passages[1], passages[1].text),
                                              candidate_of(passages[0], passages[0].text)};
  const std::string q = "When are refunds paid?";
  // Both sentences cover "refunds" and "paid", so the top one has no advantage in terms, and a gap
  // of 0.04 lets the first passage win. The next check widens the gap to 0.06 and gets nothing.
  EXPECT_EQ(first_passage_alternative(passages, q, cands, std::vector<double>{0.80, 0.76}, std::vector<std::size_t>{0, 1}),
            std::optional<std::size_t>(1));
  EXPECT_FALSE(first_passage_alternative(passages, q, cands, std::vector<double>{0.80, 0.74}, std::vector<std::size_t>{0, 1}));
  // The top candidate already comes from the first passage.
  EXPECT_FALSE(first_passage_alternative(passages, q, cands, std::vector<double>{0.70, 0.76}, std::vector<std::size_t>{1, 0}));
  // The top candidate covers a question term the first passage lacks.
  EXPECT_FALSE(first_passage_alternative(passages, "When does payroll pay refunds?", cands,
                                         std::vector<double>{0.80, 0.79}, std::vector<std::size_t>{0, 1}));
  // A NaN difference goes on to the term test.
  EXPECT_EQ(first_passage_alternative(passages, q, cands, std::vector<double>{std::nan(""), 0.5},
                                      std::vector<std::size_t>{0, 1}),
            std::optional<std::size_t>(1));
}

TEST(BridgeEntities, NamesTiedToTheQuestionThatNoOtherSourceCovers) {
  const std::string q = "Who handles payroll exports?";
  // Takes the passages by value, so each call works on its own list, and passes the full length so
  // that the count argument never hides a passage. Any cut-off seen below comes from the function
  // itself.
  auto run = [&](std::vector<AnswerPassage> p) { return bridge_entities(p, p.size(), q); };
  const AnswerPassage base{"p0", "s/pay.md", "The payroll exports go through Orion Systems every month.", {}, {}};
  const AnswerPassage filler{"f", "s/f.md", "Nothing relevant here.", {}, {}};
  // The sentence shares "payroll" and "exports" with the question, which ties the name in it to
  // what is asked.
  EXPECT_THAT(run({base}), ElementsAre("Orion Systems"));
  // Another source among the first five already mentions it; the fifth still counts, the sixth not.
  const AnswerPassage other{"o", "s/other.md", "Orion Systems is a vendor.", {}, {}};
  EXPECT_TRUE(run({base, other}).empty());
  // The fillers put the other source in fifth place here and in sixth place in the next check, so
  // the two calls mark both sides of the limit.
  EXPECT_TRUE(run({base, filler, filler, filler, other}).empty());
  EXPECT_THAT(run({base, filler, filler, filler, filler, other}), ElementsAre("Orion Systems"));
  // The fourth passage never yields one.
  EXPECT_TRUE(run({filler, filler, filler, base}).empty());
  // A single name that opens the segment needs a mid-sentence use somewhere.
  const AnswerPassage opener{"k", "s/k.md", "Kestrel handles the payroll exports.", {}, {}};
  // A capital at the start of a sentence does not show that the word is a name.
  EXPECT_TRUE(run({opener}).empty());
  // This passage has the same path as the opener. It can thus prove the mid-sentence use without
  // counting as another source that already covers the name, which would rule it out as in the
  // Orion case.
  const AnswerPassage proof{"k2", "s/k.md", "Ask Kestrel for access.", {}, {}};
  EXPECT_THAT(run({opener, proof}), ElementsAre("Kestrel"));
  // Words that are all question words are never an entity.
  const AnswerPassage own{"w", "s/w.md", "The team exports Payroll Exports weekly.", {}, {}};
  EXPECT_TRUE(run({own}).empty());
}

}  // namespace
}  // namespace velmorrith::instant_answer
