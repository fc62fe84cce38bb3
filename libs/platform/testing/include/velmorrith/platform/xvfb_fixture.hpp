#pragma once
// A private X server for tests: Xvfb with one screen of the size asked for, on a display
// number it picks itself (-displayfd), listening on no TCP port. It never touches the user's
// display. The destructor ends it by its pid.
//
//   auto x = XvfbServer::start(1280, 800);
//   ASSERT_TRUE(x) << x.error().message;
//   auto source = screen::make_x11_source((*x)->display());
//
// Nothing of this process's environment changes; hand display() to what should use it (as
// $DISPLAY for a child). A server that cannot start fails start() with the reason and its log.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "velmorrith/support/error.hpp"

namespace velmorrith::platform::screen::testing {

class XvfbServer {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<XvfbServer>> start(unsigned width, unsigned height,
                                                                          unsigned depth = 24);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N"
  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Paints every pixel of the root window with rgb(x, y) (0xRRGGBB), scaled to the visual's
  // colour masks, and waits until the server has drawn it. At depths below 24 only 0 and full
  // intensity of each channel survive exactly.
  [[nodiscard]] support::Result<void> paint(const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& rgb) const;

 private:
  XvfbServer() = default;
  std::filesystem::path dir_;  // the server's log
  std::string display_;
  pid_t pid_ = -1;
};

}  // namespace velmorrith::platform::screen::testing
