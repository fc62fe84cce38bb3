// The stop-signal waiter of the program's main loop: a SIGTERM or SIGINT sent to the process, and
// a stop asked for when the program ends another way (Quit, an installed update), each wake it at
// once. It used to look every 200 ms, which the quit and the join of the waiter both waited for.
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/run_app.hpp"
#include "support/live_program.hpp"

namespace {

using namespace std::chrono_literals;
using velmorrith::desktop::testing_live::kSanitized;
namespace app = velmorrith::desktop::app;

// Far below the 200 ms of a look-again, far above a thread's wake-up on a loaded machine.
constexpr auto kWoken = kSanitized ? 1000ms : 50ms;

TEST(StopSignals, ASignalAndAStopRequestEachWakeTheWaiterAtOnce) {
  sigset_t signals;
  app::take_stop_signals(&signals);  // this thread and the waiters below block them
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    for (const int sig : {SIGTERM, SIGINT, 0}) {
      std::stop_source stop;
      std::promise<bool> result;
      auto taken = result.get_future();
      std::jthread waiter([&] { result.set_value(app::wait_for_stop_signal(signals, stop.get_token())); });
      std::this_thread::sleep_for(20ms);  // inside its wait
      const auto asked = std::chrono::steady_clock::now();
      if (sig != 0) {
        ASSERT_EQ(::kill(::getpid(), sig), 0);
      } else {
        stop.request_stop();
      }
      ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
      EXPECT_LT(std::chrono::steady_clock::now() - asked, kWoken) << "signal " << sig;
      EXPECT_EQ(taken.get(), sig != 0);
    }
  }
}

}  // namespace
