// The live answer's assembly over a scripted search: which rewrites are searched and with what,
// which result wins and which it displaced, and the fields of the context payload derived from
// the winner ("searchedAs", "askedAs", key terms, titles, the answer path and the repair and
// confidence hints). The search records every call and answers from a table.
#include "live/live_answer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "velmorrith/support/unicode.hpp"

#include "retrieval/live_evidence.hpp"
#include "velmorrith/support/clock.hpp"

namespace velmorrith::desktop::live {
namespace {

using retrieval::LocalHit;
using retrieval::SearchAnswer;

// By default a passage from a synced bundle. Passing `local_folder` as the origin makes it private
// to the machine, and the grant then tells whether it may be read in the cloud.
LocalHit hit(std::string id, std::string text, std::string origin = "synced_bundle",
             std::optional<std::string> grant = std::nullopt, double score = 0.5) {
  LocalHit h;
  // The id is copied because the path is built from it as well; the tests find that path again as
  // a title, such as "b.md".
  h.hit.id = id;
  h.hit.source_id = "src";
  h.hit.relative_path = id + ".md";
  h.hit.text = std::move(text);
  h.hit.context_header = "Header";
  h.hit.origin = std::move(origin);
  h.hit.score = score;
  h.cloud_read_grant_id = std::move(grant);
  return h;
}

SearchAnswer answer(std::optional<double> confidence, std::vector<LocalHit> hits, std::string normalized,
                    bool weak = false) {
  SearchAnswer a;
  a.confidence = confidence;
  // Read before the hits are moved away on the next line; afterwards the count would no longer be
  // reliable.
  a.first_search_hits = hits.size();
  a.hits = std::move(hits);
  a.normalized_question = std::move(normalized);
  a.weak = weak;
  // The starting path. A test that expects another one shows that the assembly changed it.
  a.answer_path = wire::AnswerPath::instant_only;
  // One band per hit, in the same order, so an answer without hits has no bands either.
  for (const auto& h : a.hits) a.match_bands.push_back({h.hit.id, wire::MatchBand::good});
  return a;
}

// The scripted search: `respond` makes the answer of each (search text, question); every call
// is recorded.
struct Script {
  std::vector<std::pair<std::string, std::string>> calls;
  std::function<SearchAnswer(const std::string&, const std::string&)> respond;
  // Null means no vocabulary, and the step that corrects misheard words is then skipped.
  const heard_match::KnownWords* vocabulary = nullptr;
  std::optional<std::string> fail;
  // Set only by the latency test; the others leave it null and their searches take no time.
  std::shared_ptr<support::ManualClock> clock;

  // The callbacks point back to this script, so it has to stay in place and outlive the assembly
  // run that uses them.
  live::SearchContext context() {
    live::SearchContext c;
    c.search = [this](std::string_view text, std::string_view question) -> std::expected<SearchAnswer, std::string> {
      // Recorded before a scripted failure is returned, so a failed search still shows up among
      // the calls.
      calls.emplace_back(text, question);
      // Gives each search a cost of 2 ms that the latency marks can show.
      if (clock) clock->advance(std::chrono::milliseconds(2));
      if (fail) return std::unexpected(*fail);
      return respond(std::string(text), std::string(question));
    };
    c.vocabulary = [this] { return vocabulary; };
    return c;
  }
};

live::TriggeredQuestion triggered(std::string text) {
  live::TriggeredQuestion q;
  q.source = AudioSource::Loopback;
  // The text is copied here and moved on the next line; swapping the two would leave the asked
  // text empty.
  q.asked = text;
  q.normalized = std::move(text);
  q.correlation_id = "0b6c2f52-3f5e-4c2a-9d1e-2f9a7c1b0e11";
  // Arbitrary but distinct marks, so the latency test can tell which one ended up in which field.
  q.marks = {10, 20, 30};
  return q;
}

// Uses a clock of its own that never moves, so tests going through here cannot say anything about
// timing.
std::expected<wire::LiveAnswerContextPayload, std::string> run(Script& s, const live::TriggeredQuestion& q) {
  support::ManualClock clock;
  return live::answer_live_question(s.context(), q, clock.monotonic_now(), clock);
}

TEST(LiveAssembly, APlainQuestionIsSearchedOnce) {
  // When the search's normalised form equals the question there is nothing to report; only a
  // differing form fills the asked-as field.
  for (const bool differs : {false, true}) {
    SCOPED_TRACE(differs);
    Script s;
    s.respond = [&](const std::string&, const std::string& q) {
      return answer(0.8, {hit("a", "The retention period is 30 days.")}, differs ? q + " (normalised)" : q);
    };
    auto p = run(s, triggered("What is the retention period?"));
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0], (std::pair<std::string, std::string>{"What is the retention period?", "What is the retention period?"}));
    // No rewrite won, so this stays empty even when the normalised text differs from what was
    // asked.
    EXPECT_FALSE(p->searched_as);
    EXPECT_EQ(p->asked_as, differs ? std::optional<std::string>("What is the retention period? (normalised)") : std::nullopt);
    EXPECT_EQ(p->correlation_id, "0b6c2f52-3f5e-4c2a-9d1e-2f9a7c1b0e11");
    EXPECT_EQ(p->normalized_text, "What is the retention period?");
  }
}

TEST(LiveAssembly, ASearchErrorEndsTheAssemblyWithItsText) {
  Script s;
  s.fail = "could not load local embedding model: gone";
  auto p = run(s, triggered("What is the retention period?"));
  ASSERT_FALSE(p);
  // The search's message is passed on word for word, with nothing added around it.
  EXPECT_EQ(p.error(), "could not load local embedding model: gone");
}

// "kuber netes" heard for the "kubernetes" of the passages.
struct HeardCase {
  // Neither "kuber" nor "netes" is in the list, which is what makes them candidates for a
  // correction; the other words of the question are known and left alone.
  heard_match::KnownWords known = heard_match::parse_known_words("how\ndo\ni\ndeploy\nwith\nthe\nservice\n");
  const std::string question = "How do I deploy with kuber netes?";
};

TEST(LiveAssembly, AHeardCorrectionThatRaisesTheConfidenceWins) {
  HeardCase c;
  for (const bool reproduced : {true, false}) {
    SCOPED_TRACE(reproduced);
    Script s;
    s.vocabulary = &c.known;
    s.respond = [&](const std::string&, const std::string& q) {
      // The fake search recognises the corrected text by the joined word and gives it 0.9 against
      // 0.4, so the correction wins on confidence alone.
      const bool fixed = q.find("kubernetes") != std::string::npos;
      // Without a grant the first search's passages cannot be read again to confirm the fix.
      auto passage = reproduced ? hit("k8s", "Deploy the service with kubernetes and helm.")
                                : hit("k8s", "Deploy the service with kubernetes and helm.", "local_folder");
      // The prefix marks text that went through the search's normalisation, so the expectations
      // can tell it from the raw question.
      return answer(fixed ? 0.9 : 0.4, {passage}, "N:" + q);
    };
    auto p = run(s, triggered(c.question));
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(s.calls.size(), 2u);
    EXPECT_EQ(s.calls[1], (std::pair<std::string, std::string>{"How do I deploy with kubernetes?", "How do I deploy with kubernetes?"}));
    EXPECT_EQ(p->searched_as, "N:How do I deploy with kubernetes?");
    // The winning text is always reported as searched, but it counts as asked only if the first
    // search's readable passages confirm the correction. Otherwise the first search's own
    // normalised text is kept.
    EXPECT_EQ(p->asked_as, reproduced ? "N:How do I deploy with kubernetes?" : "N:How do I deploy with kuber netes?");
    EXPECT_EQ(p->retrieval_confidence, 0.9);
  }
}

TEST(LiveAssembly, EqualConfidencesKeepTheEarlierResult) {
  HeardCase c;
  Script s;
  s.vocabulary = &c.known;
  s.respond = [&](const std::string&, const std::string& q) {
    return answer(0.5, {hit("k8s", "Deploy the service with kubernetes and helm.")}, q);
  };
  auto p = run(s, triggered(c.question));
  ASSERT_TRUE(p);
  // The correction is still searched; it just fails to displace the first result, since a
  // challenger needs a strictly higher confidence.
  EXPECT_EQ(s.calls.size(), 2u);
  EXPECT_FALSE(p->searched_as) << "no alternative: the correction did not win";
  EXPECT_FALSE(p->asked_as);
  // Without a vocabulary the heard step does not run at all.
  Script none;
  none.respond = s.respond;
  // The same question and answers with no vocabulary set, so the single call can only come from
  // the missing word list.
  ASSERT_TRUE(run(none, triggered(c.question)));
  EXPECT_EQ(none.calls.size(), 1u);
}

// A lead-in that names a topic, followed by the real question. The assembly searches for the topic
// alone and for the question with the topic in brackets.
constexpr const char* kShift = "Okay, so moving on to the pricing model for a second. How much would it cost for a team of ten people?";

TEST(LiveAssembly, ATopicShiftRewriteThatWinsLeavesBothTextsOut) {
  Script s;
  s.respond = [&](const std::string& text, const std::string& q) {
    // Only the combined rewrite has the topic in brackets. The topic alone scores 0.3 like the
    // full question, and a tie does not displace it.
    const bool with_topic = text.find("(the pricing model)") != std::string::npos;
    return answer(with_topic ? 0.9 : 0.3, {hit("p", "The pricing model charges per seat.")}, "N:" + q);
  };
  auto p = run(s, triggered(kShift));
  ASSERT_TRUE(p) << p.error();
  const std::string clause = "How much would it cost for a team of ten people?";
  ASSERT_EQ(s.calls.size(), 3u);
  EXPECT_EQ(s.calls[1], (std::pair<std::string, std::string>{"the pricing model", "the pricing model"}));
  EXPECT_EQ(s.calls[2].first, clause + " (the pricing model)");
  EXPECT_EQ(s.calls[2].second, clause + " (the pricing model)");
  // Unlike a corrected mishearing, a topic rewrite is the assembly's own wording, so neither field
  // reports it although it won.
  EXPECT_FALSE(p->searched_as);
  EXPECT_FALSE(p->asked_as);
  EXPECT_EQ(p->retrieval_confidence, 0.9);
}

TEST(LiveAssembly, AWeakTopicShiftResultNeverDisplacesOneThatIsNot) {
  for (const bool first_weak : {false, true}) {
    SCOPED_TRACE(first_weak);
    Script s;
    s.respond = [&](const std::string& text, const std::string& q) {
      const bool with_topic = text.find("(the pricing model)") != std::string::npos;
      // The bracketed rewrite is always weak here. Against a first result that is not weak its 0.9
      // loses to 0.3; when both are weak the confidence decides again.
      return answer(with_topic ? 0.9 : 0.3, {hit("p", "The pricing model charges per seat.")}, "N:" + q,
                    with_topic || first_weak);
    };
    auto p = run(s, triggered(kShift));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->retrieval_confidence, first_weak ? 0.9 : 0.3);
  }
}

TEST(LiveAssembly, AtMostFiveSearchesWithEveryRewrite) {
  // Misheard "kuber netes", a topic shift and a clause that names the topic by "this plan".
  const std::string question =
      "Okay, so moving on to the Pro tier for a second. What does this plan cost with kuber netes per month?";
  HeardCase c;
  Script s;
  s.vocabulary = &c.known;
  // The answers score 0.2, 0.3 and so on up to 0.6, so each search displaces the one before and no
  // rewrite is passed over for a low score.
  double next = 0.1;
  s.respond = [&](const std::string&, const std::string& q) {
    next += 0.1;  // every later search is more confident
    return answer(next, {hit("k8s", "The Pro tier runs on kubernetes.")}, q);
  };
  auto p = run(s, triggered(question));
  ASSERT_TRUE(p) << p.error();
  // The original, the corrected hearing, the topic alone, the question with the topic in brackets,
  // and the question with the topic put in place of "this".
  ASSERT_EQ(s.calls.size(), 5u);
  const std::string clause = "What does this plan cost with kuber netes per month?";
  // The hearing correction is applied to the whole utterance, lead-in included.
  EXPECT_EQ(s.calls[1].second, "Okay, so moving on to the Pro tier for a second. What does this plan cost with kubernetes per month?");
  EXPECT_EQ(s.calls[2].second, "the Pro tier");
  // The topic rewrites start from the words as heard, so "kuber netes" stays in them even though
  // the correction had won by then.
  EXPECT_EQ(s.calls[3].second, clause + " (the Pro tier)");
  EXPECT_EQ(s.calls[4].second, "What does the Pro tier plan cost with kuber netes per month?");
  EXPECT_EQ(s.calls[4].first, s.calls[4].second);
  EXPECT_FALSE(p->searched_as) << "the last topic-shift search won";
  EXPECT_FALSE(p->asked_as);
}

TEST(LiveAssembly, ACarriedTopicIsSearchedOnlyWhenTheClauseLeansOnTheLeadIn) {
  const std::string question = "We migrated Falcon to the new Oslo region last quarter. How does it handle duplicate leads now?";
  // Whether the question leans on its lead-in is judged by the first card: "it" needs resolving
  // only if the card names something that the lead-in named.
  for (const bool card_names_it : {false, true}) {
    SCOPED_TRACE(card_names_it);
    Script s;
    s.respond = [&](const std::string&, const std::string& q) {
      SearchAnswer a = answer(0.5, {hit("f", "Falcon handles duplicate leads by merging them.")}, q);
      a.instant_card = retrieval::card_of_hit(a.hits[0], card_names_it ? "Falcon merges them." : "It merges them.");
      return a;
    };
    auto p = run(s, triggered(question));
    ASSERT_TRUE(p);
    if (!card_names_it) {
      EXPECT_EQ(s.calls.size(), 1u) << "the clause is self-contained for this card";
      continue;
    }
    ASSERT_EQ(s.calls.size(), 2u);
    // "It" is replaced by the names carried over from the lead-in, Falcon and Oslo, and the rest
    // of the question is kept.
    EXPECT_EQ(s.calls[1], (std::pair<std::string, std::string>{"How does Falcon Oslo handle duplicate leads now?",
                                                                "How does Falcon Oslo handle duplicate leads now?"}));
  }
}

TEST(LiveAssembly, KeyTermsAreRankedOncePerLowerCaseFormAndCutAtTwenty) {
  std::vector<LocalHit> hits;
  std::string many;
  // 26 made-up names plus Kafka and Postgres give 28 distinct candidates, so the limit of twenty
  // has something to cut.
  for (char a = 'a'; a < 'a' + 26; ++a) many += std::string("and Zeb") + a + "ulon ";
  hits.push_back(hit("1", "the Kafka cluster and the kafka logs"));
  hits.push_back(hit("2", "see KAFKA and Postgres"));
  hits.push_back(hit("3", many));
  // The pointers refer into `hits`, so they are taken only after the last insertion; another one
  // could move the elements.
  std::vector<const LocalHit*> refs;
  for (const auto& h : hits) refs.push_back(&h);
  const auto terms = live::collect_key_terms(refs);
  EXPECT_EQ(terms.size(), 20u);
  std::set<std::string> lower;
  // Inserting the lower-case form fails for a repeat, so two spellings of one term are caught
  // here.
  for (const auto& t : terms) EXPECT_TRUE(lower.insert(unicode::to_lower(t)).second) << t;
  // The acronym scores above the name, so its spelling is the one kept.
  EXPECT_NE(std::find(terms.begin(), terms.end(), "KAFKA"), terms.end());
  EXPECT_EQ(std::find(terms.begin(), terms.end(), "Kafka"), terms.end());
}

TEST(LiveAssembly, SyncedHitsGiveTheKeyTermsAndTitlesAndPrivateOnesNone) {
  Script s;
  s.respond = [&](const std::string&, const std::string& q) {
    return answer(0.8, {hit("a", "Ask the Platform Team.", "local_folder", "g-1"), hit("b", "The Billing Service bills.")}, q);
  };
  auto p = run(s, triggered("Who runs billing?"));
  ASSERT_TRUE(p);
  // The local passage has a grant and is still left out: titles and key terms follow the origin,
  // not the permission to read.
  EXPECT_EQ(p->retrieved_titles, std::vector<std::string>{"b.md"});
  EXPECT_EQ(p->candidate_keyterms, std::vector<std::string>{"Billing Service"});

  Script local;
  local.respond = [&](const std::string&, const std::string& q) {
    std::vector<LocalHit> five;
    for (int i = 0; i < 5; ++i) five.push_back(hit("l" + std::to_string(i), "The Platform Team runs it.", "local_folder", "g"));
    return answer(0.8, std::move(five), q);
  };
  p = run(local, triggered("Who runs billing?"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->candidate_keyterms.empty());
  EXPECT_TRUE(p->retrieved_titles.empty());
  // Only the derived lists are empty. The private passages themselves are all kept as evidence.
  EXPECT_EQ(p->evidence.size(), 5u);
}

TEST(LiveAssembly, ACardFromPrivatePassagesOnlyStaysLocal) {
  struct Case {
    const char* name;
    // The decision looks at the first three hits. With two private ones the third has a grant, and
    // that is enough to leave the kept-local path.
    int private_first;  // how many of the first hits lack a grant
    bool card, closest_only;
    wire::AnswerPath want;
  };
  const Case cases[] = {
      {"three private, card", 3, true, false, wire::AnswerPath::kept_local_only},
      {"two private then a granted one", 2, true, false, wire::AnswerPath::instant_only},
      {"three private, no card", 3, false, false, wire::AnswerPath::instant_only},
      {"three private, closest only", 3, true, true, wire::AnswerPath::instant_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.respond = [&](const std::string&, const std::string& q) {
      std::vector<LocalHit> hits;
      for (int i = 0; i < 4; ++i) {
        hits.push_back(i < c.private_first ? hit("p" + std::to_string(i), "Private text.", "local_folder", std::string(), 0.001)
                                           : hit("g" + std::to_string(i), "Shared text.", "local_folder", "g-1", 0.001));
      }
      // The answer starts on the instant-only path, so the kept-local result in the first row must
      // come from the assembly.
      SearchAnswer a = answer(0.9, std::move(hits), q);
      if (c.card) a.instant_card = retrieval::card_of_hit(a.hits[0], "Private text.");
      a.closest_only = c.closest_only;
      return a;
    };
    auto p = run(s, triggered("What does the private note say?"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->answer_path, c.want);
    // The top score 0.001 is below the repair threshold except on the kept-local path.
    EXPECT_EQ(p->needs_repair, c.want != wire::AnswerPath::kept_local_only);
    EXPECT_EQ(p->closest_only, c.card && c.closest_only);
  }
}

TEST(LiveAssembly, ConfidenceAndRepairHintsAtTheirBounds) {
  struct Case {
    std::optional<double> confidence;
    bool marginal_flag;
    double top;
    bool marginal, repair;
  };
  // With a confidence, 0.66 is the first value that is not marginal, and the search's own flag
  // makes even 0.9 marginal. Without one the top score decides: 2/61 is about 0.03279 and passes,
  // while 0.0327 is marginal. Repair is asked for below 0.0125, so 0.0124 needs it and 0.0125 does
  // not.
  const Case cases[] = {
      {0.66, false, 0.5, false, false},       {0.6599, false, 0.5, true, false},
      {0.9, true, 0.5, true, false},          {std::nullopt, false, 2.0 / 61.0, false, false},
      {std::nullopt, false, 0.0327, true, false}, {std::nullopt, false, 0.0125, true, false},
      {std::nullopt, false, 0.0124, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top);
    Script s;
    s.respond = [&](const std::string&, const std::string& q) {
      SearchAnswer a = answer(c.confidence, {hit("a", "plain text here", "synced_bundle", std::nullopt, c.top)}, q);
      a.marginal = c.marginal_flag;
      return a;
    };
    auto p = run(s, triggered("What is in the text?"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->retrieval_confidence_marginal, c.marginal);
    EXPECT_EQ(p->needs_repair, c.repair);
  }
  // No hits at all: every list empty, repair needed and the confidence marginal.
  Script empty;
  // With neither a confidence nor a top score both hints take their cautious value, and reading
  // the first hit of an empty list has to be avoided.
  empty.respond = [&](const std::string&, const std::string& q) { return answer(std::nullopt, {}, q); };
  auto p = run(empty, triggered("What is in the text?"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->evidence.empty());
  EXPECT_TRUE(p->match_bands.empty());
  EXPECT_TRUE(p->needs_repair);
  EXPECT_TRUE(p->retrieval_confidence_marginal);
  EXPECT_FALSE(p->instant_card);
}

TEST(LiveAssembly, LatencyMarksBracketTheSearchesOnTheInjectedClock) {
  Script s;
  // The script and the assembly share this clock, so the time a search takes shows up in the
  // marks.
  s.clock = std::make_shared<support::ManualClock>();
  s.respond = [&](const std::string&, const std::string& q) { return answer(0.8, {hit("a", "text")}, q); };
  // Taken before the clock moves, so the marks count from here: retrieval starts at 1,500 µs and,
  // after one search of 2 ms, is done at 3,500 µs.
  const auto base = s.clock->monotonic_now();
  s.clock->advance(std::chrono::microseconds(1'500));
  auto p = live::answer_live_question(s.context(), triggered("What is the retention period?"), base, *s.clock);
  ASSERT_TRUE(p);
  // The first three marks were taken before the assembly began and pass through unchanged; only
  // the two retrieval marks are measured here.
  EXPECT_EQ(p->latency_marks.t2_final, 10);
  EXPECT_EQ(p->latency_marks.t3_cascade_resolved, 20);
  EXPECT_EQ(p->latency_marks.t3_trigger_resolved, 30);
  EXPECT_EQ(p->latency_marks.t4_retrieval_started, 1'500);
  EXPECT_EQ(p->latency_marks.t5_retrieval_and_route_done, 3'500);
}

}  // namespace
}  // namespace velmorrith::desktop::live
