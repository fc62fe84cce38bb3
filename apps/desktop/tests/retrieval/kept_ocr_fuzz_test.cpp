// Mutated inputs against the readers of the reading window's and the cloud reader's arguments
// and the two request-header parsers: none may crash or throw, every refusal is a reason text,
// an accepted record keeps its fields inside their widths, and an accepted header is 0 to 3.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "retrieval/kept_ocr.hpp"
#include "support/json_mutation.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support_testing/fuzz_rng.hpp"
#include "wire/wire_ocr.hpp"

namespace {

namespace json = velmorrith::json;
namespace wire = velmorrith::desktop::wire;
namespace retrieval = velmorrith::desktop::retrieval;

using Rng = velmorrith::testing::FuzzRng;

const std::vector<std::string> kSeeds = {
    R"({"file":{"sourceId":"s","relativePath":"a.pdf","contentHash":"00"},"pages":["a","b"],"engine":"e1",)"
    R"("hardPages":[{"page":2,"reason":"table"}],"lowConfidencePages":1,"skippedPages":0})",
    R"([["s","a.pdf","00"],["x"],"e",[[1,"unclear"]],4294967295,0])",
    R"({"file":["s","p.png","ff"],"pages":[{"page":5,"text":"t"},[2,"u"]],"modelId":"m/1"})",
    R"({"figure":true,"index":18446744073709551615})",
    R"([true,2])",
};

// Replaces, inserts or drops one byte, or swaps in a token that changes a value's type or width.
std::string mutate(Rng& rng, std::string s) {
  static const std::vector<std::string> kTokens = {"-1", "4294967296", "1e3", "null", "true", "\"\"", "[]", "{}",
                                                   "1.5", "18446744073709551616", "\"\\u0000\"", ",", "]", "}"};
  return velmorrith::desktop::testing_fuzz::mutate_json(rng, std::move(s), kTokens);
}

TEST(KeptOcrFuzz, ArgumentReadersRefuseOrStayInRange) {
  Rng rng(35);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = mutate(rng, kSeeds[rng.below(kSeeds.size())]);
    auto value = json::parse(text);
    if (!value) continue;
    auto finish = wire::read_ocr_finish_arg(*value);
    if (finish) {
      ++accepted;
      for (const auto& h : finish->hard_pages) EXPECT_LE(h.page, UINT32_MAX);
    } else {
      EXPECT_FALSE(finish.error().empty());
    }
    auto cloud = wire::read_cloud_finish_arg(*value);
    if (!cloud) {
      EXPECT_FALSE(cloud.error().empty());
    }
    auto image = wire::read_image_ref(*value);
    if (!image) {
      EXPECT_FALSE(image.error().empty());
    }
    auto file = wire::read_ocr_file_arg(*value);
    if (!file) {
      EXPECT_FALSE(file.error().empty());
    }
  }
  EXPECT_GT(accepted, 0);  // the mutations keep some records whole
}

TEST(KeptOcrFuzz, HeaderParsersAcceptOnlyTheirValues) {
  Rng rng(36);
  for (int i = 0; i < 50000; ++i) {
    std::string h(rng.below(6), '\0');
    for (char& c : h) c = "+-0123 4\x7f\xc3x1"[rng.below(12)];
    auto turns = retrieval::parse_quarter_turns(h);
    if (turns) {
      EXPECT_LE(*turns, 3) << h;
    }
    EXPECT_EQ(retrieval::parse_strip_lines(h), h == "1") << h;
  }
}

}  // namespace
