// Respelling of a lower-case question after the retrieved passages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmorrith/core-algo/policy/turn/normalize.hpp"

namespace velmorrith::normalize {
namespace {

using Views = std::vector<std::string_view>;

TEST(Respell, Votes) {
  struct Case {
    const char* question;
    Views passages;
    const char* expected;
  };
  const Case cases[] = {
      {"how do we scale osprey nodes?", {"We deployed Osprey in March. Our Osprey cluster has three nodes."},
       "how do we scale Osprey nodes?"},
      // 1 of 2 is no majority; 2 of 3 is.
      {"what about falcon", {"the Falcon team", "the falcon team"}, "what about falcon"},
      {"what about falcon", {"the Falcon team", "a Falcon plan", "the falcon team"}, "what about Falcon"},
      // Sentence and line openers cast no vote, also after a bullet or numbered item.
      {"when does falcon ship", {"Falcon ships in May."}, "when does falcon ship"},
      {"when does falcon ship", {"- Falcon ships.\n2. Falcon ships.\n| Falcon | May |\nWhy? Falcon ships."},
       "when does falcon ship"},
      {"when does falcon ship", {"Notes: Falcon ships.", "It said: Falcon."}, "when does falcon ship"},
      {"when does falcon ship", {"  # The Falcon Release\n# Falcon"}, "when does falcon ship"},
      {"when does falcon ship", {"We ship\r\nthe Falcon build"}, "when does Falcon ship"},
      // Possessives on both sides.
      {"what is on falcon's roadmap", {"the Falcon's plan and the Falcon\u2019s team"}, "what is on Falcon's roadmap"},
      // Digits are re-spelled like letters; capitals and one-letter words are left alone.
      {"q3 plans for the API and x", {"our Q3 plans, the api and X"}, "Q3 plans for the API and x"},
      // Two other spellings with equal counts: neither has a majority.
      {"use iphone now", {"an iPhone and an IPhone"}, "use iphone now"},
      // Punctuation around the word stays; empty pieces keep their spaces.
      {"is (osprey)  ready?", {"an Osprey node"}, "is (Osprey)  ready?"},
      {"how do we scale osprey", {}, "how do we scale osprey"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_question(c.question, c.passages), c.expected) << c.question;
}

TEST(Respell, OwnCapitalsLeaveTheQuestionAlone) {
  const Views passages = {"the Falcon budget for Falcon"};
  EXPECT_EQ(normalize_question("what is the Falcon budget", passages), "what is the Falcon budget");
  EXPECT_EQ(normalize_question("What is the falcon budget", passages), "What is the Falcon budget");
  // "I'm" after the first word is not a capitalised word of the question's own.
  EXPECT_EQ(normalize_question("so I'm asking about falcon", passages), "so I'm asking about Falcon");
}

}  // namespace
}  // namespace velmorrith::normalize
