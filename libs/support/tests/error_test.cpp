#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"

#include <gtest/gtest.h>

namespace {

using velmorrith::support::Error;
using velmorrith::support::fail;
using velmorrith::support::make_error;
using velmorrith::support::propagate;
using velmorrith::support::Result;

Result<int> parse_port(std::string_view text) {
  if (text.empty()) return fail("empty port");
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("'{}' is not a number", text);
    v = v * 10 + (c - '0');
  }
  return v;
}

Result<int> read_setting(std::string_view text) {
  auto port = parse_port(text);
  if (!port) return propagate(port, "while reading setting {}", "port");
  return *port + 1;
}

Result<int> pass_through(std::string_view text) {
  VEL_ASSIGN_OR_RETURN(const int port, parse_port(text));
  return port;
}

TEST(Error, FailAndPropagateBuildContextCauseMessages) {
  EXPECT_EQ(read_setting("8080").value(), 8081);
  EXPECT_EQ(read_setting("80a").error().message, "while reading setting port: '80a' is not a number");
  EXPECT_EQ(pass_through("").error(), Error{"empty port"});
  EXPECT_EQ(make_error("{} of {}", 3, 4).message, "3 of 4");
  EXPECT_EQ(Error{"cause"}.with_context("ctx").message, "ctx: cause");
}

}  // namespace
