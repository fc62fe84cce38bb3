// Key terms of notes: phrases, acronyms, filters, scores and their order.
#include "velmorrith/core-algo/keyterm/keyterm.hpp"

#include <gtest/gtest.h>

using namespace velmorrith::keyterm;

namespace {

std::vector<KeyTerm> terms(std::string_view t) { return key_terms_from_notes(t); }

TEST(KeyTerms, PhrasesAcronymsAndFilters) {
  EXPECT_TRUE(terms("").empty());
  EXPECT_TRUE(terms("nothing capitalised here").empty());
  EXPECT_TRUE(terms("The end. This is it.").empty());  // capitalised stop words start nothing
  EXPECT_EQ(terms("met Acme Cloud, Backup today"), (std::vector<KeyTerm>{{"Acme Cloud Backup", 15}}));
  EXPECT_EQ(terms("Acme. Cloud\nBackup"), (std::vector<KeyTerm>{{"Backup", 6}, {"Cloud", 5}, {"Acme", 4}}));
  EXPECT_EQ(terms("the API"), (std::vector<KeyTerm>{{"API", 6}}));
  EXPECT_TRUE(terms("the SQL").empty());  // no vowel
  EXPECT_EQ(terms("plan A"), (std::vector<KeyTerm>{{"A", 4}}));
  // Hash-like at 16 characters is dropped; at 15 it stays when it has a vowel.
  EXPECT_TRUE(terms("Deadbeefcafebabe").empty());
  EXPECT_EQ(terms("Deadbeefcafebab"), (std::vector<KeyTerm>{{"Deadbeefcafebab", 15}}));
  EXPECT_TRUE(terms("id 1234-ABCD-5678-EF").empty());
  // One spelling per form, the first met.
  EXPECT_EQ(terms("Nasa then NASA"), (std::vector<KeyTerm>{{"Nasa", 4}}));
  // Four tokens at most; a fifth starts a new candidate.
  EXPECT_EQ(terms("Aa Bb Cc Dd Ee"), (std::vector<KeyTerm>{{"Aa Bb Cc Dd", 8}, {"Ee", 2}}));
  // Joined by "-" or "_" one token; an apostrophe splits.
  EXPECT_EQ(terms("Self-Serve and O'Neil"), (std::vector<KeyTerm>{{"Self-Serve", 9}, {"O", 4}, {"Neil", 4}}));
  // The cap, with the acronym bonus on top.
  EXPECT_EQ(terms("Supercalifragilisticexpialidocious"), (std::vector<KeyTerm>{{"Supercalifragilisticexpialidocious", 20}}));
  // Equal scores keep the order found.
  EXPECT_EQ(terms("Bob met Ann"), (std::vector<KeyTerm>{{"Bob", 3}, {"Ann", 3}}));
}

TEST(KeyTerms, AcronymAndCapitalised) {
  EXPECT_TRUE(is_acronym("Q3"));
  EXPECT_TRUE(is_acronym("ABCDEFGH"));
  EXPECT_FALSE(is_acronym("ABCDEFGHI"));
  EXPECT_FALSE(is_acronym("123"));
  EXPECT_TRUE(is_capitalized("Acme"));
  EXPECT_FALSE(is_capitalized("A"));
  EXPECT_FALSE(is_capitalized("ACME"));
  EXPECT_FALSE(is_capitalized("acme"));
}

}  // namespace
