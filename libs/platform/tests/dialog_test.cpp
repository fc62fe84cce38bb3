// The portal dialogs against a stand-in of the desktop portal on a private bus (the chosen file
// or folder, a cancel, a failure, a location that is not a file, no portal at all), and the
// chooser's answer turned into a local path.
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

// The folder chooser asks OpenFile for one directory and nothing else, and hands back the URI
// as the portal gave it; a cancel is none, a failure and an empty answer are errors.
TEST(PortalDialog, FolderChooserAsksForOneDirectory) {
  auto bus = SecretSession::start(false);
  ASSERT_TRUE(bus) << bus.error().message;
  auto portal = PortalStandIn::start((*bus)->address(), {0, "file:///home/u/My%20Notes"});
  ASSERT_TRUE(portal) << portal.error().message;
  auto dialogs = portal_dialogs();
  auto chosen = dialogs->choose_folder();
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, std::optional<std::string>("file:///home/u/My%20Notes"));
  EXPECT_EQ(local_path(**chosen)->native(), "/home/u/My Notes");
  (*portal)->answer({1, ""});
  auto cancelled = dialogs->choose_folder();
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_FALSE(*cancelled);
  (*portal)->answer({2, ""});
  EXPECT_EQ(dialogs->choose_folder().error(), "the folder picker failed");
  (*portal)->answer({0, ""});
  EXPECT_EQ(dialogs->choose_folder().error(), "the folder picker gave no folder");
  const auto asked = (*portal)->folder_requests();
  ASSERT_EQ(asked.size(), 4u);
  for (const auto& r : asked) {
    EXPECT_TRUE(r.directory);
    EXPECT_FALSE(r.multiple);
    EXPECT_EQ(r.title, "");
    EXPECT_EQ(r.other_options, 0u);
  }
  EXPECT_TRUE((*portal)->suggested_names().empty());  // no save dialog was asked for
}

TEST(PortalDialog, NoPortalOnTheBusIsNoDialog) {
  auto bus = SecretSession::start(false);
  ASSERT_TRUE(bus) << bus.error().message;
  EXPECT_EQ(portal_dialogs()->save_file("x.txt").error(), "no file dialog is available in this session");
  EXPECT_EQ(portal_dialogs()->choose_folder().error(), "no folder picker is available");
  EXPECT_EQ(headless_dialogs()->save_file("x.txt").error(), "no file dialog is available in this session");
  EXPECT_EQ(headless_dialogs()->choose_folder().error(), "no folder picker is available");
}

TEST(ChosenLocation, LocalPathsAndFileUrisOnly) {
  struct Case {
    std::string chosen;
    std::optional<std::string> path;  // nullopt: refused
  };
  const Case cases[] = {
      {"/home/u/Notes", "/home/u/Notes"},
      {"file:///home/u/My%20Notes", "/home/u/My Notes"},
      {"FILE://localhost/srv/a%2Fb", "/srv/a/b"},
      {"file:///caf%C3%A9", "/caf\xC3\xA9"},
      {"file:///a%", std::nullopt},
      {"file:///a%2", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file://server/share", std::nullopt},
      {"file:///a?x=1", std::nullopt},
      {"https://example.invalid/x", std::nullopt},
      {"relative/dir", std::nullopt},
      {"", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = local_path(c.chosen);
    if (c.path) {
      ASSERT_TRUE(p) << c.chosen;
      EXPECT_EQ(p->native(), *c.path) << c.chosen;
    } else {
      ASSERT_FALSE(p) << c.chosen;
      EXPECT_EQ(p.error(), kNotAPath) << c.chosen;
    }
  }
}

TEST(RecordingDialogs, FolderChoicesAnswerInOrder) {
  RecordingDialogs rec;
  rec.push_folder(std::optional<std::string>("/x"));
  rec.push_folder(std::unexpected(std::string("boom")));
  EXPECT_EQ(rec.choose_folder().value(), std::optional<std::string>("/x"));
  EXPECT_EQ(rec.choose_folder().error(), "boom");
  EXPECT_EQ(rec.choose_folder().value(), std::nullopt);  // cancelled once the queue is empty
  EXPECT_EQ(rec.folder_calls(), 3);
}

}  // namespace
