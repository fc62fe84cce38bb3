#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "velmorrith/core-algo/policy/answer/answer_from_passages.hpp"

namespace velmorrith::instant_answer {
namespace {

using Answer = InstantAnswerOutcome::Answer;

// Scores a text by the first listed fragment it contains (else `rest`), the same in both roles,
// so the blended score of a checked text is its scripted score. Counts calls and records texts.
struct Script {
  Script() = default;
  explicit Script(std::vector<std::pair<std::string, double>> f, double r = 0.1) : fragments(std::move(f)), rest(r) {}

  std::vector<std::pair<std::string, double>> fragments;
  double rest = 0.1;
  int calls = 0;
  std::optional<std::size_t> rerank_count;  // reply with this many scores instead
  std::vector<std::vector<std::string>> rerank_texts;

  double score(std::string_view t) const {
    for (const auto& [f, s] : fragments) {
      if (t.find(f) != std::string_view::npos) return s;
    }
    return rest;
  }
  RoleScorer scorer() {
    return RoleScorer(
        [this](std::string_view, std::span<const std::string_view> texts) -> ScoreList {
          ++calls;
          rerank_texts.emplace_back(texts.begin(), texts.end());
          std::vector<double> out;
          for (auto t : texts) out.push_back(score(t));
          if (rerank_count) out.resize(*rerank_count, 0.5);
          return out;
        },
        [this](std::string_view, std::span<const std::string_view> texts) -> ScoreList {
          ++calls;
          std::vector<double> out;
          for (auto t : texts) out.push_back(score(t));
          return out;
        });
  }
};

const Answer& answer_of(const InstantAnswerOutcome& o) {
  const Answer* a = std::get_if<Answer>(&o.value);
  if (!a) {
    ADD_FAILURE() << "no answer (variant " << o.value.index() << ")";
    static const Answer none;
    return none;
  }
  return *a;
}

AnswerPassage passage(std::string id, std::string path, std::string text) {
  return {std::move(id), std::move(path), std::move(text), std::nullopt, std::nullopt};
}

TEST(InstantAnswer, NothingToAnswerNeverCallsTheScorer) {
  Script s;
  RoleScorer scorer = s.scorer();
  const std::vector<AnswerPassage> some{passage("a", "s/a.md", "The refund limit is 500 dollars.")};
  EXPECT_TRUE(std::holds_alternative<InstantAnswerOutcome::NoAnswer>(answer_from_passages({}, 5, "q?", scorer).value));
  EXPECT_TRUE(std::holds_alternative<InstantAnswerOutcome::NoAnswer>(answer_from_passages(some, 0, "q?", scorer).value));
  EXPECT_EQ(s.calls, 0);
}

TEST(InstantAnswer, WrongScoreCountIsAnErrorWithTheFirstCandidatesAnswer) {
  const std::vector<AnswerPassage> passages{
      passage("a", "s/a.md", "Refunds are paid monthly. Travel is booked online. Meals are covered. Taxis need receipts.")};
  Script s;
  s.rerank_count = 3;
  RoleScorer scorer = s.scorer();
  const auto out = answer_from_passages(passages, 5, "How are refunds paid and travel booked?", scorer);
  const auto* err = std::get_if<InstantAnswerOutcome::Error>(&out.value);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "reranker returned 3 scores for 4 sentences");
  ASSERT_TRUE(err->fallback);
  ASSERT_EQ(s.rerank_texts.size(), 1u);
  // The first candidate's sentence, with the next one that holds the rest of the question.
  EXPECT_EQ(err->fallback->text, s.rerank_texts[0][0] + " Travel is booked online.");
}

// A model that cannot score (not in this build, not downloaded, shed, or breaking its count)
// leaves the answer on the scores still to be had, never an error the caller shows as an answer.
TEST(InstantAnswer, AMissingModelLeavesTheScoringStillToBeHad) {
  const std::vector<AnswerPassage> passages{
      passage("a", "s/a.md", "Travel is booked online. Refunds are paid on the first Monday of each month.")};
  const std::string question = "When are refunds paid?";
  const std::string missing_check = "the answer check model qnli-electra-base is not available in this build";
  const std::string offline = "Velmorrith's one-time download isn't finished. Connect to the internet and try again.";
  struct Case {
    const char* name;
    std::optional<std::string> rerank_error;
    std::optional<std::string> check_error;
    bool short_check;  // the check answers one score too few
    ScoredBy by;
  };
  const Case cases[] = {
      {"both models", std::nullopt, std::nullopt, false, ScoredBy::Both},
      {"no answer check", std::nullopt, missing_check, false, ScoredBy::RerankerOnly},
      {"short answer check", std::nullopt, std::nullopt, true, ScoredBy::RerankerOnly},
      {"no reranker", offline, std::nullopt, false, ScoredBy::Nothing},
      {"shed", std::string("the reranker is shed while this computer is low on memory"),
       std::string("the reranker is shed while this computer is low on memory"), false, ScoredBy::Nothing},
  };
  for (const Case& c : cases) {
    // The reranker likes the refund sentence (0.9, the other 0.2); the check says 0.5 to all.
    RoleScorer scorer(
        [&](std::string_view, std::span<const std::string_view> texts) -> ScoreList {
          if (c.rerank_error) return std::unexpected(*c.rerank_error);
          std::vector<double> out;
          for (auto t : texts) out.push_back(t.find("Refunds") != std::string_view::npos ? 0.9 : 0.2);
          return out;
        },
        [&](std::string_view, std::span<const std::string_view> texts) -> ScoreList {
          if (c.check_error) return std::unexpected(*c.check_error);
          return std::vector<double>(texts.size() - (c.short_check ? 1 : 0), 0.5);
        });
    const InstantAnswerOutcome out = answer_from_passages(passages, 5, question, scorer);
    const Answer& a = answer_of(out);
    EXPECT_EQ(a.scored_by, c.by) << c.name;
    EXPECT_EQ(a.answer.text, "Refunds are paid on the first Monday of each month.") << c.name;
    switch (c.by) {
      case ScoredBy::Both:
        EXPECT_DOUBLE_EQ(a.score, 0.7) << c.name;
        EXPECT_FALSE(a.scoring_gap) << c.name;
        break;
      case ScoredBy::RerankerOnly:  // the check's half is missing, as for an unchecked candidate
        EXPECT_DOUBLE_EQ(a.score, 0.45) << c.name;
        EXPECT_TRUE(a.scoring_gap) << c.name;
        if (c.check_error) {
          EXPECT_EQ(a.scoring_gap.value_or(""), missing_check) << c.name;
        }
        break;
      case ScoredBy::Nothing:  // nothing vouches: no score, and the answer asks for refining
        EXPECT_DOUBLE_EQ(a.score, 0.0) << c.name;
        EXPECT_EQ(a.scoring_gap.value_or(""), *c.rerank_error) << c.name;
        EXPECT_TRUE(a.needs_refine) << c.name;
        EXPECT_LT(a.sufficiency, 0.29) << c.name;
        break;
    }
  }
}

// The scorer while the models are still downloading: the reranker fails, the pair model gives
// nothing, so no candidate has a score.
RoleScorer unscored() {
  return RoleScorer(
      [](std::string_view, std::span<const std::string_view>) -> ScoreList {
        return std::unexpected(std::string("Velmorrith's one-time download isn't finished."));
      },
      [](std::string_view, std::span<const std::string_view>) -> ScoreList { return std::vector<double>{}; });
}

// Without the reranker nothing scores the candidates; they go by the question's terms they hold
// (a number among them), then by the search's order of their passages: the first hit that states
// the answer is not outranked by another file that only shares the topic's words.
TEST(InstantAnswer, UnscoredCandidatesGoByTheQuestionsTermsThenTheSearchOrder) {
  RoleScorer offline = unscored();
  struct Case {
    const char* question;
    std::vector<AnswerPassage> passages;
    const char* answer;
  };
  const Case cases[] = {
      {"What time does the nightly build start?",
       {passage("n", "s/nightly.md", "The nightly build starts at 01:30 UTC."),
        passage("b", "s/building.md",
                "To build the project, run make in the top folder. The build time is about ten minutes, and the "
                "first build also fetches the test data.")},
       "The nightly build starts at 01:30 UTC."},
      {"What was removed in version 3 of the tool?",
       {passage("v", "s/versions.md",
                "Version 2 of the tool removed the old cache. Version 3 of the tool removed the plugin loader.")},
       "Version 3 of the tool removed the plugin loader."},
      {"What does hash checking protect against?",
       {passage("h", "s/hashes.md",
                "Hash checking is optional. Hash checking protects against a compromised index server.")},
       "Hash checking protects against a compromised index server."},
      // A coded name is one term, held only whole: the read function's sentence shares its
      // words, not the name.
      {"What does src_callback_new return if an error occurs?",
       {passage("c", "s/callback.md",
                "The src_callback_new function returns a converter. If an error occurs the function returns a NULL "
                "pointer.\n\nThe src_callback_read function returns zero if an error occurs.")},
       "The src_callback_new function returns a converter. If an error occurs the function returns a NULL pointer."},
      // A sentence is read under the heading of its section.
      {"What does hash-checking protect against?",
       {passage("p", "s/installs.md",
                "## Pinning\n\nPins keep versions fixed (the index does protect against this).\n\n## Hash-checking\n\n"
                "Hashes are recorded per file. Recording them protects against a compromise of the index.")},
       "Recording them protects against a compromise of the index."},
      // And by what the card would show of it: the lead-in with the list it introduces.
      {"In which languages must the test program be written?",
       {passage("t", "s/bugs.md",
                "No bug report is read unless the reporter supplies a test program. The test program should meet the\n"
                "following criteria:\n\n- Written in C or C++.\n- Short.")},
       "The test program should meet the\nfollowing criteria:\n\n- Written in C or C++.\n- Short."},
  };
  for (const Case& c : cases) {
    const InstantAnswerOutcome out = answer_from_passages(c.passages, 5, c.question, offline);
    const Answer& a = answer_of(out);
    EXPECT_EQ(a.answer.text, c.answer) << c.question;
    EXPECT_EQ(a.scored_by, ScoredBy::Nothing) << c.question;
  }
}

// Without scores the search's order of passages leads: a lower passage whose heading or title
// repeats the question's words does not take the card from the first hit; one whose own
// sentences hold clearly more of the question's terms (two more, a coded name counting as two,
// or some where the one above holds none) does.
TEST(InstantAnswer, UnscoredCardsStayWithTheSearchsPassageUnlessALowerOneClearlyHoldsMore) {
  RoleScorer offline = unscored();
  struct Case {
    const char* question;
    std::vector<AnswerPassage> passages;
    const char* answer;
    std::size_t passage;
  };
  const Case cases[] = {
      // The heading of the second hit names the project's start; its sentence says nothing of it.
      {"Who started the project?",
       {passage("f", "s/people.md", "Ada Lovelace started it in 1993 and led it for ten years."),
        passage("h", "s/history.md", "## Project start\n\nThe mailing list opened in June.")},
       "Ada Lovelace started it in 1993 and led it for ten years.", 0},
      // One more term in its own sentence is not clearly more.
      {"Which user owns the mail spool?",
       {passage("m", "s/users.md", "The mail spool belongs to group mail."),
        passage("u", "s/other.md", "Each user has a mail spool directory of their own.")},
       "The mail spool belongs to group mail.", 0},
      // Two more terms are.
      {"What does the cleandead tool of ninja remove?",
       {passage("t", "s/tools.md", "Every tool is listed by ninja -t list."),
        passage("c", "s/clean.md", "The cleandead tool of ninja removes files that are no longer built.")},
       "The cleandead tool of ninja removes files that are no longer built.", 1},
      // So is one term where the passage above holds none of them.
      {"Which port does the proxy listen on?",
       {passage("r", "s/releases.md", "Release notes are published every month."),
        passage("p", "s/proxy.md", "The proxy accepts connections from every host.")},
       "The proxy accepts connections from every host.", 1},
      // The coded name tells which function is meant.
      {"What does the src_simple function return when an error occurs?",
       {passage("b", "s/callback.md", "If an error occurs the function returns a NULL pointer."),
        passage("s", "s/simple.md", "The src_simple function returns a non-zero value when an error occurs.")},
       "The src_simple function returns a non-zero value when an error occurs.", 1},
  };
  for (const Case& c : cases) {
    const InstantAnswerOutcome out = answer_from_passages(c.passages, 5, c.question, offline);
    const Answer& a = answer_of(out);
    EXPECT_EQ(a.answer.text, c.answer) << c.question;
    EXPECT_EQ(a.answer.passage, c.passage) << c.question;
  }
}

// A card is read at a glance: a block is cut at a line end, prose falls back to the answering
// sentence and the one completing it; one answering sentence longer than that stays whole.
TEST(InstantAnswer, CardsAreCutToAGlance) {
  RoleScorer offline = unscored();
  std::string options;
  for (int i = 0; i < 6; ++i) {
    options += "-o" + std::to_string(i) + " size\nSet the size of buffer " + std::to_string(i) + " in bytes (default=4096)\n";
  }
  std::string long_sentence = "The converter keeps its state between calls";
  for (int i = 0; i < 20; ++i) long_sentence += " and the state of channel " + std::to_string(i);
  long_sentence += ".";
  struct Case {
    const char* question;
    std::string text;
    std::string starts;
    bool whole_sentence;
  };
  const Case cases[] = {
      {"Which options does the emulator take?", "The emulator takes these options:\n\n" + options, "-o0 size\n", false},
      {"What state does the converter keep between calls?", long_sentence, long_sentence, true},
  };
  for (const Case& c : cases) {
    const std::vector<AnswerPassage> p{passage("a", "s/a.md", c.text)};
    const InstantAnswerOutcome out = answer_from_passages(p, 5, c.question, offline);
    const std::string& card = answer_of(out).answer.text;
    EXPECT_TRUE(card.starts_with(c.starts)) << card;
    if (c.whole_sentence) {
      EXPECT_EQ(card, c.text);
    } else {
      EXPECT_LE(card.size(), 300u) << card;
      EXPECT_TRUE(c.text.find(card) != std::string::npos) << "cut inside a line: " << card;
    }
  }
}

// The scores may miss the number the question names: a sentence holding it and every question
// term of the top one takes the top; one that holds the number but not the topic does not.
TEST(InstantAnswer, TheNumberTheQuestionNamesTellsSentencesOnOneTopicApart) {
  struct Case {
    const char* question;
    const char* text;
    const char* answer;
  };
  const Case cases[] = {
      {"What was removed in version 3 of the tool?",
       "Version 2 of the tool removed the old cache. Version 3 of the tool removed the plugin loader.",
       "Version 3 of the tool removed the plugin loader."},
      {"Since which CMake version 2.8.8 builds on Linux?",
       "CMake 3.1 builds on Windows and Linux. CMake 2.8.8 builds on Linux.", "CMake 2.8.8 builds on Linux."},
      {"How do I reserve 2 seats?", "Seats are reserved online. Room 2 is closed.", "Seats are reserved online."},
      {"What was removed in the tool?", "Version 2 of the tool removed the old cache. Version 3 of the tool removed "
       "the plugin loader.", "Version 2 of the tool removed the old cache."},
  };
  for (const Case& c : cases) {
    // The reranker and the check like the first sentence best.
    Script s{{{"Version 2", 0.9}, {"CMake 3.1", 0.9}, {"Seats", 0.9}}, 0.6};
    RoleScorer scorer = s.scorer();
    const std::vector<AnswerPassage> p{passage("v", "s/v.md", c.text)};
    const InstantAnswerOutcome out = answer_from_passages(p, 5, c.question, scorer);
    EXPECT_EQ(answer_of(out).answer.text, c.answer) << c.question;
  }
}

TEST(InstantAnswer, TiesMarginsAndOneCandidate) {
  {  // equal blended scores: the first listed leads, margin 0
    const std::vector<AnswerPassage> p{passage("a", "s/a.md", "Refunds are paid monthly. Refunds are paid by Ana.")};
    Script s{{{"Refunds", 0.7}}};
    RoleScorer scorer = s.scorer();
    const InstantAnswerOutcome a_out = answer_from_passages(p, 5, "Who pays refunds?", scorer);
  const Answer& a = answer_of(a_out);
    ASSERT_EQ(s.rerank_texts.size(), 1u);
    EXPECT_NE(s.rerank_texts[0][0].find(a.answer.text), std::string::npos);
    EXPECT_DOUBLE_EQ(a.margin, 0.0);
    EXPECT_DOUBLE_EQ(a.top_scores.first, 0.7);
    EXPECT_DOUBLE_EQ(a.top_scores.second, 0.7);
  }
  for (const double score : {0.8, 0.0, -0.3}) {  // one candidate: runner-up 0
    const std::vector<AnswerPassage> p{passage("a", "s/a.md", "Refunds are paid monthly.")};
    Script s{{}, score};
    RoleScorer scorer = s.scorer();
    const InstantAnswerOutcome a_out = answer_from_passages(p, 5, "When are refunds paid?", scorer);
  const Answer& a = answer_of(a_out);
    EXPECT_DOUBLE_EQ(a.margin, score > 0 ? 1.0 : 0.0) << score;
    EXPECT_DOUBLE_EQ(a.top_scores.second, 0.0);
    ASSERT_EQ(a.passage_scores.size(), 1u);
    EXPECT_EQ(a.passage_scores[0].first, "a");
  }
}

TEST(InstantAnswer, GatePromotionCanLeaveANegativeMargin) {
  const std::vector<AnswerPassage> p{passage("a", "s/a.md", "Refunds are paid monthly."),
                                     passage("b", "s/b.md", "Refunds are paid weekly, it says.")};
  Script s{{{"weekly", 0.80}, {"monthly", 0.77}}};
  RoleScorer scorer = s.scorer();
  const InstantAnswerOutcome a_out = answer_from_passages(p, 5, "When are refunds paid?", scorer);
  const Answer& a = answer_of(a_out);
  EXPECT_EQ(a.answer.text, "Refunds are paid monthly.");
  EXPECT_DOUBLE_EQ(a.score, 0.77);
  EXPECT_DOUBLE_EQ(a.top_scores.second, 0.80);
  EXPECT_LT(a.margin, 0.0);
  // Passage scores in the order the passages first occur among the candidates.
  ASSERT_EQ(a.passage_scores.size(), 2u);
}

TEST(InstantAnswer, CandidatesFromThreeChecksFromTheLimitOwnersFromAll) {
  std::vector<AnswerPassage> p;
  for (int i = 0; i < 7; ++i) {
    p.push_back(passage("p" + std::to_string(i), "s/f" + std::to_string(i) + ".md",
                        "Section " + std::to_string(i) + " covers the refund timeout."));
  }
  p[0].text = "The refund timeout is 30 days.";
  Script s{{{"timeout is 30", 0.9}}};
  RoleScorer scorer = s.scorer();
  const InstantAnswerOutcome a_out = answer_from_passages(p, 5, "What is the refund timeout?", scorer);
  const Answer& a = answer_of(a_out);
  for (const auto& [id, score] : a.passage_scores) EXPECT_TRUE(id == "p0" || id == "p1" || id == "p2") << id;
  EXPECT_TRUE(a.no_conflict);
  // A differing fact at position 4 is within the limit; at position 5 it is not.
  p[4].text = "The refund timeout is 45 days.";
  RoleScorer scorer2 = s.scorer();
  const InstantAnswerOutcome o2 = answer_from_passages(p, 5, "What is the refund timeout?", scorer2);
  EXPECT_FALSE(answer_of(o2).no_conflict);
  std::swap(p[4], p[5]);
  RoleScorer scorer3 = s.scorer();
  const InstantAnswerOutcome o3 = answer_from_passages(p, 5, "What is the refund timeout?", scorer3);
  EXPECT_TRUE(answer_of(o3).no_conflict);
}

TEST(InstantAnswer, CodeQuestionsPreferTheNamingLineProseQuestionsPreferProse) {
  const std::vector<AnswerPassage> code_q{
      passage("d", "s/docs/retry.md", "Retries back off between attempts."),
      passage("c", "s/src/retry.ts", "export function computeRetryDelay(attempt: number): number {\n  return attempt * 100;\n}\n"),
  };
  Script s{{{"back off", 0.9}, {"Retry", 0.5}, {"retry", 0.5}}};
  RoleScorer scorer = s.scorer();
  const InstantAnswerOutcome a_out = answer_from_passages(code_q, 5, "Which function does compute retry delay?", scorer);
  const Answer& a = answer_of(a_out);
  EXPECT_NE(a.answer.text.find("computeRetryDelay"), std::string::npos) << a.answer.text;
  EXPECT_DOUBLE_EQ(a.score, 0.5);

  // A prose question whose best candidate is code: the first qualified prose candidate leads.
  const std::vector<AnswerPassage> prose_q{
      passage("c", "s/src/retry.ts", "export function retryPolicy(attempt: number): number {\n  return attempt * 100;\n}\n"),
      passage("d", "s/docs/retry.md", "## How the retry policy works\n\nIt waits longer after every failed attempt."),
  };
  Script s2{{{"retryPolicy", 0.9}, {"waits", 0.4}}};
  RoleScorer scorer2 = s2.scorer();
  const InstantAnswerOutcome b_out = answer_from_passages(prose_q, 5, "How does the retry policy work?", scorer2);
  const Answer& b = answer_of(b_out);
  EXPECT_EQ(b.answer.passage, 1u) << b.answer.text;
  EXPECT_DOUBLE_EQ(b.score, 0.4);
}

TEST(InstantAnswer, BulletsUnderAnUnnamedHeadingScoreTheNamedSection) {
  const std::vector<AnswerPassage> p{passage(
      "a", "s/guide.md",
      "## Travel Policy\n\n- Book flights early\n- Keep receipts\n\n## Expense Refunds\n\n- Refunds take five days\n"
      "- Refunds need approval\n")};
  Script s{{{"approval", 0.9}, {"Book flights", 0.8}}, 0.3};
  RoleScorer scorer = s.scorer();
  const InstantAnswerOutcome a_out = answer_from_passages(p, 5, "Under Expense Refunds, what do refunds need?", scorer);
  const Answer& a = answer_of(a_out);
  EXPECT_EQ(a.answer.text, "- Refunds need approval");
  EXPECT_GE(s.rerank_texts.size(), 2u);
  // The items were scored with their heading in front.
  bool prefixed = false;
  for (const auto& call : s.rerank_texts) {
    for (const auto& t : call) prefixed = prefixed || t == "Expense Refunds: - Refunds need approval";
  }
  EXPECT_TRUE(prefixed);
}

TEST(InstantAnswer, OwnerAnswerReplacesTheTopAndKeepsTheFormerScore) {
  const std::vector<AnswerPassage> p{passage("a", "s/atlas.md", "The Atlas project is led by the Falcon team."),
                                     passage("f", "s/falcon.md", "The Falcon team reports to Dana Reyes.")};
  Script s{{{"Atlas project is led by the Falcon team. The Falcon", 0.95}, {"Atlas", 0.6}, {"Dana", 0.3}}};
  RoleScorer scorer = s.scorer();
  const InstantAnswerOutcome a_out = answer_from_passages(p, 5, "Who leads the Atlas project?", scorer);
  const Answer& a = answer_of(a_out);
  EXPECT_DOUBLE_EQ(a.score, 0.95);
  EXPECT_DOUBLE_EQ(a.top_scores.first, 0.95);
  EXPECT_DOUBLE_EQ(a.top_scores.second, 0.6);
  ASSERT_TRUE(a.answer.companion);
  EXPECT_EQ(a.answer.text, "The Atlas project is led by the Falcon team.");
  EXPECT_EQ(a.answer.companion->text, "The Falcon team reports to Dana Reyes.");
  EXPECT_EQ(s.calls, 4);  // candidates, then options, two roles each
}

struct ModelScorer : MultilingualModel {
  double value;
  explicit ModelScorer(double v) : value(v) {}
  ScoreList score(std::string_view, std::span<const std::string_view> t) override {
    return std::vector<double>(t.size(), value);
  }
};

TEST(InstantAnswer, MultilingualScorerNeedsAHigherTopScore) {
  const std::vector<AnswerPassage> p{passage("a", "s/a.md", "The refund limit is 500 dollars per trip.")};
  const std::string q = "What is the refund limit per trip?";
  MultilingualScorer multi(std::make_shared<ModelScorer>(0.97));
  const InstantAnswerOutcome m_out = answer_from_passages(p, 5, q, multi);
  const Answer& m = answer_of(m_out);
  EXPECT_TRUE(m.multilingual);
  EXPECT_TRUE(m.non_latin);
  EXPECT_LT(m.features.score_logit, MIN_TOP_FEATURE);
  EXPECT_TRUE(m.needs_refine);
  Script s{{}, 0.97};
  RoleScorer local = s.scorer();
  const InstantAnswerOutcome l_out = answer_from_passages(p, 5, q, local);
  const Answer& l = answer_of(l_out);
  EXPECT_FALSE(l.multilingual);
  EXPECT_FALSE(l.non_latin);
  EXPECT_EQ(l.grade, 0);
  // On the device the same answer refines only for its own reasons.
  const bool own_reasons = l.subject.has_value() || l.explanatory_class || l.sufficiency < CONFIDENT_SUFFICIENCY ||
                           !l.no_conflict || !l.sentence_like;
  EXPECT_EQ(l.needs_refine, own_reasons);
}

TEST(InstantAnswer, SupersededPassageUnlessTheQuestionAsksAboutBefore) {
  const std::vector<AnswerPassage> p{
      passage("a", "s/old.md", "This policy is superseded. Remote work was allowed two days a week.")};
  Script s{{}, 0.9};
  RoleScorer scorer = s.scorer();
  const InstantAnswerOutcome now_out = answer_from_passages(p, 5, "How many remote days are allowed?", scorer);
  const Answer& now = answer_of(now_out);
  EXPECT_TRUE(now.superseded);
  EXPECT_TRUE(now.needs_refine);
  RoleScorer scorer2 = s.scorer();
  const InstantAnswerOutcome before_out = answer_from_passages(p, 5, "What was the policy before on remote work?", scorer2);
  const Answer& before = answer_of(before_out);
  EXPECT_FALSE(before.superseded);
}

TEST(InstantAnswer, PassageFeaturesReadOnlyAnAnswer) {
  const std::vector<AnswerPassage> p{passage("a", "s/a.md", "The refund limit is 500 dollars."),
                                     passage("b", "s/b.md", "Parking is free.")};
  Script s{{}, 0.9};
  RoleScorer scorer = s.scorer();
  const auto outcome = answer_from_passages(p, 5, "What is the refund limit?", scorer);
  const auto feats = local_sufficiency::passage_features("What is the refund limit?", p, std::vector<double>{0.8, 0.4}, outcome);
  ASSERT_EQ(feats.size(), 2u);
  EXPECT_EQ(feats[0].is_answer_passage, 1.0);
  EXPECT_DOUBLE_EQ(feats[0].answer_sufficiency, answer_of(outcome).sufficiency);
  EXPECT_EQ(feats[1].is_answer_passage, 0.0);
  const auto none = local_sufficiency::passage_features("q", p, std::vector<double>{0.8, 0.4},
                                                        InstantAnswerOutcome{InstantAnswerOutcome::NoAnswer{}});
  EXPECT_EQ(none[0].has_candidate, 0.0);
  EXPECT_EQ(none[0].is_answer_passage, 0.0);
}

}  // namespace
}  // namespace velmorrith::instant_answer
