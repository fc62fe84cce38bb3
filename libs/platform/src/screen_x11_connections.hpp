#pragma once
// How the X11 screen source opens and closes its connections to the X server: Xlib's own
// XOpenDisplay and XCloseDisplay, or a test's wrappers of them. The source makes every open
// and close while holding its process-wide lock (see screen_x11.cpp), so a wrapper sees no
// second open or close begin before its own has ended; the lock's test counts exactly that.
//
// Thread safety: the functions are called from every thread that uses the source, and from
// the thread that drops the last monitor of a listing (the close).

#include <functional>
#include <memory>
#include <string>

#include "velmorrith/platform/screen.hpp"

struct _XDisplay;

namespace velmorrith::platform::screen {

struct X11Connections {
  // Xlib's XOpenDisplay (nullptr: $DISPLAY); nullptr when the server cannot be reached.
  std::function<_XDisplay*(const char* display)> open;
  // Xlib's XCloseDisplay.
  std::function<void(_XDisplay* display)> close;
};

// Xlib's own calls.
[[nodiscard]] X11Connections xlib_connections();

// The X11 source of make_x11_source, opening and closing through `connections`.
[[nodiscard]] std::unique_ptr<Source> make_x11_source(std::string display, X11Connections connections);

}  // namespace velmorrith::platform::screen
