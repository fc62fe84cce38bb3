// Sealed item files: layout, binding to the item's name and variant, tampering, the random
// source, atomic writes (a killed writer, a full disk) and the sweep of leftovers.
#include "velmorrith/kept-conversations/sealed.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmorrith/kept-conversations/kept_store.hpp"
#include "velmorrith/kept-conversations/originals_cache.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/random.hpp"
#include "velmorrith/support_testing/faulty_file_system.hpp"
#include "velmorrith/support_testing/namespace_root.hpp"

namespace {

namespace kc = velmorrith::kept_conversations;
using namespace kept_test;
using namespace std::chrono_literals;

// Has the signature of try_fill_random but reports failure and leaves the buffer as it was, so a
// seal that calls it has no nonce to work with.
bool failing_random(std::span<std::uint8_t>) { return false; }

// Dereferences the result of prepare without checking it, which holds only as long as kKey has the
// 32 bytes that prepare accepts.
kc::SealKey key() { return *kc::SealKey::prepare(kKey); }

TEST(SealedFile, EmptyPlaintextIsThirtyTwoBytesAndOpens) {
  auto k = key();
  auto file = k.seal(kc::kKeptVariant, "note:a", "", &velmorrith::support::try_fill_random);
  ASSERT_TRUE(file);
  // With no text, the file is just the framing: 4 bytes of magic, 12 of nonce and 16 of tag.
  EXPECT_EQ(file->size(), 32u);
  EXPECT_EQ(file->substr(0, 4), "VKC1");
  auto plain = k.open(kc::kKeptVariant, "note:a", *file);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "");
}

TEST(SealedFile, TwoSealsDifferAndBothOpen) {
  auto k = key();
  auto a = k.seal(kc::kOriginalsVariant, "doc", "same text", &velmorrith::support::try_fill_random);
  auto b = k.seal(kc::kOriginalsVariant, "doc", "same text", &velmorrith::support::try_fill_random);
  ASSERT_TRUE(a && b);
  // GCM does not pad, so the 9 characters of the text stay 9 bytes and the file is 41 bytes long.
  EXPECT_EQ(a->size(), 9u + 32u);
  EXPECT_NE(a->substr(4, 12), b->substr(4, 12));   // nonce
  // Key, name and text are the same for both seals, so the difference here comes from the nonce
  // alone.
  EXPECT_NE(a->substr(16), b->substr(16));         // ciphertext and tag
  EXPECT_EQ(*k.open(kc::kOriginalsVariant, "doc", *a), "same text");
  EXPECT_EQ(*k.open(kc::kOriginalsVariant, "doc", *b), "same text");
}

TEST(SealedFile, AnyChangedByteOrOtherNameOrVariantIsUnreadable) {
  auto k = key();
  const std::string file = *k.seal(kc::kKeptVariant, "conversation:c1", "hello world", &velmorrith::support::try_fill_random);
  // The file has 11 + 32 = 43 bytes: magic in 0-3, nonce in 4-15, ciphertext in 16-26 and tag in
  // 27-42. The tag does not cover the magic as read from the file, so open has to compare those
  // four bytes itself, while a flip in any other byte shows up as a tag mismatch.
  for (std::size_t i = 0; i < file.size(); ++i) {
    std::string bad = file;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(k.open(kc::kKeptVariant, "conversation:c1", bad)) << "byte " << i;
  }
  // The name goes into the associated data, not into the file, so a file moved to another item's
  // place fails its tag check although no byte of it has changed.
  EXPECT_FALSE(k.open(kc::kKeptVariant, "conversation:c2", file));  // another item's name
  EXPECT_FALSE(k.open(kc::kKeptVariant, "note:c1", file));          // another kind
  EXPECT_FALSE(k.open(kc::kOriginalsVariant, "conversation:c1", file));  // the other store
  // One byte less than the smallest possible file. The length has to be checked before the nonce
  // and tag are taken out of it.
  EXPECT_FALSE(k.open(kc::kKeptVariant, "conversation:c1", file.substr(0, 31)));
  // Long enough for an empty text, but without the magic of the variant.
  EXPECT_FALSE(k.open(kc::kKeptVariant, "conversation:c1", std::string(32, '\0')));
  std::uint8_t other[32] = {9};
  EXPECT_FALSE(kc::SealKey::prepare(other)->open(kc::kKeptVariant, "conversation:c1", file));
}

TEST(SealedFile, KeysOfAnotherLengthAreRefused) {
  // 16 bytes would do for AES-128, so this checks that prepare insists on the AES-256 length and
  // does not pick a cipher by key size.
  std::uint8_t short_key[16] = {};
  EXPECT_FALSE(kc::SealKey::prepare(short_key));
  EXPECT_FALSE(kc::SealKey::prepare(std::span<const std::uint8_t>()));
}

// The name text is hashed as it is, without the variant's prefix; the variant adds only the
// extension.
TEST(SealedFile, NameIsTheDigestOfTheNameText) {
  // SHA-256("abc")
  EXPECT_EQ(kc::sealed_file_name(kc::kKeptVariant, "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.vkc");
  // Skips the 64 hex digits of the digest to look at the extension alone.
  EXPECT_EQ(kc::sealed_file_name(kc::kOriginalsVariant, "abc").substr(64), ".voc");
}

TEST(SealedFile, AFailingRandomSourceWritesNothing) {
  TempDir t;
  {
    auto store = kc::KeptStore::open(t.dir / "kept", kKey, &failing_random);
    ASSERT_TRUE(store);
    auto put = store->put(kc::ItemKind::Note, "n1", 0, 1000, "text");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().text(), "the item could not be sealed");
    // An empty folder means that neither the item, nor a temporary file, nor an index was left
    // behind by the failed put.
    EXPECT_TRUE(names_in(t.dir / "kept").empty());
  }
  auto cache = kc::OriginalsCache::open(t.dir / "orig", kKey, &failing_random);
  ASSERT_TRUE(cache);
  auto put = cache->put({"d1", "kb", std::nullopt, 4, 1000, 1'000'000}, "text");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text(), "the file could not be encrypted");
  EXPECT_TRUE(names_in(t.dir / "orig").empty());
}

TEST(SealedFile, AWriterKilledMidPutLeavesThePreviousVersion) {
  TempDir t;
  const auto folder = t.dir / "orig";
  {
    auto cache = kc::OriginalsCache::open(folder, kKey);
    ASSERT_TRUE(cache->put({"d1", "kb", std::nullopt, 2, 1000, 1ull << 31}, "v1"));
  }
  // The child opens its own cache on the same folder and overwrites the item until it is killed.
  // It never leaves the loop, so it cannot run on into the parent's checks or into the test
  // runner's code.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto cache = kc::OriginalsCache::open(folder, kKey);
    // 64 MiB keeps each temporary file on disk long enough for the parent, which looks every
    // millisecond, to catch one.
    const std::string big(64u << 20, 'x');
    for (;;) (void)cache->put({"d1", "kb", std::nullopt, big.size(), 2000, 1ull << 31}, big);
  }
  ASSERT_GT(pid, 0);
  // Kill it while a temporary file is being written.
  bool saw_partial = false;
  // Ends at the first temporary file seen, or after 30 seconds so that a child that never writes
  // cannot hang the test.
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end && !saw_partial;) {
    saw_partial = count_ext(folder, "partial") > 0;
    if (!saw_partial) std::this_thread::sleep_for(1ms);
  }
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Checked only after the child has been killed and reaped, so that a failure here does not leave
  // it writing in the background.
  ASSERT_TRUE(saw_partial);
  auto cache = kc::OriginalsCache::open(folder, kKey);
  ASSERT_TRUE(cache);
  // Opening the cache sweeps the folder, which removes the temporary file the killed writer may
  // have left.
  EXPECT_EQ(count_ext(folder, "partial"), 0u);
  auto got = cache->get("d1", 3000);
  ASSERT_TRUE(got);
  auto* found = std::get_if<kc::OriginalsCache::Found>(&*got);
  ASSERT_NE(found, nullptr);
  // Either the old version or a complete new one, never a torn file.
  EXPECT_TRUE(found->bytes == "v1" || found->bytes.size() == (64u << 20));
}

// A 256 KiB tmpfs under a temporary folder, unmounted when the fixture goes.
class SmallDisk {
 public:
  // A refused mount does not throw: the reason is kept in error_ and the object stays usable.
  // Callers must look at mounted() before they use path(), which would otherwise be an ordinary
  // folder without the size limit.
  SmallDisk() : mnt_(t_.dir / "small") {
    std::filesystem::create_directories(mnt_);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      error_ = std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree at once even if a file on it is still open, where
    // a plain unmount would fail as busy.
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same folder a second time.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return mnt_; }

 private:
  // Must stay ahead of mnt_, which is built from its folder. Members are destroyed after the
  // destructor's body, so the folder outlives the mount on it.
  TempDir t_;
  std::filesystem::path mnt_;
  bool mounted_ = false;
  std::string error_;
};

// A disk of 256 KiB, either a tmpfs of that size (needs mount rights) or an ordinary folder
// whose writes go through a file system that refuses what passes 256 KiB.
enum class FullDisk { Faked, Tmpfs };

class SealedFullDisk : public ::testing::TestWithParam<FullDisk> {};

TEST_P(SealedFullDisk, APutOntoAFullDiskFailsAndKeepsThePreviousVersion) {
  // Only the disk that the parameter asks for is created. These and the faulty file system are
  // declared before the store, so they are destroyed after it.
  std::optional<SmallDisk> disk;
  std::optional<TempDir> plain;
  velmorrith::support::FaultyFileSystem faulty;
  std::filesystem::path mnt;
  if (GetParam() == FullDisk::Tmpfs) {
    // When run.ran is set, this process is done and only passes on a reason to skip. Otherwise the
    // test goes on here and tries the mount itself.
    if (auto run = velmorrith::testing::run_as_namespace_root(); run.ran) {
      if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
      return;
    }
    disk.emplace();
    if (!disk->mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk->error();
    mnt = disk->path();
  } else {
    plain.emplace();
    mnt = plain->dir;
    faulty.fail_writes_after(256 * 1024);
  }
  auto store = kc::KeptStore::open(mnt / "ws", kKey, nullptr, faulty);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->put(kc::ItemKind::Note, "n1", 0, 1000, "first"));
  // Twice the size of the disk, so it cannot fit whatever the first version and the index take up.
  auto put = store->put(kc::ItemKind::Note, "n1", 0, 2000, std::string(512 * 1024, 'y'));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text(), "the store could not be read or written: No space left on device");
  EXPECT_EQ(**store->get(kc::ItemKind::Note, "n1", 3000), "first");
  // Still the time of the first put: the index must not run ahead of the item's file when the
  // write fails.
  EXPECT_EQ(store->index().entries.at("note:n1").kept_at_ms, 1000u);
}

// Gives the cases readable names in place of googletest's default numbers.
INSTANTIATE_TEST_SUITE_P(Disks, SealedFullDisk, ::testing::Values(FullDisk::Faked, FullDisk::Tmpfs),
                         [](const auto& info) { return info.param == FullDisk::Faked ? "Faked" : "Tmpfs"; });

// A disk that fails the sync or the rename of a put: the put answers the system's text and the
// previous version stays, in the store and in its index, also after reopening.
TEST(SealedFile, AFailedSyncOrRenameKeepsThePreviousVersion) {
  // The lambdas capture nothing, so they convert to plain function pointers and each fault can be
  // armed later, inside the loop.
  const std::pair<const char*, void (*)(velmorrith::support::FaultyFileSystem&)> faults[] = {
      {"fsync", [](velmorrith::support::FaultyFileSystem& f) { f.fail_syncs(EIO); }},
      {"rename", [](velmorrith::support::FaultyFileSystem& f) { f.fail_renames(EIO); }},
  };
  for (const auto& [name, arm] : faults) {
    SCOPED_TRACE(name);
    TempDir t;
    velmorrith::support::FaultyFileSystem faulty;
    {
      auto store = kc::KeptStore::open(t.dir / "ws", kKey, nullptr, faulty);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->put(kc::ItemKind::Note, "n1", 0, 1000, "first"));
      // Armed only now, because the first put needs a working sync and rename to create the
      // version that has to survive.
      arm(faulty);
      auto put = store->put(kc::ItemKind::Note, "n1", 0, 2000, "second");
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().text(), "the store could not be read or written: Input/output error");
      EXPECT_EQ(**store->get(kc::ItemKind::Note, "n1", 3000), "first");
      EXPECT_EQ(store->index().entries.at("note:n1").kept_at_ms, 1000u);
    }
    // Reopened on the real file system, so the answers come from what is on disk and not from an
    // index the first store held in memory.
    auto reopened = kc::KeptStore::open(t.dir / "ws", kKey);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(**reopened->get(kc::ItemKind::Note, "n1", 3000), "first");
    EXPECT_EQ(reopened->index().entries.at("note:n1").kept_at_ms, 1000u);
  }
}

// Fills the file system of `dir` until exactly `pages` of its 4 KiB pages are free.
void leave_free_pages(const std::filesystem::path& dir, std::uint64_t pages) {
  // The struct keyword is needed because the function statvfs hides the type of the same name.
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(dir.c_str(), &sv), 0);
  ASSERT_EQ(sv.f_bsize, 4096u);
  // Both numbers are unsigned, so with fewer free pages than asked for the subtraction below would
  // wrap round to a huge size.
  ASSERT_GT(sv.f_bavail, pages);
  // With 60 pages free and 4 asked for, the filler is 56 * 4096 = 229376 bytes.
  spit(dir / "filler", std::string((sv.f_bavail - pages) * 4096, 'f'));
  // Measured again, because the tests that follow depend on the exact number and not on an
  // estimate.
  ASSERT_EQ(::statvfs(dir.c_str(), &sv), 0);
  ASSERT_EQ(sv.f_bavail, pages);
}

// A new version that fills the disk to the last page, leaving room for the index only once it
// has replaced the previous version: the put succeeds, as it does when the index is written
// after the item.
TEST(SealedFile, APutThatFitsOnlyOnceItsOldVersionIsGoneSucceeds) {
  if (auto run = velmorrith::testing::run_as_namespace_root(); run.ran) {
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    return;
  }
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.error();
  const auto& mnt = disk.path();
  // 16352 bytes of text plus 32 of framing make 16384, which is 4 * 4096. One byte more would need
  // a fifth page.
  const std::string content(4 * 4096 - 32, 'n');  // a sealed file of exactly four pages
  {
    auto store = kc::KeptStore::open(mnt / "kept", kKey);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put(kc::ItemKind::Note, "n1", 0, 1000, "first"));
    ASSERT_NO_FATAL_FAILURE(leave_free_pages(mnt, 4));
    // The new version takes all four free pages while the old one, 37 bytes in a page of its own,
    // is still there. That page comes free only when the new file replaces it, so an index written
    // any earlier would find the disk full.
    auto put = store->put(kc::ItemKind::Note, "n1", 0, 2000, content);
    ASSERT_TRUE(put) << put.error().text();
    EXPECT_EQ(**store->get(kc::ItemKind::Note, "n1", 3000), content);
  }
  auto store = kc::KeptStore::open(mnt / "kept", kKey);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->index().entries.at("note:n1").kept_at_ms, 2000u);
  EXPECT_EQ(**store->get(kc::ItemKind::Note, "n1", 3000), content);
  // Frees the pages for the second half, which fills the disk afresh for the cache.
  std::filesystem::remove_all(mnt / "kept");
  std::filesystem::remove(mnt / "filler");

  {
    auto cache = kc::OriginalsCache::open(mnt / "orig", kKey);
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->put({"d1", "kb", std::nullopt, 5, 1000, 1ull << 31}, "first"));
    ASSERT_NO_FATAL_FAILURE(leave_free_pages(mnt, 4));
    auto put = cache->put({"d1", "kb", std::nullopt, content.size(), 2000, 1ull << 31}, content);
    ASSERT_TRUE(put) << put.error().text();
  }
  auto cache = kc::OriginalsCache::open(mnt / "orig", kKey);
  ASSERT_TRUE(cache);
  // The index records the size of the text, 16352, not the 16384 bytes of the sealed file.
  EXPECT_EQ(cache->index().entries.at("d1").bytes, content.size());
}

TEST(SealedFile, SweepRemovesLeftoversAndLeavesTheRest) {
  TempDir t;
  const auto dir = t.dir;
  const std::string expected = kc::sealed_file_name(kc::kKeptVariant, "note:keep");
  const std::string orphan = kc::sealed_file_name(kc::kKeptVariant, "note:gone");
  // Of these, the orphan and the two .partial files have to go. The .VKC name differs from a
  // sealed file only in the case of its extension, and other.voc has the other variant's
  // extension, so both stay.
  for (const auto& n : {expected, orphan, std::string("x.partial"), std::string("index.json.partial"),
                        std::string("index.json"), orphan.substr(0, 64) + ".VKC", std::string("other.voc")}) {
    spit(dir / n, "x");
  }
  std::filesystem::create_directories(dir / "sub");
  // A folder stays even when its name ends in the extension being swept.
  std::filesystem::create_directories(dir / "sub2.vkc");
  ASSERT_FALSE(kc::sweep_folder(dir, "vkc", {dir / expected}, false));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{expected, "index.json", orphan.substr(0, 64) + ".VKC", "other.voc",
                                                  "sub", "sub2.vkc"}));
  // With an index kept aside, unnamed sealed files stay; temporary files still go.
  spit(dir / orphan, "x");
  spit(dir / "y.partial", "x");
  ASSERT_FALSE(kc::sweep_folder(dir, "vkc", {}, true));
  EXPECT_TRUE(names_in(dir).contains(orphan));
  EXPECT_FALSE(names_in(dir).contains("y.partial"));
  // A folder that does not exist is reported to the caller, not taken for an empty one.
  EXPECT_EQ(kc::sweep_folder(t.dir / "missing", "vkc", {}, false), std::errc::no_such_file_or_directory);
}

// A sweep of many leftovers hears the stop before each entry: it ends at once with no error and
// leaves what it had not reached to the next sweep, which takes it; so does a store's open.
TEST(SealedFile, ASweepToldToStopEndsAtItsNextEntry) {
  TempDir t;
  const auto dir = t.dir / "store";
  constexpr int kLeftovers = 300;
  std::filesystem::create_directories(dir);
  for (int i = 0; i < kLeftovers; ++i) spit(dir / (std::to_string(i) + ".partial"), "x");
  int asked = 0;
  std::stop_source stop;
  // The callback runs before each entry. Calls 1 to 10 let their entry be removed; call 11
  // requests the stop, so its entry stays and no twelfth call follows. That leaves 300 - 10 = 290
  // files.
  ASSERT_FALSE(kc::testing::sweep_folder_looking(dir, "vkc", false, stop.get_token(), [&] {
    if (++asked > 10) stop.request_stop();
  }));
  EXPECT_EQ(asked, 11);
  EXPECT_EQ(names_in(dir).size(), static_cast<std::size_t>(kLeftovers - 10));
  // The token is already stopped, so the open succeeds but its sweep removes nothing and the 290
  // files are still there.
  auto opened = kc::OriginalsCache::open(dir, kKey, nullptr, velmorrith::support::real_file_system(), stop.get_token());
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(names_in(dir).size(), static_cast<std::size_t>(kLeftovers - 10)) << "the stopped open swept on";
  // Without a stop token the sweep runs to the end and takes everything the earlier ones left.
  ASSERT_FALSE(kc::sweep_folder(dir, "vkc", {}, false));
  EXPECT_TRUE(names_in(dir).empty());
}

}  // namespace
