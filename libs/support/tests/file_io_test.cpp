/*
 * Tests writing, reading and folder creation against real files in a temporary folder, with a
 * substitute file system passed in where a step must fail or the order of steps matters. That
 * substitute records its calls and refuses chosen ones. A test usually arms a fault, runs the
 * operation, then checks both the reported error and what is left on disk. Signal handling, umask
 * and current folder belong to the whole process, so the tests that change them restore them.
 */
#include "velmorrith/support/file_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "velmorrith/support_testing/faulty_file_system.hpp"

namespace {

namespace fs = std::filesystem;
using velmorrith::support::AtomicWriteOptions;
using velmorrith::support::FaultyFileSystem;
using velmorrith::support::WriteStep;
namespace support = velmorrith::support;

// Gives a test its own folder and removes it with all its content when the test ends, also when an
// ASSERT returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "file-io-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a
    // constant.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which matters because an
    // exception leaving a destructor ends the process.
    fs::remove_all(path, ec);
  }
};

// Reads in binary so that the bytes compare exactly. A file that cannot be opened comes back as an
// empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ErrnoText, IsTheSystemsWording) {
  EXPECT_EQ(support::errno_text(ENOSPC), "No space left on device");
  EXPECT_EQ(support::errno_text(EIO), "Input/output error");
}

TEST(WriteAll, WritesEverythingAndReportsTheErrno) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Five bytes fit in the pipe's buffer, so this returns although nobody is reading yet.
  ASSERT_TRUE(support::write_all(p[1], std::string_view("hello")));
  char buf[8] = {};
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string_view(buf, 5), "hello");
  ::close(p[0]);
  // A pipe with no reader: EPIPE, and over a socket no SIGPIPE either.
  ::signal(SIGPIPE, SIG_IGN);
  // With the signal ignored, the write to a readerless pipe returns an error. Under the default
  // action it would end the test process.
  auto w = support::write_all(p[1], std::string_view("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), EPIPE);
  ::close(p[1]);
  ::signal(SIGPIPE, SIG_DFL);
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  ::close(s[0]);
  // SIGPIPE has its default action again by now, so reaching the next line shows that send_all
  // keeps the signal from being raised.
  auto sent = support::send_all(s[1], "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), EPIPE);
  ::close(s[1]);
}

TEST(WriteFileAtomically, ReplacesTheTargetWhole) {
  TempDir t;
  const fs::path target = t.path / "a.txt";
  ASSERT_TRUE(support::write_file_atomically(target, std::string_view("old")));
  ASSERT_TRUE(support::write_file_atomically(target, std::string_view("new text")));
  EXPECT_EQ(slurp(target), "new text");
  EXPECT_FALSE(fs::exists(t.path / "a.txt.partial"));
}

TEST(WriteFileAtomically, ExactModeIgnoresTheUmask) {
  TempDir t;
  // A umask of 077 would cut 0644 down to 0600. It is put back before the first ASSERT, so a
  // failure cannot leave it set for later tests.
  const mode_t old = ::umask(077);
  auto w = support::write_file_atomically(t.path / "m", std::string_view("x"), {.mode = 0644, .exact_mode = true});
  ::umask(old);
  ASSERT_TRUE(w);
  struct stat st {};
  ASSERT_EQ(::stat((t.path / "m").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Each refused step leaves the old version in place and no temporary file behind, and names
// itself with the errno the disk gave.
TEST(WriteFileAtomically, AFailedStepKeepsThePreviousVersion) {
  struct Case {
    const char* name;
    void (*arm)(FaultyFileSystem&);
    WriteStep step;
    int error;
  };
  // The full disk has room for three bytes and "four" needs four, so the write is the step
  // refused. The other two rows let the write through and fail later.
  const Case cases[] = {
      {"full disk", [](FaultyFileSystem& f) { f.fail_writes_after(3); }, WriteStep::write, ENOSPC},
      {"failed fsync", [](FaultyFileSystem& f) { f.fail_syncs(); }, WriteStep::sync, EIO},
      {"failed rename", [](FaultyFileSystem& f) { f.fail_renames(EXDEV); }, WriteStep::rename, EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path target = t.path / "index.json";
    FaultyFileSystem faulty;
    const AtomicWriteOptions via{.mode = 0644, .fs = &faulty};
    ASSERT_TRUE(support::write_file_atomically(target, std::string_view("old"), via));
    // The fault is armed only after the first write, so that there is a previous version to keep.
    c.arm(faulty);
    auto w = support::write_file_atomically(target, std::string_view("four"), via);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().step, c.step);
    EXPECT_EQ(w.error().error, c.error);
    // Exactly one refusal means that the failed step was not tried again.
    EXPECT_EQ(faulty.refused(), 1u);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_FALSE(fs::exists(t.path / "index.json.partial"));
    // The same write through the same object must now succeed, which shows that the failure left
    // nothing behind to block the next attempt.
    faulty.heal();
    ASSERT_TRUE(support::write_file_atomically(target, std::string_view("four"), via));
    EXPECT_EQ(slurp(target), "four");
  }
}

using Call = FaultyFileSystem::Call;

// The rename is durable only once the folder holding the new name is flushed: the folder's sync
// comes last, after the file's own, and a refused one is told, not taken for success.
TEST(WriteFileAtomically, FlushesTheFileThenRenamesThenFlushesTheFolder) {
  TempDir t;
  const fs::path target = t.path / "prefs.json";
  const fs::path partial = t.path / "prefs.json.partial";
  FaultyFileSystem faulty;
  ASSERT_TRUE(support::write_file_atomically(target, std::string_view("{}"), {.mode = 0600, .fs = &faulty}));
  // Calls are listed by name and path. The rename is recorded under its destination, and the
  // folder synced is the target's parent.
  const std::vector<Call> want = {{"open", partial},  {"write", partial},  {"sync", partial},
                                  {"close", partial}, {"rename", target}, {"sync_folder", t.path}};
  EXPECT_EQ(faulty.calls(), want);

  // Clears the record of the first write. Only the folder sync is refused from here on, so the
  // steps before it still run.
  faulty.forget_calls();
  faulty.fail_folder_syncs(EIO);
  auto w = support::write_file_atomically(target, std::string_view("new"), {.mode = 0600, .fs = &faulty});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().step, WriteStep::sync_folder);
  EXPECT_EQ(w.error().error, EIO);
  // The rename was made: the name holds the new bytes, though a power cut could undo them.
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(partial));
}

// A bare file name lives in the current folder, and that is the folder flushed.
TEST(WriteFileAtomically, ABareNameFlushesTheCurrentFolder) {
  TempDir t;
  // The current folder is restored before any ASSERT can return, and before TempDir removes the
  // folder the process would still be standing in.
  const fs::path was = fs::current_path();
  fs::current_path(t.path);
  FaultyFileSystem faulty;
  auto w = support::write_file_atomically("here.txt", std::string_view("x"), {.mode = 0600, .fs = &faulty});
  fs::current_path(was);
  ASSERT_TRUE(w);
  ASSERT_FALSE(faulty.calls().empty());
  // "here.txt" has no parent part, so the folder has to be given as ".".
  EXPECT_EQ(faulty.calls().back(), (Call{"sync_folder", "."}));
}

TEST(WriteFileSynced, FlushesTheFolderOfTheFileItMade) {
  TempDir t;
  FaultyFileSystem faulty;
  ASSERT_TRUE(support::write_file_synced(t.path / "f", std::string_view("x"), 0600, &faulty));
  // The file is written under its own name, with no temporary file and no rename, but the folder
  // still needs its flush for the new name to last.
  const std::vector<Call> want = {{"open", t.path / "f"}, {"write", t.path / "f"}, {"sync", t.path / "f"},
                                  {"close", t.path / "f"}, {"sync_folder", t.path}};
  EXPECT_EQ(faulty.calls(), want);
  faulty.forget_calls();
  faulty.fail_folder_syncs(ENOSPC);
  auto w = support::write_file_synced(t.path / "g", std::string_view("x"), 0600, &faulty);
  ASSERT_FALSE(w);
  // The error here is a bare errno, without the step that write_file_atomically adds.
  EXPECT_EQ(w.error(), ENOSPC);
}

// Each folder made is flushed into its parent right after it is made, outermost first; folders
// already there cost nothing, and a file in the way is refused.
TEST(CreateFolders, MakesWhatIsMissingAndFlushesEachIntoItsParent) {
  TempDir t;
  FaultyFileSystem faulty;
  ASSERT_TRUE(support::create_folders(t.path / "a" / "b" / "c", 0700, &faulty));
  EXPECT_TRUE(fs::is_directory(t.path / "a" / "b" / "c"));
  const std::vector<Call> want = {{"make_folder", t.path / "a"},       {"sync_folder", t.path},
                                  {"make_folder", t.path / "a" / "b"}, {"sync_folder", t.path / "a"},
                                  {"make_folder", t.path / "a" / "b" / "c"}, {"sync_folder", t.path / "a" / "b"}};
  // The list is compared in order, so making all folders first and flushing afterwards would fail.
  EXPECT_EQ(faulty.calls(), want);

  faulty.forget_calls();
  ASSERT_TRUE(support::create_folders(t.path / "a" / "b", 0700, &faulty));
  EXPECT_TRUE(faulty.calls().empty());

  std::ofstream(t.path / "file") << "x";
  // "file" is an ordinary file, so nothing can be made below it.
  auto in_the_way = support::create_folders(t.path / "file" / "d", 0700, &faulty);
  ASSERT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.error(), ENOTDIR);

  // Only the flush is refused, so the error must come from syncing the parent after "x" was made.
  faulty.fail_folder_syncs(EIO);
  auto refused = support::create_folders(t.path / "x", 0700, &faulty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EIO);
}

// Another caller makes the name between the look and the mkdir.
class RacingFileSystem : public support::FileSystem {
 public:
  fs::path target;
  bool as_file = false;
  // Puts the rival's file or folder at the target just before passing the call on, so the base
  // class finds the name already taken. Other paths go straight through.
  std::expected<void, int> make_folder(const fs::path& path, mode_t mode) override {
    if (path == target) {
      if (as_file) {
        std::ofstream(path) << "x";
      } else {
        fs::create_directory(path);
      }
    }
    return FileSystem::make_folder(path, mode);
  }
};

// A folder another caller made meanwhile is as good as one made here, and the folders below it
// are made; a file another caller put there is in the way.
TEST(CreateFolders, AFolderMadeMeanwhileByAnotherCallerIsSuccess) {
  TempDir t;
  RacingFileSystem racing;
  // The rival takes the middle folder: "a" is made as usual, "b" is already there, and "c" must
  // still follow.
  racing.target = t.path / "a" / "b";
  ASSERT_TRUE(support::create_folders(t.path / "a" / "b" / "c", 0700, &racing));
  EXPECT_TRUE(fs::is_directory(t.path / "a" / "b" / "c"));
  // Now the rival takes the last folder, with nothing left to make after it.
  racing.target = t.path / "last";
  ASSERT_TRUE(support::create_folders(t.path / "last", 0700, &racing));
  EXPECT_TRUE(fs::is_directory(t.path / "last"));

  racing.target = t.path / "file";
  racing.as_file = true;
  auto at_the_end = support::create_folders(t.path / "file", 0700, &racing);
  ASSERT_FALSE(at_the_end);
  EXPECT_EQ(at_the_end.error(), ENOTDIR);
  // as_file is still set. "x" is made first, then a file appears where the next folder should go,
  // and the answer is the same as at the end of a path.
  racing.target = t.path / "x" / "file";
  auto on_the_way = support::create_folders(t.path / "x" / "file" / "d", 0700, &racing);
  ASSERT_FALSE(on_the_way);
  EXPECT_EQ(on_the_way.error(), ENOTDIR);
}

TEST(WriteFileAtomically, AFailedRenameCanKeepTheTemporaryFile) {
  TempDir t;
  FaultyFileSystem faulty;
  faulty.fail_renames();
  const fs::path partial = t.path / "tmp";
  auto w = support::write_file_atomically(t.path / "target", std::string_view("bytes"),
                                          {.mode = 0644, .partial = partial, .keep_partial_on_rename_failure = true, .fs = &faulty});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().step, WriteStep::rename);
  // The bytes are under the name given in partial, so a caller can still get at them after the
  // failed rename.
  EXPECT_EQ(slurp(partial), "bytes");
}

TEST(WriteFileAtomically, AFreshTemporaryFileReplacesALinkInsteadOfFollowingIt) {
  TempDir t;
  const fs::path outside = t.path / "outside";
  std::ofstream(outside) << "keep";
  // The link sits where the temporary file would go, which is the target's name plus ".partial".
  // Writing through it would overwrite "outside".
  fs::create_symlink(outside, t.path / "t.partial");
  ASSERT_TRUE(support::write_file_atomically(t.path / "t", std::string_view("new"), {.mode = 0644, .fresh = true, .no_follow = true}));
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_EQ(slurp(t.path / "t"), "new");
  // Without `fresh`, no_follow refuses the link at the open.
  fs::create_symlink(outside, t.path / "u.partial");
  auto w = support::write_file_atomically(t.path / "u", std::string_view("new"), {.mode = 0644, .no_follow = true});
  // ELOOP is what open gives when told not to follow a link and the last part of the path is one.
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().step, WriteStep::open);
  EXPECT_EQ(w.error().error, ELOOP);
}

// The disk's room is counted across writes: the write that would pass it fails and the disk
// stays full after.
TEST(FaultyFileSystem, AFullDiskRefusesTheWriteThatPassesItsRoom) {
  TempDir t;
  FaultyFileSystem faulty;
  faulty.fail_writes_after(5);
  // Five bytes fill the room exactly and still succeed, so the single byte that follows is the
  // first one too many.
  EXPECT_TRUE(support::write_file_synced(t.path / "a", std::string_view("12345"), 0644, &faulty));
  auto w = support::write_file_synced(t.path / "b", std::string_view("1"), 0644, &faulty);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), ENOSPC);
  faulty.heal();
  faulty.fail_writes_after(4);
  // A single write larger than the room is reported as failed: five bytes against four.
  EXPECT_FALSE(support::write_file_synced(t.path / "c", std::string_view("12345"), 0644, &faulty));
}

TEST(ReadFile, ReadsUpToTheBoundAndNoFurther) {
  TempDir t;
  const fs::path p = t.path / "f";
  const std::string body(70000, 'z');  // more than one read's buffer
  std::ofstream(p, std::ios::binary) << body;
  // The bound is inclusive: 70000 bytes pass with a bound of 70000. With 69999 the read fails and
  // does not return a shortened body.
  auto exact = support::read_file(p, body.size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, body);
  auto over = support::read_file(p, body.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), EFBIG);
  auto regular_over = support::read_regular_file(p, body.size() - 1);
  ASSERT_FALSE(regular_over);
  EXPECT_EQ(regular_over.error(), EFBIG);
  auto missing = support::read_file(t.path / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  // The folder exists, so the answer is EINVAL and not the ENOENT of a missing path.
  auto folder = support::read_regular_file(t.path, 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), EINVAL);
}

}  // namespace
