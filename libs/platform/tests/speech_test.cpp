// Practice voice: the clip rule, one speaking process at a time with a fake synthesizer, and the
// real espeak-ng speaking into a private sound server's null sink.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "sound_server.hpp"
#include "velmorrith/platform/process.hpp"
#include "velmorrith/platform/speech.hpp"
#include "velmorrith/support_testing/temp_dir.hpp"

namespace velmorrith::platform::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmorrith::testing::make_temp_dir;

// Live children of this process whose command is `name`.
std::vector<int> children_named(const std::string& name) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && line.substr(open + 1, close - open - 1) == name) out.push_back(std::stoi(pid));
  }
  return out;
}

// Threads of this process, as the kernel lists them.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (a hang bound, not a measure) until the thread count is back at `n`: a joined thread's
// entry goes just after the join returns.
bool threads_back_to(std::size_t n) {
  for (int i = 0; i < 1000 && thread_count() != n; ++i) std::this_thread::sleep_for(10ms);
  return thread_count() == n;
}

// A fake "espeak-ng" first on PATH: it records its arguments and what it reads, then sleeps.
class FakeVoice : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("voice");
    const fs::path program = dir_ / "espeak-ng";
    std::ofstream(program) << "#!/bin/sh\n"
                              "if [ \"$1\" = --version ]; then exit 0; fi\n"
                              "echo \"$@\" > \"" << (dir_ / "args").string() << ".$$\"\n"
                              "cat > \"" << (dir_ / "input").string() << ".$$\"\n"
                              "exec sleep 30\n";
    fs::permissions(program, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string recorded(const char* what, int pid) {
    std::ifstream in(dir_ / (std::string(what) + "." + std::to_string(pid)));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string heard(int pid) { return recorded("input", pid); }
  fs::path dir_;
  std::string saved_path_;
  support::SystemClock clock_;
};

TEST(Clip, TrimsAndCutsAtAThousandCharacters) {
  EXPECT_EQ(clip("  hello \n"), "hello");
  EXPECT_EQ(clip(std::string(999, 'a') + " " + std::string(500, 'b')), std::string(999, 'a'));
  std::string accents;
  for (int i = 0; i < 1500; ++i) accents += "\xc3\xa9";  // é: characters, not bytes, count
  EXPECT_EQ(clip(accents).size(), 2000u);
  EXPECT_EQ(clip(" \t "), "");
}

TEST_F(FakeVoice, OneProcessAtATimeAndStopSilencesIt) {
  Speaker speaker(clock_);
  EXPECT_TRUE(speaker.available());
  // 1,500 characters with a space at the cut: the first 999 are read.
  const std::string long_text = std::string(999, 'q') + " " + std::string(500, 'r');
  auto first = std::async(std::launch::async, [&] { return speaker.speak(long_text); });
  for (int i = 0; i < 200 && !speaker.speaking_pid(); ++i) std::this_thread::sleep_for(5ms);
  const auto first_pid = speaker.speaking_pid();
  ASSERT_TRUE(first_pid.has_value());
  for (int i = 0; i < 400 && heard(*first_pid).empty(); ++i) std::this_thread::sleep_for(5ms);
  // A blank text returns at once and leaves the speech alone.
  EXPECT_TRUE(speaker.speak("   ").has_value());
  EXPECT_EQ(speaker.speaking_pid(), first_pid);
  // A second speak replaces the first: its process is killed and reaped, its call returns.
  auto second = std::async(std::launch::async, [&] { return speaker.speak("And replication?"); });
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
  for (int i = 0; i < 200 && speaker.speaking_pid() == first_pid; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_NE(speaker.speaking_pid(), first_pid);
  EXPECT_EQ(heard(*first_pid), std::string(999, 'q'));
  EXPECT_EQ(recorded("args", *first_pid), "-b 1 --stdin\n");  // UTF-8, all of standard input
  speaker.stop();
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(children_named("espeak-ng").empty());
  EXPECT_TRUE(children_named("sleep").empty());
}

TEST_F(FakeVoice, SixteenConcurrentSpeaksLeaveOneProcess) {
  const std::size_t threads_before = thread_count();
  Speaker speaker(clock_);
  std::vector<std::future<std::expected<void, std::string>>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] { return speaker.speak("question " + std::to_string(i)); }));
  }
  // Fifteen calls end as they are replaced; one speaks on.
  int done = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (done < 15 && std::chrono::steady_clock::now() < deadline) {
    done = 0;
    for (auto& c : calls) done += c.wait_for(0ms) == std::future_status::ready;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(done, 15);
  std::this_thread::sleep_for(100ms);
  const std::size_t live = children_named("espeak-ng").size() + children_named("sleep").size();
  EXPECT_EQ(live, 1u);
  speaker.stop();
  for (auto& c : calls) ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
  calls.clear();
  EXPECT_TRUE(children_named("espeak-ng").empty());
  EXPECT_TRUE(children_named("sleep").empty());
  // The calls' own threads are gone and the speaker started none of its own.
  EXPECT_TRUE(threads_back_to(threads_before)) << thread_count() << " threads, " << threads_before << " before";
}

TEST(Voice, WithoutASynthesizer) {
  support::SystemClock clock;
  Speaker speaker(clock, {"no-such-synthesizer-xyz", "--stdin"});
  EXPECT_FALSE(speaker.available());
  EXPECT_EQ(speaker.speak("hello").error(), kNoVoice);
  speaker.stop();  // nothing speaking: nothing happens
}

TEST(Voice, RealEspeakSpeaksIntoANullSinkAndReturnsWhenDone) {
  if (!process::find_program("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
  testing_sound::SoundServer server(make_temp_dir("voice-pulse"));
  ASSERT_TRUE(server.up());
  ::setenv("PULSE_SERVER", server.address().c_str(), 1);
  support::SystemClock clock;
  Speaker speaker(clock);
  EXPECT_TRUE(speaker.available());
  const auto start = std::chrono::steady_clock::now();
  auto spoken = speaker.speak("Tell me about a time you disagreed with a colleague.");
  const auto took = std::chrono::steady_clock::now() - start;
  ::unsetenv("PULSE_SERVER");
  EXPECT_TRUE(spoken.has_value()) << spoken.error();
  EXPECT_GT(took, 500ms);  // it spoke, in real time, before returning
  EXPECT_LT(took, 30s);
  EXPECT_FALSE(speaker.speaking_pid().has_value());
}

}  // namespace
}  // namespace velmorrith::platform::speech
