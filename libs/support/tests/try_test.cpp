/*
 * Checks that the two macros hand a failed result to the caller at once and let a good one
 * through. Small helpers return a success or a fixed error, and some also leave a mark, a call
 * count or a name in a trace. The functions built from them run the macros in sequence. The tests
 * compare the final value or error with those marks, which shows how far a function got before it
 * returned.
 */
#include "velmorrith/support/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace {

// The count goes up before the check, so a failed call is counted too.
std::expected<int, std::string> number(bool ok, int* calls) {
  ++*calls;
  if (!ok) return std::unexpected(std::string("no number"));
  return 7;
}

std::expected<std::unique_ptr<int>, std::string> boxed(bool ok) {
  if (!ok) return std::unexpected(std::string("no box"));
  return std::make_unique<int>(5);
}

std::expected<void, std::string> step(bool ok, std::vector<std::string>& trace, const char* name) {
  trace.emplace_back(name);
  if (!ok) return std::unexpected(std::string(name) + " failed");
  return {};
}

// A caller whose own error type is built from the callee's: VEL_TRY converts as a plain return does.
struct Wrapped {
  std::string text;
  Wrapped(std::string t) : text("wrapped: " + std::move(t)) {}  // NOLINT(google-explicit-constructor)
};

std::expected<int, Wrapped> steps(bool first, bool second, std::vector<std::string>& trace) {
  VEL_TRY(step(first, trace, "first"));
  VEL_TRY(step(second, trace, "second"));
  return 1;
}

std::expected<int, std::string> sum(bool ok_a, bool ok_b, int* calls) {
  VEL_ASSIGN_OR_RETURN(const int a, number(ok_a, calls));
  VEL_ASSIGN_OR_RETURN(int b, number(ok_b, calls));
  return a + b;
}

std::expected<int, std::string> unbox(bool ok) {
  VEL_ASSIGN_OR_RETURN(auto box, boxed(ok));  // a move-only value is moved out
  return *box;
}

// A function that answers something other than an expected: the mapping builds its answer.
std::string reply_text(std::string error) { return "error: " + error; }

std::string described(bool ok, int* calls) {
  VEL_ASSIGN_OR_RETURN(const int n, number(ok, calls), reply_text);
  // The value, 7, is dropped here; only a failure would change the answer.
  VEL_TRY(number(ok, calls), reply_text);
  return "got " + std::to_string(n);
}

TEST(Try, PassesTheFirstErrorUpAndStopsThere) {
  std::vector<std::string> trace;
  EXPECT_EQ(steps(true, true, trace).value(), 1);
  EXPECT_EQ(trace, (std::vector<std::string>{"first", "second"}));

  trace.clear();
  auto failed = steps(false, true, trace);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "wrapped: first failed");
  EXPECT_EQ(trace, std::vector<std::string>{"first"});  // nothing after the failed step ran

  trace.clear();
  EXPECT_EQ(steps(true, false, trace).error().text, "wrapped: second failed");
}

TEST(Try, AssignsTheValueAndEvaluatesEachExpressionOnce) {
  int calls = 0;
  // 7 + 7, with one call for each operand; a macro that evaluated its expression twice would raise
  // the count to 4.
  EXPECT_EQ(sum(true, true, &calls).value(), 14);
  EXPECT_EQ(calls, 2);

  calls = 0;
  EXPECT_EQ(sum(false, true, &calls).error(), "no number");
  EXPECT_EQ(calls, 1);

  // The first operand succeeds and the second fails, so both calls are counted although no sum is
  // made.
  calls = 0;
  EXPECT_EQ(sum(true, false, &calls).error(), "no number");
  EXPECT_EQ(calls, 2);

  EXPECT_EQ(unbox(true).value(), 5);
  EXPECT_EQ(unbox(false).error(), "no box");
}

TEST(Try, AMappingBuildsTheEarlyAnswer) {
  int calls = 0;
  EXPECT_EQ(described(true, &calls), "got 7");
  EXPECT_EQ(calls, 2);
  calls = 0;
  EXPECT_EQ(described(false, &calls), "error: no number");
  // The first macro already returned, so the second call to number was not made.
  EXPECT_EQ(calls, 1);
}

}  // namespace
