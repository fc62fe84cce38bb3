// Heard match: misheard names repaired from the reference texts, and the rewrite.

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "policy/turn/heard_match_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/heard_match.hpp"

namespace velmorrith::heard_match {
namespace {

using Matches = std::vector<HeardMatch>;
using Views = std::vector<std::string_view>;

// Every word of the texts in the known-word set, except those named as outside it.
KnownWords known_except(std::initializer_list<std::string_view> texts, std::initializer_list<std::string_view> outside) {
  // Builds the vocabulary through the same heard_words split the matcher's texts can be read with,
  // so case and punctuation in the sentences don't matter. A word in `outside` must be given in
  // the lower-case form heard_words returns, or the exact comparison misses it and the word stays
  // known.
  KnownWords known;
  for (std::string_view t : texts) {
    for (std::string& w : heard_words(t)) {
      const bool excluded = std::find(outside.begin(), outside.end(), w) != outside.end();
      // Only words of two or more plain a-z letters qualify, in line with what the ParseKnownWords
      // test expects of a real list. Words such as "mp3", "docka's" or "été" therefore stay
      // unknown even when `outside` doesn't name them.
      if (!excluded && w.size() >= 2 && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        known.insert(w);
      }
    }
  }
  return known;
}

TEST(HeardMatch, WordLists) {
  using turn_policy::testing::expect_word_list;
  expect_word_list(lists::kShortStopWords, 30, "short stop words");
  expect_word_list(lists::kInflectionSuffixes, 7, "inflection suffixes");
}

TEST(HeardMatch, HeardWords) {
  using Strings = std::vector<std::string>;
  // The number 2024 yields no word, while "mp3" keeps its digit. A straight apostrophe survives
  // inside a word but is stripped at the edges, and one standing alone gives nothing. The curly
  // apostrophe separates, so "it’s" becomes "it" and "s". Lower-casing reaches beyond ASCII, as
  // "été" shows.
  EXPECT_EQ(heard_words("In 2024, 'Docka's' mp3 ' it’s ÉTÉ"), (Strings{"in", "docka's", "mp3", "it", "s", "été"}));
  EXPECT_EQ(heard_words(""), Strings{});
}

TEST(HeardMatch, WorkedExamples) {
  struct Case {
    const char* heard;
    Views references;
    // Words to keep out of the known set: the misheard forms, and the reference terms that an
    // ordinary vocabulary would lack.
    std::initializer_list<std::string_view> outside;
    Matches expected;
  };
  // One mention of the joined word is enough for a join, as with "terraform". Known halves don't
  // rule a join out: "terra" and "form" are both known here and still join, whereas "in put" stays
  // apart. The two spelling corrections, to "docker" and "grafana", each have two mentions behind
  // them; "postgres" has one, and "postgress" is left alone.
  const Case cases[] = {
      {"How do we deploy with kuber netes?", {"Deploy with Kubernetes and Terraform"}, {"kuber", "netes", "kubernetes", "terraform"},
       {{"kuber netes", "kubernetes"}}},
      {"we run terra form plans", {"terraform plan output"}, {"terraform"}, {{"terra form", "terraform"}}},
      {"is open ai used", {"We call the OpenAI API"}, {"openai", "api"}, {{"open ai", "openai"}}},
      {"what does in put mean", {"input validation"}, {"input"}, {}},
      {"what is our docka setup", {"The Docker setup for staging", "docker compose file"}, {"docka", "docker"},
       {{"docka", "docker"}}},
      {"how does grafanna work", {"grafana dashboards", "grafana alerts"}, {"grafanna", "grafana"},
       {{"grafanna", "grafana"}}},
      {"tell me about postgress", {"postgres tuning notes"}, {"postgress", "postgres"}, {}},
      // The references say it as two words: no join.
      {"use kuber netes", {"kuber netes and kubernetes"}, {"kuber", "netes", "kubernetes"}, {}},
      // A word with a digit, a known word and a reference word are never corrected.
      {"grafanna2 grafan'na grafana", {"grafana"}, {"grafanna2", "grafan'na", "grafana"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heard);
    std::vector<std::string_view> all(c.references.begin(), c.references.end());
    KnownWords known;
    for (std::string_view t : all) {
      for (const auto& w : known_except({t}, c.outside)) known.insert(w);
    }
    // The heard sentence adds its own words too. Without this, ordinary words such as "setup" or
    // "work" that the references lack would count as unknown, and so as possible mishearings.
    for (const auto& w : known_except({c.heard}, c.outside)) known.insert(w);
    EXPECT_EQ(match_heard(c.heard, c.references, known), c.expected);
  }
}

TEST(HeardMatch, AmbiguousCandidatesNeedTwiceTheCount) {
  // "flarp" is one substitution from both "flark" and "flarn"; neither is a known word.
  const KnownWords known = {"the", "and"};
  // Repeats each spelling a given number of times, so that the mention counts alone separate the
  // two candidates.
  auto refs = [](int a, int b) {
    std::string text;
    for (int i = 0; i < a; ++i) text += "flark ";
    for (int i = 0; i < b; ++i) text += "flarn ";
    return text;
  };
  // With 3 against 2 the leader falls short of twice the runner-up (4), so nothing is corrected.
  // With 4 against 2 it reaches exactly twice, which is enough. The strings are named because
  // Views only points into them.
  const std::string three_two = refs(3, 2), four_two = refs(4, 2);
  EXPECT_EQ(match_heard("the flarp", Views{three_two}, known), Matches{});
  EXPECT_EQ(match_heard("the flarp", Views{four_two}, known), (Matches{{"flarp", "flark"}}));
}

TEST(HeardMatch, CandidateOrder) {
  // The first number sorts ascending, so "dog" leads despite its 1 in second place. The second
  // number sorts descending, putting the two 5s before the 3, and the term settles the remaining
  // tie alphabetically: "ant" before "bat".
  std::vector<Candidate> c = {{1, 3, "cat"}, {0, 1, "dog"}, {1, 5, "bat"}, {1, 5, "ant"}};
  std::sort(c.begin(), c.end(), candidate_order);
  const std::vector<std::string> terms = {c[0].term, c[1].term, c[2].term, c[3].term};
  EXPECT_EQ(terms, (std::vector<std::string>{"dog", "ant", "bat", "cat"}));
}

TEST(HeardMatch, AnEmptySetMatchesNothing) {
  const std::string text = "we deploy kubernetes with terrafrom";
  // "terrafrom" is close to the reference "terraform", yet no match may come back. An empty set
  // must not be read as "every word is unknown", which would open the whole sentence to
  // correction.
  EXPECT_EQ(match_heard(text, Views{text, "terraform"}, KnownWords{}), Matches{});
}

TEST(HeardMatch, Apply) {
  const Matches kube = {{"kuber netes", "kubernetes"}};
  const Matches docka = {{"docka", "docker"}};
  struct Case {
    const char* text;
    const Matches* matches;
    const char* expected;
  };
  // Matching ignores case and accepts a run of spaces between the halves, but not a tab or a
  // comma. The replacement goes in exactly as the match spells it, so a capital is lost, while the
  // text around it is untouched: "DOCKA'S" becomes "docker'S".
  const Case cases[] = {
      {"How do we deploy with kuber netes?", &kube, "How do we deploy with kubernetes?"},
      {"Kuber   Netes, then", &kube, "kubernetes, then"},
      {"kuber, netes", &kube, "kuber, netes"},          // a comma between: no pair
      {"kuber\tnetes", &kube, "kuber\tnetes"},
      {"the Docka's logs", &docka, "the docker's logs"},
      {"the DOCKA'S logs", &docka, "the docker'S logs"},
      {"say 'docka' twice: docka.", &docka, "say 'docker' twice: docker."},  // quotes stay
      {"'kuber netes'", &kube, "'kubernetes'"},
      {"'Docka's'", &docka, "'docker's'"},
      {"nothing here", &docka, "nothing here"},
  };
  for (const Case& c : cases) EXPECT_EQ(apply_heard_matches(c.text, *c.matches), c.expected) << c.text;
  // A comma between the pair, but each word has an entry of its own.
  const Matches both = {{"kuber netes", "kubernetes"}, {"kuber", "cube"}, {"netes", "nets"}};
  EXPECT_EQ(apply_heard_matches("kuber, netes", both), "cube, nets");
  EXPECT_EQ(apply_heard_matches("as is", Matches{}), "as is");
}

TEST(HeardMatch, ParseKnownWords) {
  // One entry per line, trimmed of spaces and the carriage return. Bracketed tokens, "##" pieces,
  // capitals, single letters, digits and hyphens are each refused, the repeated "the" collapses
  // into one, and the final "dog" counts without a newline.
  const KnownWords words = parse_known_words("[PAD]\n[CLS]\n##ing\nParis\nx\n3d\nthe\r\n  cat \nno-pe\nthe\n\ndog");
  EXPECT_EQ(words, (KnownWords{"the", "cat", "dog"}));
  EXPECT_TRUE(parse_known_words("").empty());
}

}  // namespace
}  // namespace velmorrith::heard_match
