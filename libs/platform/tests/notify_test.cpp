// Toasts over D-Bus: a private session bus with a notification service written for the test
// receives exactly what was sent; with no bus or no service the toast is dropped with a reason,
// and a stop request cuts a call short.
#include <stdlib.h>

#include <chrono>

#include <gtest/gtest.h>

#include "velmorrith/platform/dbus_testing.hpp"
#include "velmorrith/platform/notify.hpp"

using namespace velmorrith::platform;
namespace bus_fixture = velmorrith::platform::testing;
using namespace std::chrono_literals;

namespace {

// The notifier is given no address, so the private bus must exist before it is used. A toast is
// passed as application name, icon, title and text, and the server's records are compared with
// those four in the same order.
TEST(DbusNotifier, DeliversNameIconTitleAndText) {
  bus_fixture::SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  bus_fixture::NotificationServer server(bus.address());
  ASSERT_TRUE(server.ready());
  auto n = notify::dbus_notifier();
  ASSERT_TRUE(n->show({"Velmorrith", "/tmp/icon.png", "Title", "Some text"}));
  ASSERT_TRUE(n->show({"Velmorrith", "", "Second", "More"}));
  // The records are indexed below without a size check, so both calls must have arrived before
  // they are read.
  ASSERT_TRUE(server.wait_for(2));
  auto calls = server.calls();
  EXPECT_EQ(calls[0].app_name, "Velmorrith");
  EXPECT_EQ(calls[0].app_icon, "/tmp/icon.png");
  EXPECT_EQ(calls[0].summary, "Title");
  EXPECT_EQ(calls[0].body, "Some text");
  // In the desktop notification protocol a replaces_id of 0 asks for a new toast and an
  // expire_timeout of -1 leaves the display time to the server.
  EXPECT_EQ(calls[0].replaces_id, 0u);
  EXPECT_EQ(calls[0].expire_timeout, -1);
  EXPECT_EQ(calls[1].app_icon, "");
  EXPECT_EQ(calls[1].summary, "Second");
}

TEST(DbusNotifier, NoBusOrNoServiceDropsTheToast) {
  {
    bus_fixture::SessionBus bus;  // no service on it
    ASSERT_FALSE(bus.address().empty());
    auto t0 = std::chrono::steady_clock::now();
    auto r = notify::dbus_notifier()->show({"V", "", "T", "B"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("did not take the toast"), std::string::npos) << r.error().message;
    // The clock was started before the notifier was made, so the bound covers connecting as well
    // as the call, with one second of slack over the call's own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, notify::kCallTimeout + 1s);
  }
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The text is copied because changing the environment may invalidate the pointer from getenv.
  // Afterwards the pointer serves just as a flag: null means the variable was unset and has to be
  // unset again at the end.
  std::string saved = old ? old : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto r = notify::dbus_notifier()->show({"V", "", "T", "B"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no session bus");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmorrith-bus", 1);
  // The address is well formed but names a socket that does not exist, so the failure comes from
  // connecting and has a different text from the unset variable above.
  r = notify::dbus_notifier()->show({"V", "", "T", "B"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("could not reach the session bus"), std::string::npos) << r.error().message;
  if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(DbusNotifier, StopRequestedBeforehandCancelsTheCall) {
  bus_fixture::SessionBus bus;
  bus_fixture::NotificationServer server(bus.address());
  ASSERT_TRUE(server.ready());
  std::stop_source stop;
  // Asking for the stop before the call leaves no race: the token is already stopped when show()
  // receives it, and the server must have recorded nothing.
  stop.request_stop();
  EXPECT_FALSE(notify::dbus_notifier()->show({"V", "", "T", "B"}, stop.get_token()));
  EXPECT_TRUE(server.calls().empty());
}

}  // namespace
