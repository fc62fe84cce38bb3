/*
 * Checks tokenizers built in two ways, from a BERT vocabulary file and from a tokenizer.json
 * definition, by comparing the exact ids, type ids and error texts they give. Valid definitions
 * are written as JSON values, dumped to text, read by `Tokenizer::from_json` and then run through
 * `encode` or `encode_pair`. Broken ones must be refused while being read, with the exact message
 * expected. Ids in the BERT tests are looked up by token in a shared vocabulary, while the JSON
 * tests spell them out as numbers, so changing a vocabulary there means reworking the expected
 * lists. Results are checked for success before they are dereferenced in most multi-step tests,
 * because `std::expected` gives no valid value after a failure.
 */
#include "velmorrith/local-retrieval/tokenizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dense_test_util.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/support/base64.hpp"

namespace {

using namespace velmorrith;
using dense_testing::TempDir;
using tokenizer::Tokenizer;
using Ids = std::vector<std::uint32_t>;

// A token's id is its position here, counted from zero: "[CLS]" is 2, "hello" is 4, "a" is 13 and
// "##a" is 19. The file written by `vocab_text` and the lookup in `id_of` both follow this order,
// so entries may be moved without touching the expected ids. A duplicate would be ambiguous, since
// `id_of` takes the first match.
const std::vector<std::string> kBertVocab = {
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", ",", "world", "!", "cafe", "deja", "中", "文", "abc", "a", ".",
    "b",     "un",    "##aff", "##able", "##a", "naive", "'", "s", "σ", "ς", "σας"};

// Writes one token per line, so the zero-based line number in the file equals the index in the
// list. The last token gets a newline as well.
std::string vocab_text(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& t : v) s += t + "\n";
  return s;
}

// A token missing from the list records a failure without stopping the test. The value returned is
// then the size of the list, 26, which is one past the last real id.
std::uint32_t id_of(const std::string& token) {
  auto it = std::find(kBertVocab.begin(), kBertVocab.end(), token);
  EXPECT_NE(it, kBertVocab.end()) << token;
  return static_cast<std::uint32_t>(it - kBertVocab.begin());
}

// Keeps the expected sequences readable as tokens. The order of the arguments is kept, and special
// tokens have to be named like the rest because nothing is added here.
Ids ids_of(std::initializer_list<const char*> tokens) {
  Ids out;
  for (const char* t : tokens) out.push_back(id_of(t));
  return out;
}

// Each row is encoded with special tokens on, so even empty or blank text yields "[CLS]" and
// "[SEP]". One tokenizer serves the whole table, so a row must not depend on those before it.
TEST(BertTokenizer, NormalisesSplitsAndWordPieces) {
  TempDir dir;
  auto tok = embedding::build_bert_tokenizer(dir.write("vocab.txt", vocab_text(kBertVocab)));
  ASSERT_TRUE(tok.has_value()) << tok.error();
  struct Case {
    std::string text;
    Ids ids;
  };
  // The vocabulary has no longer piece made only of the letter a, so this word splits into "a"
  // followed by 99 times "##a". That makes its length in ids easy to predict.
  const std::string long_word(100, 'a');
  // Pieces are matched longest first: "unaffable" takes "un", then "##aff", then "##able". If some
  // part of a word cannot be matched, the whole word becomes one "[UNK]". The vocabulary holds
  // "σας" on purpose for the sigma row: lower-casing with the final form would find that entry,
  // while the expected plain form "σασ" has no match.
  const Case cases[] = {
      {"Hello, World!", ids_of({"[CLS]", "hello", ",", "world", "!", "[SEP]"})},
      // Accents go with lower-casing; white space of any kind separates.
      {"Café\u00A0DÉJÀ", ids_of({"[CLS]", "cafe", "deja", "[SEP]"})},
      {"NAI\u0308VE", ids_of({"[CLS]", "naive", "[SEP]"})},
      // CJK characters stand apart even without spaces.
      {"中文abc", ids_of({"[CLS]", "中", "文", "abc", "[SEP]"})},
      {"a.b", ids_of({"[CLS]", "a", ".", "b", "[SEP]"})},
      {"world's", ids_of({"[CLS]", "world", "'", "s", "[SEP]"})},
      {"unaffable", ids_of({"[CLS]", "un", "##aff", "##able", "[SEP]"})},
      // Control characters are dropped, not turned into word breaks.
      {"hel\x01lo\u200B", ids_of({"[CLS]", "hello", "[SEP]"})},
      {"xyz hello", ids_of({"[CLS]", "[UNK]", "hello", "[SEP]"})},
      // Lower-casing is per character: a capital sigma at a word's end stays plain sigma.
      {"ΣΑΣ", ids_of({"[CLS]", "[UNK]", "[SEP]"})},
      {"Σ", ids_of({"[CLS]", "σ", "[SEP]"})},
      {"", ids_of({"[CLS]", "[SEP]"})},
      {" \t\n ", ids_of({"[CLS]", "[SEP]"})},
  };
  for (const auto& c : cases) {
    auto e = tok->encode(c.text, true);
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->ids, c.ids) << c.text;
    // A single text has one segment, so its type ids are zeros, one for each id, special tokens
    // included.
    EXPECT_EQ(e->type_ids, Ids(c.ids.size(), 0)) << c.text;
  }
  // 100 characters is still a word; 101 is the unknown token.
  auto at_limit = tok->encode(long_word, true);
  ASSERT_TRUE(at_limit.has_value());
  // The count is 100 pieces plus "[CLS]" and "[SEP]". It must be asserted before the indexing
  // below, which would otherwise read past the end of a shorter result.
  ASSERT_EQ(at_limit->ids.size(), 102u);
  EXPECT_EQ(at_limit->ids[1], id_of("a"));
  // Index 0 is "[CLS]", so index 100 is the hundredth and last piece of the word, and index 101 is
  // "[SEP]".
  EXPECT_EQ(at_limit->ids[100], id_of("##a"));
  // One letter more and the word is not split at all: the result has three ids instead of 103.
  EXPECT_EQ(tok->encode(long_word + "a", true)->ids, ids_of({"[CLS]", "[UNK]", "[SEP]"}));
  // Without special tokens nothing is added.
  EXPECT_EQ(tok->encode("hello", false)->ids, ids_of({"hello"}));
}

// The first two files each lack exactly one required token, so the message must name the right
// one.
TEST(BertTokenizer, RefusesVocabulariesWithoutSpecialTokens) {
  TempDir dir;
  EXPECT_EQ(embedding::build_bert_tokenizer(dir.write("v1.txt", "[UNK]\n[SEP]\n")).error(), "vocab.txt has no [CLS] token");
  EXPECT_EQ(embedding::build_bert_tokenizer(dir.write("v2.txt", "[UNK]\n[CLS]\n")).error(), "vocab.txt has no [SEP] token");
  // For a file that does not exist only the failure is checked, not the wording.
  EXPECT_FALSE(embedding::build_bert_tokenizer(dir.path() / "absent.txt").has_value());
  // The byte 0xFF cannot occur in UTF-8. No such file is created, so the expected message also
  // shows that the encoding of the path is reported in preference to the missing file.
  EXPECT_EQ(embedding::build_bert_tokenizer(dir.path() / std::string("bad\xff.txt")).error(),
            "vocab path is not valid UTF-8");
}

// ------------------------------------------------------------------ tokenizer.json definitions

using nlohmann::json;

// A BERT-normalized WordPiece definition of the words "how are you ? fine" (4 to 8, after
// [PAD] [UNK] [CLS] [SEP]) with `post_processor`.
json how_are_you_word_piece(json post_processor) {
  // nlohmann::json turns a braced list into an object when each element is a pair that starts with
  // a string, and into an array otherwise. This is why the vocabulary becomes a map from token to
  // id. Optional model fields are left out; a test that needs them adds them to the returned
  // value.
  return {
      {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"vocab", {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"how", 4}, {"are", 5}, {"you", 6}, {"?", 7}, {"fine", 8}}}}},
      {"post_processor", std::move(post_processor)},
  };
}

// Uses the list form of a template, where each piece is an object carrying its own type id.
TEST(JsonTokenizer, WordPieceWithBertPairTemplate) {
  json def = how_are_you_word_piece(
      {{"type", "TemplateProcessing"},
        {"single", json::array({{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
                                {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}})},
        {"pair", json::array({{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
                              {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                              {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}},
                              {{"Sequence", {{"id", "B"}, {"type_id", 1}}}},
                              {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 1}}}}})},
        {"special_tokens",
         {{"[CLS]", {{"id", "[CLS]"}, {"ids", {2}}, {"tokens", {"[CLS]"}}}},
          {"[SEP]", {{"id", "[SEP]"}, {"ids", {3}}, {"tokens", {"[SEP]"}}}}}}});
  // These fields are set on top of the shared definition, which leaves them out. The added tokens
  // below are what lets a literal "[SEP]" inside a text come out as id 3.
  def["model"]["continuing_subword_prefix"] = "##";
  def["model"]["max_input_chars_per_word"] = 100;
  def["added_tokens"] = json::array({{{"id", 2}, {"content", "[CLS]"}}, {{"id", 3}, {"content", "[SEP]"}}});
  auto tok = Tokenizer::from_json(def.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error();
  auto e = tok->encode_pair("How are you?", "Fine", true);
  ASSERT_TRUE(e.has_value()) << e.error();
  // The pair template gives "[CLS]" 2, the first text 4 5 6 7, "[SEP]" 3, the second text 8 and
  // "[SEP]" 3. Capitals match because the normalizer lower-cases.
  EXPECT_EQ(e->ids, (Ids{2, 4, 5, 6, 7, 3, 8, 3}));
  // Type ids come from the template pieces: the first "[SEP]" belongs to segment 0, and the
  // closing one to segment 1 with the second text.
  EXPECT_EQ(e->type_ids, (Ids{0, 0, 0, 0, 0, 0, 1, 1}));
  // An added token in the text is kept whole.
  EXPECT_EQ(tok->encode("you[SEP]you", false)->ids, (Ids{6, 3, 6}));
  // The definition has no "truncation" entry; the test with a declared truncation checks the
  // opposite answer.
  EXPECT_FALSE(tok->declares_truncation());
}

// Merges apply by their rank in the list. In "hello", "he" forms first, then "ll", "llo" and
// finally "hello", id 10. In " world" the space becomes "Ġ", written here as the bytes C4 A0; "Ġw"
// and "or" join into "Ġwor", id 16, and "l" and "d" stay single as 4 and 14. The entry for "é"
// itself, id 17, must not be matched, because the model sees byte-level characters and not the
// original text.
TEST(JsonTokenizer, ByteLevelBpeWithRobertaPairs) {
  const json def = {
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
      {"model",
       {{"type", "BPE"},
        {"vocab",
         {{"<s>", 0}, {"</s>", 1}, {"h", 2}, {"e", 3}, {"l", 4}, {"o", 5}, {"\xC4\xA0", 6}, {"he", 7}, {"ll", 8},
          {"llo", 9}, {"hello", 10}, {"\xC4\xA0w", 11}, {"w", 12}, {"r", 13}, {"d", 14}, {"or", 15},
          {"\xC4\xA0wor", 16}, {"\xC3\xA9", 17}}},
        {"merges", {"h e", "l l", "ll o", "he llo", "\xC4\xA0 w", "o r", "\xC4\xA0w or"}}}},
      {"post_processor",
       {{"type", "RobertaProcessing"}, {"sep", {"</s>", 1}}, {"cls", {"<s>", 0}}, {"trim_offsets", true}, {"add_prefix_space", false}}},
  };
  auto tok = Tokenizer::from_json(def.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error();
  // "world" has no merge past "Ġwor".
  EXPECT_EQ(tok->encode("hello world", true)->ids, (Ids{0, 10, 16, 4, 14, 1}));
  // "é" is two bytes, each its own byte-level character ("Ã" and "©"), and neither is in the
  // vocabulary: without an unknown token both are dropped.
  EXPECT_EQ(tok->encode("\xC3\xA9", false)->ids, (Ids{}));
  auto pair = tok->encode_pair("hello", "hello", true);
  ASSERT_TRUE(pair.has_value()) << pair.error();
  // This pair form puts two separators between the texts, unlike the single one of the BERT form.
  // The second "hello" gets the same id 10 as the first, because no prefix space is added.
  EXPECT_EQ(pair->ids, (Ids{0, 10, 1, 1, 10, 1}));
  EXPECT_EQ(tok->encode("hello", false)->ids, (Ids{10}));
}

// A precompiled charsmap with one rule: "X" becomes "x". The trie is a double array of
// little-endian units: the root points at node 1; node 1 ^ 'X' holds the label and leads to
// the value unit, which gives offset 0 of the replacement block.
std::string one_rule_charsmap() {
  // The highest index in use is 1 ^ 0x58 = 0x59, or 89, so 90 units are just enough. A rule for
  // another character may need a larger array.
  std::vector<std::uint32_t> units(90, 0);
  units[0] = 1u << 10;
  // The low byte is the label to compare with the input, bit 8 says that a value follows, and the
  // offset starts at bit 10. The offset of 1 leads from unit 89 to unit 89 ^ 1 = 88, where the
  // value is stored.
  units[1 ^ 0x58] = 0x58u | (1u << 8) | (1u << 10);
  units[(1 ^ 0x58) ^ 1] = 0;
  std::string blob;
  // Writes the lowest byte first whatever the byte order of the host, so the blob is the same on
  // each platform.
  auto put = [&](std::uint32_t u) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  };
  // The blob starts with the size of the trie in bytes, not in units: 90 * 4 = 360. A reader needs
  // it to find where the replacement block begins.
  put(static_cast<std::uint32_t>(units.size() * 4));
  for (auto u : units) put(u);
  // The explicit length of 2 keeps the NUL that ends the replacement. Without it the string
  // constructor would stop at that NUL and leave it out.
  blob += std::string("x\0", 2);
  // Raw bytes would not be valid JSON text, so the definition carries the map as base64.
  return support::base64_encode(blob);
}

TEST(JsonTokenizer, UnigramWithMetaspaceAndPrecompiledNormaliser) {
  // The Unigram vocabulary is a list whose positions are the ids: "▁" is 4, "▁hello" 5, "▁he" 6,
  // "llo" 7 and "x" 8. Each entry needs an explicit `json::array`, since plain braces around
  // string and number pairs would build an object and lose the order. Scores add up along a path,
  // so "▁hello" at -1 beats "▁he" plus "llo" at -6.
  const json def = {
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers", json::array({{{"type", "Precompiled"}, {"precompiled_charsmap", one_rule_charsmap()}},
                                     {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}}})}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers", json::array({{{"type", "WhitespaceSplit"}},
                                       {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}, {"split", true}}})}}},
      {"model",
       {{"type", "Unigram"},
        {"unk_id", 3},
        {"vocab", json::array({json::array({"<s>", 0.0}), json::array({"<pad>", 0.0}), json::array({"</s>", 0.0}),
                               json::array({"<unk>", 0.0}), json::array({"\xE2\x96\x81", -2.0}),
                               json::array({"\xE2\x96\x81hello", -1.0}), json::array({"\xE2\x96\x81he", -3.0}),
                               json::array({"llo", -3.0}), json::array({"x", -2.0})})}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", "<s>:0 $A:0 </s>:0"},
        {"pair", "<s>:0 $A:0 </s>:0 </s>:0 $B:0 </s>:0"},
        {"special_tokens",
         {{"<s>", {{"id", "<s>"}, {"ids", {0}}, {"tokens", {"<s>"}}}},
          {"</s>", {{"id", "</s>"}, {"ids", {2}}, {"tokens", {"</s>"}}}}}}}},
  };
  auto tok = Tokenizer::from_json(def.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error();
  // "X" is mapped to "x" by the charsmap; the best path takes "▁hello" whole.
  EXPECT_EQ(tok->encode("hello   X", true)->ids, (Ids{0, 5, 4, 8, 2}));
  // Two unknown characters in a row become one unknown token.
  EXPECT_EQ(tok->encode("qq", false)->ids, (Ids{4, 3}));
  // The words get their "▁" in both texts, so "x" gives 4 8 and "hello" gives 5. The two ids 2 in
  // the middle are the doubled "</s>" of the pair template.
  EXPECT_EQ(tok->encode_pair("x", "hello", true)->ids, (Ids{0, 4, 8, 2, 2, 5, 2}));
}

TEST(JsonTokenizer, DeclaredTruncationAndPadding) {
  // The pad id 9 lies outside the vocabulary, whose ids run from 0 to 3, so padding cannot be
  // confused with a token. "[S]" serves as both the opening and the separating token, hence the
  // repeated 3 in the result.
  const json def = {
      {"truncation", {{"max_length", 5}, {"strategy", "LongestFirst"}, {"stride", 0}, {"direction", "Right"}}},
      {"padding", {{"strategy", {{"Fixed", 8}}}, {"pad_id", 9}, {"pad_type_id", 0}, {"direction", "Right"}}},
      {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", {{"[UNK]", 0}, {"a", 1}, {"b", 2}, {"[S]", 3}}}}},
      {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[S]", 3}}, {"cls", {"[S]", 3}}}},
  };
  auto tok = Tokenizer::from_json(def.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error();
  EXPECT_TRUE(tok->declares_truncation());
  // 5 ids with 3 special tokens leaves 2: one from each side, then padding to 8.
  auto e = tok->encode_pair("a a a a", "b b b", true);
  ASSERT_TRUE(e.has_value()) << e.error();
  // Truncation runs before padding: the cut leaves 3 1 3 2 3, five ids, and three pads then fill
  // it up to 8. In the other order the pads would count against the maximum.
  EXPECT_EQ(e->ids, (Ids{3, 1, 3, 2, 3, 9, 9, 9}));
}

// No truncation is declared here, so the limit comes only from the last argument of `encode_pair`.
// It counts special tokens too: 7 minus 3 leaves 4 word ids.
TEST(JsonTokenizer, FallbackTruncationCutsTheLongerSequenceFirst) {
  const json def = {
      {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", {{"[UNK]", 0}, {"a", 1}, {"b", 2}, {"[S]", 3}}}}},
      {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[S]", 3}}, {"cls", {"[S]", 3}}}},
  };
  auto tok = Tokenizer::from_json(def.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error();
  // The first text has six ids and the second one, so the cut falls on the first alone: 3 + 1.
  EXPECT_EQ(tok->encode_pair("a a a a a a", "b", true, 7)->ids, (Ids{3, 1, 1, 1, 3, 2, 3}));
  // With six and five ids both texts are cut, ending at 2 + 2.
  EXPECT_EQ(tok->encode_pair("a a a a a a", "b b b b b", true, 7)->ids, (Ids{3, 1, 1, 3, 2, 2, 3}));
  // Five ids fit within 7, so nothing is cut, and the maximum does not cause padding.
  EXPECT_EQ(tok->encode_pair("a", "b", true, 7)->ids, (Ids{3, 1, 3, 2, 3}));
}

// The caller's maximum is the positions its model has: whatever the definition declares, a pair
// never comes out longer. 5 word ids and 3 special tokens make 8 before any cut.
TEST(JsonTokenizer, APairNeverComesOutLongerThanItsMaximum) {
  // The compact form writes a template as one string, in which a piece may leave out its type id,
  // as the pair template does.
  const json base = how_are_you_word_piece({{"type", "TemplateProcessing"},
                                           {"single", "[CLS]:0 $A:0 [SEP]:0"},
                                           {"pair", "[CLS] $A [SEP] $B [SEP]"},
                                           {"special_tokens", {{"[CLS]", {{"ids", {2}}}}, {"[SEP]", {{"ids", {3}}}}}}});
  // `key` and `value` are the one top-level entry a row adds to the base definition; a null key
  // adds none. `want` is the result under a maximum of 7.
  struct Case {
    const char* name;
    const char* key;
    json value;
    Ids want;
  };
  // A maximum of 7 leaves room for 4 of the 5 word ids. Cutting on the right drops "?", id 7,
  // while cutting the first text on the left drops "how", id 4. A declared length of 6 leaves room
  // for 3, so "you" goes as well. In the padding rows the cut result already fills the maximum, so
  // no pad id appears.
  const Case cases[] = {
      {"nothing declared: cut longest first", nullptr, {}, {2, 4, 5, 6, 3, 8, 3}},
      {"a declared truncation longer than the maximum",
       "truncation",
       {{"max_length", 10}, {"strategy", "LongestFirst"}, {"direction", "Right"}},
       {2, 4, 5, 6, 3, 8, 3}},
      {"a declared truncation's own strategy and side are kept",
       "truncation",
       {{"max_length", 10}, {"strategy", "OnlyFirst"}, {"direction", "Left"}},
       {2, 5, 6, 7, 3, 8, 3}},
      {"a declared truncation shorter than the maximum holds",
       "truncation",
       {{"max_length", 6}, {"strategy", "LongestFirst"}},
       {2, 4, 5, 3, 8, 3}},
      {"fixed padding past the maximum", "padding", {{"strategy", {{"Fixed", 9}}}, {"pad_id", 0}}, {2, 4, 5, 6, 3, 8, 3}},
      {"padding to a multiple past the maximum", "padding", {{"pad_to_multiple_of", 16}, {"pad_id", 0}}, {2, 4, 5, 6, 3, 8, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one row's truncation or padding from carrying over into the
    // next.
    json def = base;
    // The null check is required: the row without a declaration has no key to index with.
    if (c.key != nullptr) def[c.key] = c.value;
    auto tok = Tokenizer::from_json(def.dump());
    ASSERT_TRUE(tok.has_value()) << tok.error();
    auto e = tok->encode_pair("How are you?", "fine", true, 7);
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->ids, c.want);
    // Ids and type ids have to be cut together; only the lengths are compared here, not the
    // values.
    EXPECT_EQ(e->type_ids.size(), e->ids.size());
  }
  // Without a maximum the definition's own rules hold: padding to 9.
  json padded = base;
  // The uncut pair has 8 ids, so one pad with id 0 is added to reach 9.
  padded["padding"] = {{"strategy", {{"Fixed", 9}}}, {"pad_id", 0}};
  EXPECT_EQ(Tokenizer::from_json(padded.dump())->encode_pair("How are you?", "fine", true)->ids,
            (Ids{2, 4, 5, 6, 7, 3, 8, 3, 0}));
}

TEST(JsonTokenizer, RefusesBrokenDefinitions) {
  // Each row pairs the text of a definition with the exact error. The rows go from text that is no
  // JSON at all, through a missing model and unsupported types, to templates that name something
  // they cannot place.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "tokenizer definition is not a JSON object"},
      {"{}", "tokenizer definition has no model"},
      {R"({"model":{"type":"Mystery"}})", "unsupported model type 'Mystery'"},
      {R"({"model":{"type":"WordPiece","vocab":{"a":-1}}})", "token id is not a 32-bit id"},
      {R"({"normalizer":{"type":"Odd"},"model":{"type":"WordPiece","vocab":{}}})", "unsupported normalizer type 'Odd'"},
      // A single input has no second sequence to place, in either template form.
      {R"({"model":{"type":"WordPiece","vocab":{"a":0,"[UNK]":1}},"post_processor":{"type":"TemplateProcessing",)"
       R"("single":[{"Sequence":{"id":"B","type_id":0}}],"pair":[],"special_tokens":{}}})",
       "the single template names sequence B, which a single input does not have"},
      {R"({"model":{"type":"WordPiece","vocab":{"a":0}},"post_processor":{"type":"Sequence","processors":[)"
       R"({"type":"TemplateProcessing","single":"$A $B:1"}]}})",
       "the single template names sequence B, which a single input does not have"},
      // A template piece the post-processor does not bind is refused when read, in either
      // template, however ordinary the other one is.
      {R"({"model":{"type":"WordPiece","vocab":{"a":0,"[UNK]":1,"[CLS]":2,"[SEP]":3}},)"
       R"("post_processor":{"type":"TemplateProcessing","single":"##ne]:0 $A:0 [SEP]:0",)"
       R"("pair":"[CLS] $A [SEP] $B [SEP]","special_tokens":{"[CLS]":{"ids":[2]},"[SEP]":{"ids":[3]}}}})",
       "the single template names '##ne]', which is not among the special tokens"},
      {R"({"model":{"type":"WordPiece","vocab":{"a":0,"[UNK]":1,"[CLS]":2,"[SEP]":3}},)"
       R"("post_processor":{"type":"TemplateProcessing","single":"[CLS]:0 $A:0 [SEP]:0",)"
       R"("pair":[{"SpecialToken":{"id":"[CLS]"}},{"Sequence":{"id":"A"}},{"SpecialToken":{"id":"[MID]"}},)"
       R"({"Sequence":{"id":"B"}}],"special_tokens":{"[CLS]":{"ids":[2]},"[SEP]":{"ids":[3]}}}})",
       "the pair template names '[MID]', which is not among the special tokens"},
  };
  for (const auto& [text, error] : cases) {
    auto tok = Tokenizer::from_json(text);
    // `error()` may only be called on a failed result, so this has to stop the test before the
    // comparison below.
    ASSERT_FALSE(tok.has_value()) << text;
    EXPECT_EQ(tok.error(), error);
  }
}

// Each template lays out each of its texts exactly once; one that names a text twice or leaves
// one out is refused when the definition is read, in the list form, the compact form and
// through `set_template`, rather than erring at every maximum on each encode.
TEST(JsonTokenizer, RefusesTemplatesThatDoNotLayOutEachTextOnce) {
  const json seq_a = {{"Sequence", {{"id", "A"}, {"type_id", 0}}}};
  const json seq_b = {{"Sequence", {{"id", "B"}, {"type_id", 1}}}};
  const json cls = {{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}};
  const json specials = {{"[CLS]", {{"ids", {2}}}}, {"[SEP]", {{"ids", {3}}}}};
  // Both templates are taken as JSON values, so a caller can pass either a list of pieces or a
  // compact string.
  auto definition = [&](json single, json pair) {
    return how_are_you_word_piece(
        {{"type", "TemplateProcessing"}, {"single", std::move(single)}, {"pair", std::move(pair)}, {"special_tokens", specials}});
  };
  // Used wherever the pair template is the one under test, so that the error cannot come from the
  // single template.
  const json good_single = json::array({cls, seq_a});
  // A list with A twice and no B is reported as missing B, not as repeating A. In the compact form
  // "$b" counts as sequence B and "$1" as sequence A, so "$A [SEP] $1" names A twice.
  const std::pair<json, std::string> cases[] = {
      {definition(good_single, json::array({cls, seq_a, seq_a})), "the pair template does not name sequence B"},
      {definition(good_single, "[CLS] $A [SEP] $A:1 [SEP]"), "the pair template does not name sequence B"},
      {definition(good_single, json::array({cls, seq_b, seq_b})), "the pair template does not name sequence A"},
      {definition(good_single, json::array({cls, seq_a, seq_b, seq_a})),
       "the pair template names sequence A 2 times, where each text is laid out once"},
      {definition(good_single, "$A [SEP] $B:1 [SEP] $b:1"),
       "the pair template names sequence B 2 times, where each text is laid out once"},
      {definition(json::array({cls}), json::array({cls, seq_a, seq_b})), "the single template does not name sequence A"},
      {definition("[CLS] $A [SEP] $1", json::array({cls, seq_a, seq_b})),
       "the single template names sequence A 2 times, where each text is laid out once"},
      {definition(json::array({seq_a, seq_b}), json::array({seq_a, seq_b})),
       "the single template names sequence B, which a single input does not have"},
  };
  for (const auto& [def, error] : cases) {
    auto tok = Tokenizer::from_json(def.dump());
    ASSERT_FALSE(tok.has_value()) << def["post_processor"].dump();
    EXPECT_EQ(tok.error(), error) << def["post_processor"].dump();
  }

  // The pair laid out in either order, and an empty pair list meaning no pair template, load.
  auto swapped = Tokenizer::from_json(definition(good_single, "[CLS] $B:1 [SEP] $A [SEP]").dump());
  ASSERT_TRUE(swapped.has_value()) << swapped.error();
  // The template decides the order, not the arguments: "fine", the second text, comes out first as
  // 8, and "how" follows as 4.
  EXPECT_EQ(swapped->encode_pair("how", "fine", true)->ids, (Ids{2, 8, 3, 4, 3}));
  auto no_pair = Tokenizer::from_json(definition(good_single, json::array()).dump());
  ASSERT_TRUE(no_pair.has_value()) << no_pair.error();
  // Loading without a pair template is allowed; the error comes only when a pair is encoded.
  EXPECT_EQ(no_pair->encode_pair("how", "fine", true).error(), "the tokenizer has no template for pairs");

  // The compact templates installed by hand are held to the same rule, and a refused one leaves
  // the template that was there.
  const std::pair<std::string, std::uint32_t> named[] = {{"[CLS]", 2}, {"[SEP]", 3}};
  // Works on a copy whose pair template places the second text first, an unusual order that makes
  // a replaced template easy to notice.
  Tokenizer tok = *swapped;
  auto twice = tok.set_template("[CLS] $A [SEP]", "[CLS] $A [SEP] $A [SEP]", named);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "the pair template does not name sequence B");
  auto dropped = tok.set_template("[CLS] [SEP]", "", named);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), "the single template does not name sequence A");
  // Same ids as before the two refused calls. Had either one been installed even in part, the
  // usual order or an error would show up here.
  EXPECT_EQ(tok.encode_pair("how", "fine", true)->ids, (Ids{2, 8, 3, 4, 3}));
}

// Well-formed JSON whose fields have the wrong type: each is an error of the definition, never an
// exception out of the reader, and a padding length no model takes is refused before any encode.
TEST(JsonTokenizer, MistypedFieldsAreErrorsNotExceptions) {
  const json base = {
      {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", {{"[UNK]", 0}, {"a", 1}, {"[S]", 2}}}}},
  };
  // Changes one top-level entry of a copy of the base definition, so the other entries stay well
  // formed.
  auto with = [&](const char* key, json value) {
    json d = base;
    d[key] = std::move(value);
    return d.dump();
  };
  // Has no "special_tokens" entry of its own; the rows that test that field add it through
  // `post_with`.
  const json template_post = {{"type", "TemplateProcessing"}, {"single", "[S]:0 $A:0"}};
  auto post_with = [&](const char* key, json value) {
    json p = template_post;
    p[key] = std::move(value);
    return with("post_processor", p);
  };
  // Numbers in quotes are strings in JSON and are not converted. The value 513 is the first length
  // refused, and 1u << 30 is the 1073741824 in the message for the multiple.
  const std::pair<std::string, std::string> cases[] = {
      {with("padding", {{"pad_id", "0"}}), "pad_id is not a 32-bit unsigned number"},
      {with("padding", {{"pad_type_id", -1}}), "pad_type_id is not a 32-bit unsigned number"},
      {with("padding", 5), "padding is not an object"},
      {with("padding", {{"strategy", {{"Fixed", "8"}}}}), "padding length is not an unsigned number"},
      {with("padding", {{"strategy", {{"Fixed", 1000000000000}}}}),
       "padding length 1000000000000 is above the model maximum of 512 ids"},
      {with("padding", {{"strategy", {{"Fixed", 513}}}}), "padding length 513 is above the model maximum of 512 ids"},
      {with("padding", {{"pad_to_multiple_of", 1u << 30}}),
       "padding multiple 1073741824 is above the model maximum of 512 ids"},
      {with("padding", {{"strategy", 7}}), "padding strategy is neither BatchLongest nor Fixed"},
      {with("truncation", "long"), "truncation is not an object"},
      {post_with("special_tokens", {{"[S]", 1}}), "special token '[S]' is not an object"},
      {post_with("special_tokens", {{"[S]", {{"ids", 2}}}}), "special token '[S]' has no id list"},
      {post_with("special_tokens", json::array({1})), "special_tokens is not an object"},
      {post_with("single", json::array({{{"SpecialToken", {{"id", "[S]"}, {"type_id", "0"}}}}})),
       "type_id is not a 32-bit unsigned number"},
      {post_with("single", json::array({{{"Sequence", "A"}}})), "malformed template piece"},
      {with("post_processor", {{"type", "Sequence"}, {"processors", 3}}), "Sequence post_processor without a list"},
      {with("post_processor", "TemplateProcessing"), "post_processor is not an object"},
      {with("added_tokens", {{"content", "a"}}), "added_tokens is not a list"},
  };
  for (const auto& [text, error] : cases) {
    // Declared outside the macro so that the result can be examined afterwards. It starts as an
    // error whose text matches none of the expected ones, so a call that assigned nothing could
    // not pass.
    std::expected<Tokenizer, std::string> tok = std::unexpected(std::string("not run"));
    ASSERT_NO_THROW(tok = Tokenizer::from_json(text)) << text;
    ASSERT_FALSE(tok.has_value()) << text;
    EXPECT_EQ(tok.error(), error) << text;
  }
  // At the limit the definition loads and pads to that length.
  auto at_limit = Tokenizer::from_json(with("padding", {{"strategy", {{"Fixed", 512}}}}));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  // One id for "a" and 511 pads; the limit itself is still accepted.
  EXPECT_EQ(at_limit->encode("a", false)->ids.size(), 512u);
}

TEST(JsonTokenizer, CopiesDoNotShareTemplates) {
  const json def = {
      {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", {{"[UNK]", 0}, {"a", 1}, {"[S]", 2}}}}},
      {"post_processor", {{"type", "TemplateProcessing"}, {"single", "[S]:0 $A:0"}, {"special_tokens", {{"[S]", {{"ids", {2}}}}}}}},
  };
  auto original = Tokenizer::from_json(def.dump());
  ASSERT_TRUE(original.has_value()) << original.error();
  // Copied before any change, so both start with "[S]" in front of the text.
  Tokenizer copy = *original;
  const std::pair<std::string, std::uint32_t> specials[] = {{"[S]", 2}};
  // An empty pair string is accepted and means that only the single template is given.
  ASSERT_TRUE(copy.set_template("$A:0 [S]:0 [S]:0", "", specials).has_value());
  auto naming_b = copy.set_template("$A:0 $B:1", "", specials);
  ASSERT_FALSE(naming_b.has_value());
  EXPECT_EQ(naming_b.error(), "the single template names sequence B, which a single input does not have");
  // The refused template naming B has left the last accepted one in place: "a" is 1, followed by
  // "[S]" twice.
  EXPECT_EQ(copy.encode("a", true)->ids, (Ids{1, 2, 2}));
  // The original still gives "[S]" and then "a", so replacing the template of the copy did not
  // reach it.
  EXPECT_EQ(original->encode("a", true)->ids, (Ids{2, 1}));
  // A copy taken before keeps the template of its time, too.
  Tokenizer earlier = copy;
  // Here the source of the copy is changed, not the copy, which checks independence in the other
  // direction: `earlier` must keep 1 2 2 while `copy` moves on to 2 1 2.
  ASSERT_TRUE(copy.set_template("[S]:0 $A:0 [S]:0", "", specials).has_value());
  EXPECT_EQ(earlier.encode("a", true)->ids, (Ids{1, 2, 2}));
  EXPECT_EQ(copy.encode("a", true)->ids, (Ids{2, 1, 2}));
}

}  // namespace
