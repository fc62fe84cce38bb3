// The portal save dialog against a stand-in of the desktop portal on a private bus: the chosen
// file, a cancel, a failure, a location that is not a file, and no portal at all.
#include <gtest/gtest.h>

#include "velmorrith/platform/dialog.hpp"
#include "velmorrith/platform/portal_stand_in.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"

namespace {

using namespace velmorrith::platform::dialog;
using velmorrith::platform::credentials::testing::SecretSession;
using velmorrith::platform::dialog::testing::PortalStandIn;

TEST(PortalDialog, AnswersAsThePortalDoes) {
  auto bus = SecretSession::start(false);
  ASSERT_TRUE(bus) << bus.error().message;
  auto portal = PortalStandIn::start((*bus)->address(), {0, "file:///tmp/some%20where/report.docx"});
  ASSERT_TRUE(portal) << portal.error().message;
  auto dialogs = portal_dialogs();
  auto chosen = dialogs->save_file("report.docx");
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_TRUE(*chosen);
  EXPECT_EQ(**chosen, "/tmp/some where/report.docx");
  (*portal)->answer({1, ""});
  auto cancelled = dialogs->save_file("second.txt");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_FALSE(*cancelled);
  (*portal)->answer({0, "https://example.com/x.txt"});
  EXPECT_EQ(dialogs->save_file("x.txt").error(), "the chosen location is not a file path");
  (*portal)->answer({2, ""});
  EXPECT_EQ(dialogs->save_file("x.txt").error(), "the save dialog failed");
  EXPECT_EQ((*portal)->suggested_names(), (std::vector<std::string>{"report.docx", "second.txt", "x.txt", "x.txt"}));
}

TEST(PortalDialog, NoPortalOnTheBusIsNoDialog) {
  auto bus = SecretSession::start(false);
  ASSERT_TRUE(bus) << bus.error().message;
  EXPECT_EQ(portal_dialogs()->save_file("x.txt").error(), "no file dialog is available in this session");
  EXPECT_EQ(headless_dialogs()->save_file("x.txt").error(), "no file dialog is available in this session");
}

}  // namespace
