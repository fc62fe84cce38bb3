#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

#include "velmorrith/core-algo/policy/question_class.hpp"

namespace velmorrith::question_class {
namespace {

TEST(QuestionClass, AsksOwnCodebase) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Is this synced to our repo?", true},
      {"Is this synced to the repo?", false},
      {"why does our build fail", true},
      {"Where is MY config?", true},
      {"Tell me about this project", true},
      {"Tell me about THIS API.", true},
      {"Tell me about this  project", false},
      {"Tell me about this apis", false},
      {"What is the company's policy", true},
      {"what is the companys policy", true},
      {"what is the company policy", false},
      {"what is the company\u2019s policy", false},
      {"an hour ago", false},
      {"is it yours", false},
      {"myself", false},
      {"our_team", false},
      // Word boundaries are judged on ASCII word characters only.
      {"éour", true},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(asks_own_codebase(text), expected) << text;
}

TEST(QuestionClass, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<int> results(8, -1);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&results, i] { results[i] = asks_own_codebase("where is our config") ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 1);
}

}  // namespace
}  // namespace velmorrith::question_class
