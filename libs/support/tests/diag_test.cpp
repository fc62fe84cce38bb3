/*
 * Checks when diagnostics are switched on and what a diagnostic line looks like once written. The
 * cases run from the reading of a raw switch value, through the environment variable and the
 * override that beats it, to the text that reaches stderr. Override and environment are shared by
 * the whole process, so the tests that set them clear them again before they end.
 */
#include "velmorrith/support/diag.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using velmorrith::support::diag;
using velmorrith::support::diag_line;
using velmorrith::support::diagnostics_enabled;
using velmorrith::support::diagnostics_enabled_now;
using velmorrith::support::diagnostics_value_enabled;
using velmorrith::support::set_diagnostics_override;

TEST(Diagnostics, SwitchValues) {
  EXPECT_FALSE(diagnostics_value_enabled(nullptr));
  EXPECT_FALSE(diagnostics_value_enabled(""));
  EXPECT_FALSE(diagnostics_value_enabled("0"));
  EXPECT_TRUE(diagnostics_value_enabled("1"));
  // The value is not parsed as a number or a word: "00", "false" and " 0" differ from the exact
  // text "0", so they count as on.
  EXPECT_TRUE(diagnostics_value_enabled("00"));
  EXPECT_TRUE(diagnostics_value_enabled("false"));
  EXPECT_TRUE(diagnostics_value_enabled(" 0"));
}

TEST(Diagnostics, NowReadsTheEnvironmentEachCallAndOverrideWins) {
  ::setenv("VELMORRITH_DIAGNOSTICS", "1", 1);
  EXPECT_TRUE(diagnostics_enabled_now());
  ::setenv("VELMORRITH_DIAGNOSTICS", "0", 1);
  EXPECT_FALSE(diagnostics_enabled_now());
  // The variable still holds "0" here, so a true answer can come only from the override.
  set_diagnostics_override(true);
  EXPECT_TRUE(diagnostics_enabled_now());
  EXPECT_TRUE(diagnostics_enabled());
  set_diagnostics_override(false);
  EXPECT_FALSE(diagnostics_enabled());
  set_diagnostics_override(std::nullopt);
  ::unsetenv("VELMORRITH_DIAGNOSTICS");
  EXPECT_FALSE(diagnostics_enabled_now());
}

TEST(Diagnostics, LineIsTagFirstAndStaysOneValidLine) {
  EXPECT_EQ(diag_line("TB-01", "embedding failed"), "[TB-01] embedding failed\n");
  // A "\r\n" pair becomes one space, and so does a lone "\n" or "\r". The message's own last
  // newline turns into a space too, leaving the appended one as the line's only newline.
  EXPECT_EQ(diag_line("SM-01", "a\nb\r\nc\rd\n"), "[SM-01] a b c d \n");
  // C3 A9 is a whole character and is kept. FF cannot occur in UTF-8 and the last C3 lacks its
  // second byte, so each becomes U+FFFD, written EF BF BD.
  EXPECT_EQ(diag_line("TR-01", "caf\xC3\xA9 \xFF \xC3"), "[TR-01] caf\xC3\xA9 \xEF\xBF\xBD \xEF\xBF\xBD\n");
  // The three bytes are replaced one by one, giving three replacement characters rather than one.
  EXPECT_EQ(diag_line("X-01", "\xED\xA0\x80"), "[X-01] \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n");  // a surrogate
}

TEST(Diagnostics, DiagWritesToStderrOnlyWhenOn) {
  set_diagnostics_override(true);
  testing::internal::CaptureStderr();
  diag("MD-01", "model {} failed: {}", "embedder", "bad\nfile");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[MD-01] model embedder failed: bad file\n");

  set_diagnostics_override(false);
  testing::internal::CaptureStderr();
  diag("MD-01", "quiet {}", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  set_diagnostics_override(std::nullopt);
}

}  // namespace
