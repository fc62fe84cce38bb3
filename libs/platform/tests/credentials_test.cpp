// The credential store against a real Secret Service (gnome-keyring in a private D-Bus
// session), the missing-service paths, and the key source over the store.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"
#include "velmorrith/support_testing/own_process.hpp"

namespace {

using namespace velmorrith::platform::credentials;
using velmorrith::platform::credentials::testing::SecretSession;
using Kind = KeySourceError::Kind;

// The length is given because the bytes hold NULs: built from the bare literal, the string would
// end at the first one and be empty.
const std::string kBinary("\x00\x01\xff key \x00 bytes", 15);

TEST(SecretServiceStore, KeepsBinarySecretsAndForgetsThem) {
  if (velmorrith::testing::ran_in_own_process()) return;
  auto bus = SecretSession::start(true);
  ASSERT_TRUE(bus) << bus.error().message;
  auto store = secret_service_store();
  // Two layers are checked throughout: the outer result tells whether the store could be asked,
  // the inner optional whether the entry exists. An absent entry is therefore a success with
  // nothing in it.
  auto absent = store->read("Velmorrith Test", "ws-1");
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(store->write("Velmorrith Test", "ws-1", "Velmorrith Test/ws-1", kBinary));
  ASSERT_TRUE(store->write("Velmorrith Test", "ws-2", "Velmorrith Test/ws-2", "other"));
  // Replacing keeps one item per entry.
  ASSERT_TRUE(store->write("Velmorrith Test", "ws-1", "Velmorrith Test/ws-1", kBinary + "!"));
  // The longer value must come back whole, which shows both that the second write replaced the
  // first and that the embedded NULs survive.
  auto got = store->read("Velmorrith Test", "ws-1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, kBinary + "!");
  // Entries of another service name are apart.
  auto other_service = store->read("Velmorrith Other", "ws-1");
  ASSERT_TRUE(other_service);
  EXPECT_FALSE(*other_service);
  ASSERT_TRUE(store->remove("Velmorrith Test", "ws-1"));
  ASSERT_TRUE(store->remove("Velmorrith Test", "ws-1"));  // an absent entry counts as removed
  EXPECT_FALSE(*store->read("Velmorrith Test", "ws-1"));
  // Removing ws-1 twice must leave its neighbour under the same service name alone.
  EXPECT_EQ(**store->read("Velmorrith Test", "ws-2"), "other");
}

// In one process, as a program's tests run: the store follows the session bus of the moment,
// whether the earlier bus is still there or has gone, and never asks the earlier one. Not run
// apart: what the earlier bus left in the process is the point.
TEST(SecretServiceStore, FollowsANewSessionBusWhenTheEarlierOneStaysOrGoes) {
  // This one store object serves all three buses; making a new one for each would not show that it
  // follows the change.
  auto store = secret_service_store();
  auto first = SecretSession::start(true);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(store->write("Velmorrith Test", "ws", "Velmorrith Test/ws", "first"));
  auto second = SecretSession::start(true);  // the first bus is still up
  ASSERT_TRUE(second) << second.error().message;
  auto on_second = store->read("Velmorrith Test", "ws");
  ASSERT_TRUE(on_second) << on_second.error().message;
  // The first bus still holds this very entry, so finding nothing proves that the second one was
  // asked.
  EXPECT_FALSE(*on_second);
  ASSERT_TRUE(store->write("Velmorrith Test", "ws", "Velmorrith Test/ws", "second"));
  // The fixtures are ended by hand here, so the third session starts with no earlier bus alive.
  first.value().reset();
  second.value().reset();  // both buses gone
  auto third = SecretSession::start(true);
  ASSERT_TRUE(third) << third.error().message;
  auto on_third = store->read("Velmorrith Test", "ws");
  ASSERT_TRUE(on_third) << on_third.error().message;
  EXPECT_FALSE(*on_third);
  ASSERT_TRUE(store->write("Velmorrith Test", "ws", "Velmorrith Test/ws", "third"));
  // Reading back what was just written shows that the store works fully on the third bus, beyond
  // merely finding it empty.
  auto back = store->read("Velmorrith Test", "ws");
  ASSERT_TRUE(back && *back) << (back ? "absent" : back.error().message);
  EXPECT_EQ(**back, "third");
}

// A bus started with false has no keyring on it. Reads and writes must both report Unavailable, so
// a caller can tell a missing service from a missing entry.
TEST(SecretServiceStore, NoServiceOnTheBusIsUnavailable) {
  if (velmorrith::testing::ran_in_own_process()) return;
  auto bus = SecretSession::start(false);
  ASSERT_TRUE(bus) << bus.error().message;
  auto store = secret_service_store();
  auto r = store->read("Velmorrith Test", "ws");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Unavailable);
  EXPECT_EQ(r.error().text(), "no OS secure store is available on this platform");
  EXPECT_EQ(store->write("Velmorrith Test", "ws", "l", "s").error().kind, Kind::Unavailable);
}

// A daemon is gone once it cannot be signalled or is a zombie nobody reaps.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The name field stands in parentheses and may itself hold spaces or brackets, so the last ")"
  // is the one to search from. In "42 (dbus-daemon) S 1" the state letter sits two characters
  // after it.
  const auto close = text.rfind(')');
  // No bracket means the stat file could not be read, as when the process vanished after the
  // signal check; that counts as gone too.
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// A test process killed before its fixtures' destructors run (a ctest timeout, an abort) leaves
// neither the private bus, nor the keyring, nor their folder behind.
TEST(SecretSessionFixture, ATestProcessKilledMidTestLeavesNoDaemonAndNoFolder) {
  if (velmorrith::testing::ran_in_own_process()) return;
  // Close-on-exec keeps programs launched by the child from holding the write end open, which
  // would stop the read loop below from reaching its end.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    auto bus = SecretSession::start(true);
    // _exit leaves without running the test program's own exit handlers in the forked copy; status
    // 2 is reported by the parent's check below.
    if (!bus) ::_exit(2);
    // The child sends its folder and both process ids before killing itself with SIGKILL, which
    // cannot be caught, so no destructor gets to clean up.
    std::ostringstream line;
    line << (*bus)->dir().string() << "\n" << (*bus)->bus_pid() << "\n" << (*bus)->keyring_pid() << "\n";
    const std::string said = line.str();
    (void)!::write(out[1], said.data(), said.size());
    ::kill(::getpid(), SIGKILL);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  // Reads until end of file, which comes when the child is dead, as the parent has closed its own
  // write end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Death by signal is the expected outcome; a normal exit means the child never reached its kill.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the fixture did not start: exit " << WEXITSTATUS(status);
  std::istringstream in(text);
  std::string dir;
  pid_t bus = -1, keyring = -1;
  in >> dir >> bus >> keyring;
  ASSERT_FALSE(dir.empty());
  // These checks also guard the clean-up at the end, which signals the negated ids: a 0 there
  // would hit the test's own process group.
  ASSERT_GT(bus, 0);
  ASSERT_GT(keyring, 0);
  // The daemons and the folder go away some time after the child dies, so the state is polled for
  // up to five seconds instead of checked once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline &&
         !(gone(bus) && gone(keyring) && !std::filesystem::exists(dir)))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone(bus)) << "the private dbus-daemon outlived its test";
  EXPECT_TRUE(gone(keyring)) << "the keyring outlived its test";
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir << " outlived its test";
  // Whatever the outcome, nothing of this case stays behind.
  for (pid_t p : {bus, keyring}) ::kill(-p, SIGKILL);
  // The folder is normally gone already; with an error code a failed removal does not throw out of
  // the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(SecretServiceStore, NoBusIsUnavailable) {
  // The address set next changes the environment of the whole process, which is why this case runs
  // apart from the others.
  if (velmorrith::testing::ran_in_own_process()) return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmorrith-bus", 1);
  auto store = secret_service_store();
  EXPECT_EQ(store->read("Velmorrith Test", "ws").error().kind, Kind::Unavailable);
  EXPECT_EQ(store->remove("Velmorrith Test", "ws").error().kind, Kind::Unavailable);
}

TEST(CredentialKeySource, CreatesFindsAndForgetsKeysInTheKeyring) {
  if (velmorrith::testing::ran_in_own_process()) return;
  auto bus = SecretSession::start(true);
  ASSERT_TRUE(bus) << bus.error().message;
  // The key source runs over the real keyring here; the cases after this one use a store in memory
  // to plant entries and failures.
  auto source = originals_key_target(secret_service_store());
  auto none = source->existing_key("ws-a");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  auto first = source->key_for("ws-a");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->created);
  // Only the first call may report created; the second must return the same key from the store.
  auto again = source->key_for("ws-a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->key, first->key);
  // A second source (a restarted program) finds the same key.
  auto restarted = originals_key_target(secret_service_store());
  EXPECT_EQ(**restarted->existing_key("ws-a"), first->key);
  EXPECT_NE(restarted->key_for("ws-b")->key, first->key);
  ASSERT_TRUE(source->forget_key("ws-a"));
  // The key was forgotten through the other source, so this one must ask the store again and not
  // answer from what it saw before.
  EXPECT_FALSE(*restarted->existing_key("ws-a"));
  EXPECT_TRUE(restarted->existing_key("ws-b").value().has_value());
  // The list is empty even though the key of ws-b still stands: this source does not list its
  // keys.
  EXPECT_TRUE(source->list().empty());
}

TEST(CredentialKeySource, AWrongLengthEntryIsNoKeyAndKeyForReplacesIt) {
  if (velmorrith::testing::ran_in_own_process()) return;
  auto mem = std::make_shared<MemorySecretStore>();
  CredentialKeySource source(mem, "Velmorrith Originals Key");
  // Plants a 16-byte entry where a key has 32 bytes. Looking it up must answer that there is no
  // key, and only key_for may overwrite it.
  mem->put_raw("Velmorrith Originals Key", "ws", std::string(16, 'k'));
  EXPECT_FALSE(*source.existing_key("ws"));
  EXPECT_EQ(mem->raw("Velmorrith Originals Key", "ws")->size(), 16u);  // reading changes nothing
  auto made = source.key_for("ws");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->created);
  EXPECT_EQ(mem->raw("Velmorrith Originals Key", "ws")->size(), 32u);
}

TEST(CredentialKeySource, FailuresPassThroughWithTheirKind) {
  if (velmorrith::testing::ran_in_own_process()) return;
  auto mem = std::make_shared<MemorySecretStore>();
  CredentialKeySource source(mem, "T");
  // A failed read must not be taken for an absent key, or key_for would make a new key over one
  // that exists.
  mem->fail_reads(KeySourceError::denied("the keyring stayed locked"));
  EXPECT_EQ(source.key_for("ws").error(), KeySourceError::denied("the keyring stayed locked"));
  // Reads have to work again, or key_for would stop there and never reach the failing write.
  mem->fail_reads(std::nullopt);
  mem->fail_writes(KeySourceError::failed("secret_service_store_sync failed: boom"));
  EXPECT_EQ(source.key_for("ws").error().text(), "secret_service_store_sync failed: boom");
  EXPECT_EQ(mem->size(), 0u);
}

TEST(CredentialKeySource, ConcurrentFirstUsesMakeOneKey) {
  if (velmorrith::testing::ran_in_own_process()) return;
  auto mem = std::make_shared<MemorySecretStore>();
  CredentialKeySource source(mem, "T");
  // Each thread fills its own element, so the results need no lock.
  std::vector<Key> keys(8);
  {
    // The threads are joined when this block ends, so the comparison below sees every key in
    // place.
    std::vector<std::jthread> threads;
    for (auto& k : keys) threads.emplace_back([&] { k = source.key_for("ws").value().key; });
  }
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  // Equal keys alone could hide a second write of the same value; the count shows that one caller
  // made the key and the other seven found it.
  EXPECT_EQ(mem->writes(), 1);
}

}  // namespace
