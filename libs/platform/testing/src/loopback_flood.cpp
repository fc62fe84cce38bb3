/*
 * Opens connections to a port at a steady rate until told to stop, keeps the newest 512 open, and
 * returns how many were opened.
 */
#include "velmorrith/platform/loopback_flood.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <thread>

namespace velmorrith::platform::ipc_testing {

long long flood_loopback(const Flood& flood, const std::atomic<bool>& stop) {
  std::deque<int> open;
  long long opened = 0;
  const auto start = std::chrono::steady_clock::now();
  while (!stop) {
    // Counted from the start, not per tick, so a late wake-up is made up for: at 200 per second,
    // ten are due after 50 ms.
    const auto due = static_cast<long long>(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * flood.per_second);
    while (opened < due && !stop) {
      const int fd = flood.connect(flood.port);
      if (fd < 0) continue;
      if (opened++ % 2 == 1) (void)::send(fd, flood.partial.data(), flood.partial.size(), MSG_NOSIGNAL);
      open.push_back(fd);
      if (open.size() > 512) {
        ::close(open.front());
        open.pop_front();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const int fd : open) ::close(fd);
  return opened;
}

}  // namespace velmorrith::platform::ipc_testing
