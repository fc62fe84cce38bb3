/*
 * Exercises the error helpers and the two macros that leave a function early with an error. Small
 * functions at the top fail on request, and the tests read the text that comes out at the far end.
 * On the way an error may pass unchanged, be turned into plain text, or gain a context in front of
 * its cause. Error types of several shapes go through the same templates, to show that the helpers
 * do not depend on one type.
 */
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"

#include <gtest/gtest.h>

namespace {

using velmorrith::support::as_text;
using velmorrith::support::Error;
using velmorrith::support::error_text;
using velmorrith::support::fail;
using velmorrith::support::make_error;
using velmorrith::support::Result;
using velmorrith::support::with_context;

// Reads decimal digits from the left: "80" gives 8, then 8 * 10 + 0 = 80. Empty text is refused
// first, since the loop would otherwise return 0 for it.
Result<int> parse_port(std::string_view text) {
  if (text.empty()) return fail("empty port");
  int v = 0;
  for (char c : text) {
    // The message quotes the whole text, not the one bad character, so "80a" is reported in full.
    if (c < '0' || c > '9') return fail("'{}' is not a number", text);
    v = v * 10 + (c - '0');
  }
  return v;
}

Result<int> read_setting(std::string_view text) {
  // On success port is bound and the function goes on. On failure the third argument reworks the
  // error before it is returned, so the + 1 is never reached.
  VEL_ASSIGN_OR_RETURN(const int port, parse_port(text), with_context("while reading setting {}", "port"));
  return port + 1;
}

Result<int> pass_through(std::string_view text) {
  // With no third argument the error goes up as it is.
  VEL_ASSIGN_OR_RETURN(const int port, parse_port(text));
  return port;
}

TEST(Error, FailAndWithContextBuildContextCauseMessages) {
  EXPECT_EQ(read_setting("8080").value(), 8081);
  EXPECT_EQ(read_setting("80a").error().message, "while reading setting port: '80a' is not a number");
  EXPECT_EQ(pass_through("").error(), Error{"empty port"});
  EXPECT_EQ(make_error("{} of {}", 3, 4).message, "3 of 4");
  EXPECT_EQ(Error{"cause"}.with_context("ctx").message, "ctx: cause");
}

// Error types of other modules, each giving its text its own way.
struct Coded {
  // The three types below offer their text as a to_string() method, a text() method and a text
  // data member. error_text and as_text must cope with each.
  int code;
  std::string to_string() const { return "code " + std::to_string(code); }
};
struct Described {
  std::string_view text() const { return "described"; }
};
struct Field {
  std::string text;
};

// Fails for whatever error it is given, so the callers below take only their early return.
template <class E>
std::expected<int, E> failing(E error) {
  return std::unexpected(std::move(error));
}

template <class E>
std::expected<int, std::string> as_reply(E error) {
  // The error type changes here from E to std::string, and as_text makes the conversion.
  VEL_ASSIGN_OR_RETURN(const int n, failing(std::move(error)), as_text);
  return n;
}

template <class E>
std::expected<int, std::string> with_step(E error, int step) {
  // There is no value to bind, only a failure to pass up with the step number in front.
  VEL_TRY(failing(std::move(error)), with_context("while taking step {}", step));
  return 0;
}

TEST(Error, AsTextPassesEveryKindOfErrorUpAsItsText) {
  EXPECT_EQ(as_reply(std::string("plain text")).error(), "plain text");
  EXPECT_EQ(as_reply(Error{"an error"}).error(), "an error");
  EXPECT_EQ(as_reply(Coded{7}).error(), "code 7");
  EXPECT_EQ(as_reply(Described{}).error(), "described");
  EXPECT_EQ(as_reply(Field{"a field"}).error(), "a field");
  EXPECT_EQ(error_text(Coded{3}), "code 3");
}

TEST(Error, WithContextPutsTheContextInFrontOfAnyError) {
  EXPECT_EQ(with_step(std::string("no disk"), 2).error(), "while taking step 2: no disk");
  EXPECT_EQ(with_step(Coded{9}, 1).error(), "while taking step 1: code 9");
  EXPECT_EQ(with_step(Field{"gone"}, 3).error(), "while taking step 3: gone");
  // An Error stays an Error, so a Result passes it up as one.
  EXPECT_EQ(read_setting("").error(), Error{"while reading setting port: empty port"});
}

}  // namespace
