// The picked folders: a folder named in another encoding is found again by the text the front end
// got, but only while that name still holds the folder that was picked.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "retrieval/folder_picks.hpp"

namespace {

namespace fs = std::filesystem;
using velmorrith::desktop::retrieval::FolderPicks;
using velmorrith::desktop::retrieval::path_text;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/velmorrith-picks-XXXXXX";
    path = fs::canonical(::mkdtemp(tmpl));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const std::string kRefused = "choose the folder with the folder picker first";

// A link put in place of a picked folder whose name is not UTF-8, after the pick: the text that
// stood for the folder no longer does, whether the link leads elsewhere or to the picked folder
// under its new name; the folder put back under its name is found again.
TEST(FolderPicks, ATextStandsForItsPickOnlyWhileTheNameHoldsThePickedFolder) {
  TempDir t;
  const fs::path picked = t.path / "caf\xE9";
  fs::create_directories(picked);
  fs::create_directories(t.path / "elsewhere");
  FolderPicks picks;
  ASSERT_EQ(picks.remember(picked).value_or(""), picked);
  const std::string text = path_text(picked);
  ASSERT_EQ(text, t.path.string() + "/caf\xEF\xBF\xBD");
  EXPECT_EQ(picks.resolve_picked(text).value_or(""), picked);

  fs::rename(picked, t.path / "moved");
  struct Case {
    const char* what;
    fs::path target;
  };
  for (const Case& c : {Case{"a link to another folder", t.path / "elsewhere"},
                        Case{"a link to the picked folder, moved", t.path / "moved"}}) {
    SCOPED_TRACE(c.what);
    fs::create_directory_symlink(c.target, picked);
    auto r = picks.resolve_picked(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kRefused);
    // Nor does the name itself, now a link, stand for the pick.
    auto by_name = picks.resolve_picked(picked);
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error(), kRefused);
    fs::remove(picked);
  }
  // Gone altogether: the resolver's own words.
  auto gone = picks.resolve_picked(text);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().rfind("could not resolve folder path: ", 0), 0u) << gone.error();

  fs::rename(t.path / "moved", picked);
  EXPECT_EQ(picks.resolve_picked(text).value_or(""), picked);
}

}  // namespace
