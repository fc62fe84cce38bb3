// Platform probes over fake trees and real programs: the battery rule and its cache, the disk
// encryption stack, microphone consent against a private sound server, the settings launcher and
// the process runner.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "velmorrith/platform/power.hpp"
#include "velmorrith/platform/probes.hpp"
#include "velmorrith/platform/process.hpp"
#include "velmorrith/support_testing/temp_dir.hpp"
#include "sound_server.hpp"

namespace velmorrith::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmorrith::testing::make_temp_dir;

// Creates the missing parent directories and replaces what the file held. The stream is a
// temporary, so the text is flushed and the file closed by the end of the statement, before a
// probe reads it.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// One power supply of a fake tree. An empty status, online or capacity means that the file is left
// out, not that it is written empty.
struct Supply {
  std::string name, type, status, online, capacity;
};

// Lays out one directory per supply with one small file per attribute, each ending in a newline as
// in the kernel's own tree. An empty list gives an empty directory. The caller removes the tree.
fs::path supply_tree(const std::vector<Supply>& supplies) {
  const fs::path dir = make_temp_dir("power");
  for (const Supply& s : supplies) {
    write(dir / s.name / "type", s.type + "\n");
    if (!s.status.empty()) write(dir / s.name / "status", s.status + "\n");
    if (!s.online.empty()) write(dir / s.name / "online", s.online + "\n");
    if (!s.capacity.empty()) write(dir / s.name / "capacity", s.capacity + "\n");
  }
  return dir;
}

TEST(Power, LowBatteryRuleOverFakeTrees) {
  struct Case {
    std::string name;
    std::vector<Supply> supplies;
    bool low;
  };
  // The boundary lies between 19 and 20: low means less than 20 % with no supply online. A mains
  // or USB supply that is online outweighs a charge of 5 %, even where the battery reports that it
  // is discharging. A missing battery or an unreadable charge counts as not low.
  const std::vector<Case> cases = {
      {"19 % on battery", {{"AC", "Mains", "", "0", ""}, {"BAT0", "Battery", "Discharging", "", "19"}}, true},
      {"20 % on battery", {{"AC", "Mains", "", "0", ""}, {"BAT0", "Battery", "Discharging", "", "20"}}, false},
      {"plugged in at 5 %", {{"AC", "Mains", "", "1", ""}, {"BAT0", "Battery", "Charging", "", "5"}}, false},
      {"USB power at 5 %", {{"usb", "USB", "", "1", ""}, {"BAT0", "Battery", "Discharging", "", "5"}}, false},
      {"no battery", {{"AC", "Mains", "", "1", ""}}, false},
      {"nothing at all", {}, false},
      {"battery of unknown charge", {{"BAT0", "Battery", "Discharging", "", ""}}, false},
  };
  for (const Case& c : cases) {
    const fs::path dir = supply_tree(c.supplies);
    EXPECT_EQ(power::is_low(power::read_power_status(dir)), c.low) << c.name;
    fs::remove_all(dir);
  }
}

TEST(Power, TheAnswerIsCachedForAMinute) {
  const fs::path dir = supply_tree({{"BAT0", "Battery", "Discharging", "", "10"}});
  support::ManualClock clock;
  power::LowBatteryProbe probe(clock, dir);
  EXPECT_TRUE(probe.is_low_battery());
  // From here a fresh reading would answer false, so each true answer below can only come from the
  // cache.
  write(dir / "AC" / "type", "Mains\n");  // plugged in meanwhile
  write(dir / "AC" / "online", "1\n");
  // The clock is moved by hand, so the minute passes without waiting: 30 s, then 59 s, then 60 s
  // after the first reading.
  clock.advance(30s);
  EXPECT_TRUE(probe.is_low_battery());
  clock.advance(29s);
  EXPECT_TRUE(probe.is_low_battery());  // 59 s
  clock.advance(1s);
  EXPECT_FALSE(probe.is_low_battery());  // 60 s: read again
  // One reading at the start and one at 60 s; the two questions between them added none.
  EXPECT_EQ(probe.readings(), 2u);
  // Eight threads asking together within the minute make one reading between them.
  clock.advance(60s);
  std::vector<std::jthread> threads;
  // The cached answer has just run out, so 8 x 100 = 800 questions compete to renew it, and the
  // count may rise only from 2 to 3.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { for (int k = 0; k < 100; ++k) (void)probe.is_low_battery(); });
  // Destroying a jthread joins it, so the questions have all been answered before the readings are
  // counted.
  threads.clear();
  EXPECT_EQ(probe.readings(), 3u);
  fs::remove_all(dir);
}

TEST(DiskEncryption, StacksOverFakeTrees) {
  const fs::path sys = make_temp_dir("sys");
  // Makes a block device in the manner of sysfs: the devices it is built on are links in slaves,
  // and a device-mapper device also has a dm/uuid file. An empty uuid leaves that file out, as for
  // a plain partition. The returned directory is what number() links to.
  auto device = [&](const std::string& name, const std::string& uuid, std::vector<std::string> slaves) {
    const fs::path dev = sys / "devices" / name;
    fs::create_directories(dev / "slaves");
    if (!uuid.empty()) write(dev / "dm" / "uuid", uuid + "\n");
    for (const std::string& s : slaves) fs::create_directory_symlink(sys / "devices" / s, dev / "slaves" / s);
    return dev;
  };
  fs::create_directories(sys / "dev" / "block");
  // Adds the dev/block/major:minor link by which a device is looked up. Devices made without it,
  // such as sda2 and sdb1, can be reached only through the slaves of another.
  auto number = [&](const std::string& mm, const fs::path& dev) { fs::create_directory_symlink(dev, sys / "dev" / "block" / mm); };
  number("8:1", device("sda1", "", {}));
  device("sda2", "", {});
  number("254:0", device("dm-0", "CRYPT-LUKS2-abc-luks", {"sda2"}));
  // This one has no encryption mark of its own: 254:1 leads to dm-1, whose slave dm-0 has a
  // CRYPT-LUKS2 uuid, so the answer must be On. For 254:2 the same walk ends at sdb1 without such
  // a uuid and gives Off.
  number("254:1", device("dm-1", "LVM-xyz", {"dm-0"}));
  device("sdb1", "", {});
  number("254:2", device("dm-2", "LVM-plain", {"sdb1"}));
  using probes::DiskEncryption;
  EXPECT_EQ(probes::disk_encryption_of(8, 1, sys), DiskEncryption::Off);      // plain partition
  EXPECT_EQ(probes::disk_encryption_of(254, 0, sys), DiskEncryption::On);     // LUKS
  EXPECT_EQ(probes::disk_encryption_of(254, 1, sys), DiskEncryption::On);     // LVM on LUKS
  EXPECT_EQ(probes::disk_encryption_of(254, 2, sys), DiskEncryption::Off);    // LVM on a plain disk
  // No link was made for 0:42, and a device that cannot be found must give Unknown and not Off.
  EXPECT_EQ(probes::disk_encryption_of(0, 42, sys), DiskEncryption::Unknown); // overlay, tmpfs
  fs::remove_all(sys);
}

TEST(MicrophoneConsent, RuleAndTheRealSoundServer) {
  using probes::Permission;
  // A denial outweighs a grant, and one grant is enough when nothing denies. The match is exact:
  // "allow" in lower case and "other" count as no answer, and with no answer at all the result is
  // Unknown.
  EXPECT_EQ(probes::decide_consent({"Allow", "Deny", std::nullopt}), Permission::Denied);
  EXPECT_EQ(probes::decide_consent({std::nullopt, "Allow", std::nullopt}), Permission::Granted);
  EXPECT_EQ(probes::decide_consent({"allow", std::nullopt, "other"}), Permission::Unknown);
  EXPECT_EQ(probes::decide_consent({}), Permission::Unknown);

  // The directory exists but holds no socket, so the connection must fail. An unreachable server
  // has to give Unknown, not a denial.
  const fs::path none = make_temp_dir("nopulse");
  ::setenv("PULSE_SERVER", ("unix:" + (none / "absent").string()).c_str(), 1);
  EXPECT_EQ(probes::decide_consent(probes::read_microphone_consent()), Permission::Unknown);
  fs::remove_all(none);
  {
    // The server lives only for this block, and PULSE_SERVER is pointed at it before the consent
    // is read.
    testing_sound::SoundServer server(make_temp_dir("pulse"));
    ASSERT_TRUE(server.up()) << "pulseaudio did not start";
    ::setenv("PULSE_SERVER", server.address().c_str(), 1);
    EXPECT_EQ(probes::decide_consent(probes::read_microphone_consent()), Permission::Granted);
  }
  ::unsetenv("PULSE_SERVER");
}

TEST(Settings, FirstFoundProgramIsLaunchedWithItsFixedArguments) {
  std::vector<std::vector<std::string>> launched;
  // Takes the place of the real launcher: it keeps the argument list and reports success, so no
  // settings window opens.
  auto record = [&](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
    launched.push_back(argv);
    return {};
  };
  // The first program does not exist and the second is the ordinary true command, so the search
  // must pass over the first and launch exactly one entry with its arguments unchanged.
  const std::vector<probes::SettingsProgram> table = {{{"no-such-settings-program-xyz", "sound"}},
                                                      {{"true", "--page", "sound"}}};
  ASSERT_TRUE(probes::open_settings(table, record).has_value());
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{"true", "--page", "sound"}));
  const std::vector<probes::SettingsProgram> missing = {{{"no-such-settings-program-xyz"}}};
  EXPECT_EQ(probes::open_settings(missing, record).error(), "No such file or directory");
}

// Counts this process's direct children that have ended but were not waited for, by reading the
// state and the parent id of each process in /proc.
std::size_t zombie_children() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the fields are counted from the last one. For "12 (a) b) Z 7" the rest after the
    // parenthesis and its space is "Z 7": state Z, parent 7.
    const auto close = line.rfind(')');
    // A process may end between the listing and the read, which leaves the line empty; it is
    // skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == "Z") ++n;
  }
  return n;
}

TEST(Process, RunFeedsStdinCapturesStdoutAndReaps) {
  // 200000 bytes are more than a Linux pipe holds by default (65536). cat stops reading once its
  // own output pipe is full, so run() has to drain the output while it is still feeding the input.
  auto echoed = process::run({"cat"}, {.stdin_text = std::string(200000, 'x')});
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(echoed->exit_code, 0);
  EXPECT_EQ(echoed->stdout_text.size(), 200000u);  // no deadlock on a full pipe either way
  auto failing = process::run({"sh", "-c", "exit 3"});
  ASSERT_TRUE(failing.has_value());
  // A program that ran and failed is a result with its exit code; the error side is for one that
  // could not be started, as in the next check.
  EXPECT_EQ(failing->exit_code, 3);
  EXPECT_EQ(process::run({"no-such-program-xyz"}).error(), "No such file or directory");
  // An argument is never read by a shell.
  auto literal = process::run({"echo", "$(id); `id` & | ;"});
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->stdout_text, "$(id); `id` & | ;\n");

  const fs::path dir = make_temp_dir("launch");
  ASSERT_TRUE(process::launch_detached({"sh", "-c", "echo started > " + (dir / "mark").string()}).has_value());
  // A detached launch does not wait for the program, so the mark is polled for up to 200 x 10 ms =
  // 2 s.
  for (int i = 0; i < 200 && !fs::exists(dir / "mark"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(dir / "mark"));
  EXPECT_EQ(process::launch_detached({"no-such-program-xyz"}).error(), "No such file or directory");
  // Checked last so that it covers the runs and launches above, including those whose program did
  // not exist: none may leave an unreaped child.
  EXPECT_EQ(zombie_children(), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmorrith::platform
