// Mutated inputs against the reader of the cloud request of a live start: none may crash or
// throw, every refusal is a reason text of the reader's forms, and an accepted record reads the
// same again from its object form and from its array form.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_mutation.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support_testing/fuzz_rng.hpp"
#include "wire/wire_capture.hpp"

namespace {

namespace json = velmorrith::json;
namespace wire = velmorrith::desktop::wire;

using Rng = velmorrith::testing::FuzzRng;

// Starting texts for the mutations. The second is the array form, whose order is sources, vendors,
// keyterms, languages; the third has its keys out of order, an empty list and an unknown member;
// the fourth leaves out keyterms and languages.
const std::vector<std::string> kSeeds = {
    R"({"sources":["mic"],"vendors":["gemini","openai"],"keyterms":["Kubernetes"],"languages":["en","de"]})",
    R"([["loopback"],["openai"],[],[]])",
    R"({"vendors":[],"sources":["mic","loopback"],"x":{"y":[1,2]}})",
    R"({"sources":["mic"],"vendors":["gemini"]})",
};

std::string mutate(Rng& rng, std::string s) {
  static const std::vector<std::string> kTokens = {"-1", "null", "true", "\"\"", "[]", "{}", "1.5", "\"\\u0000\"",
                                                   ",", "]", "}", "\"sources\":[]", "[\"mic\"]", "\"keyterms\":"};
  return velmorrith::desktop::testing_fuzz::mutate_json(rng, std::move(s), kTokens);
}

// Goes through the JSON writer so that quotes and control characters in an accepted text are
// escaped; joined by hand, such a text would break the parse of the rebuilt record.
std::string texts(const std::vector<std::string>& items) {
  json::Writer w;
  w.begin_array();
  for (const auto& t : items) w.value(t);
  w.end_array();
  return w.take();
}

// Checks only how the reason starts, since the rest depends on the mutated input.
bool known_form(const std::string& reason) {
  for (const char* start : {"invalid type: ", "invalid value: ", "invalid length ", "missing field `", "duplicate field `"}) {
    if (reason.starts_with(start)) return true;
  }
  return false;
}

TEST(CaptureArgsFuzz, CloudRequestReaderRefusesOrRoundTrips) {
  Rng rng(103);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = mutate(rng, kSeeds[rng.below(kSeeds.size())]);
    auto value = json::parse(text);
    // Mutations often break the JSON itself; those texts never reach the reader under test.
    if (!value) continue;
    auto r = wire::read_cloud_start_args(*value);
    if (!r) {
      EXPECT_TRUE(known_form(r.error())) << text << " -> " << r.error();
      continue;
    }
    ++accepted;
    // All four fields are written even if the input left some out, so the comparison also requires
    // that an absent list and a written empty one read alike.
    const std::string object = R"({"sources":)" + texts(r->sources) + R"(,"vendors":)" + texts(r->vendors) +
                               R"(,"keyterms":)" + texts(r->keyterms) + R"(,"languages":)" + texts(r->languages) + "}";
    const std::string array = "[" + texts(r->sources) + "," + texts(r->vendors) + "," + texts(r->keyterms) + "," +
                              texts(r->languages) + "]";
    for (const auto& again : {object, array}) {
      auto back = wire::read_cloud_start_args(*json::parse(again));
      ASSERT_TRUE(back) << again << ": " << back.error();
      EXPECT_EQ(*back, *r) << text;
    }
  }
  // Without this the test would pass even if the reader refused everything.
  EXPECT_GT(accepted, 0);
}

}  // namespace
