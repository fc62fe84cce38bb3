// The X11 screen source: XRandR's monitor list (XRRGetMonitors, RandR 1.5) and XGetImage of the
// root window, converted to RGBA through the visual's colour masks.
//
// Xlib reports protocol errors through one process-wide handler. Ours records the error for
// the thread that is waiting on its own connection and passes any other error to the handler
// that was installed before it, so a toolkit that owns its own handler keeps it.
//
// Every use of Xlib here, from opening a connection to closing it, holds one process-wide lock.
// Xlib's own locking (XInitThreads) covers one connection's requests, but not the bookkeeping
// that the extension library keeps for all connections together: RandR registers each new
// connection with libXext, which also registers it with its Generic Event Extension, whose
// table for all connections is made and freed again as connections come and go without a lock.
// Connections opened and closed on several threads at once therefore read and write freed
// memory in libXext, which damages the heap.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <memory>
#include <mutex>

#include "screen_x11_connections.hpp"
#include "velmorrith/platform/screen.hpp"

namespace velmorrith::platform::screen {

namespace {

// The connection that the current thread waits on, and the first error it got.
thread_local Display* t_watched = nullptr;
thread_local std::optional<std::string> t_error;

// Held across every Xlib call of this source, on every thread.
std::mutex g_xlib;

XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;

int record_error(Display* display, XErrorEvent* event) {
  if (display == t_watched && t_watched != nullptr) {
    if (!t_error) {
      char text[256] = {};
      XGetErrorText(display, event->error_code, text, sizeof text);
      t_error = fmt::format("the X server refused the request: {}", text);
    }
    return 0;
  }
  return g_previous != nullptr ? g_previous(display, event) : 0;
}

// A broken connection of ours is reported by the call that met it (see on_connection_lost);
// any other goes to the handler installed before.
int on_io_error(Display* display) {
  if (display == t_watched && t_watched != nullptr) return 0;
  return g_previous_io != nullptr ? g_previous_io(display) : 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous = XSetErrorHandler(&record_error);
    g_previous_io = XSetIOErrorHandler(&on_io_error);
  });
}

// Watches `display` for errors on this thread while in scope.
class ErrorScope {
 public:
  explicit ErrorScope(Display* d) : saved_(t_watched) {
    t_watched = d;
    t_error.reset();
  }
  ~ErrorScope() { t_watched = saved_; }
  // Waits for the server to answer everything sent so far and takes the error, if any.
  std::optional<std::string> sync_and_take() {
    XSync(t_watched, False);
    auto e = std::move(t_error);
    t_error.reset();
    return e;
  }

 private:
  Display* saved_;
};

constexpr std::string_view kLost = "the connection to the X server was lost";

struct XConnection {
  explicit XConnection(std::shared_ptr<const X11Connections> calls) : calls(std::move(calls)) {}
  std::shared_ptr<const X11Connections> calls;  // how this connection is opened and closed
  Display* display = nullptr;
  bool lost = false;  // set by Xlib's exit handler on this connection's thread
  ~XConnection() {
    if (display == nullptr) return;
    const std::lock_guard lock(g_xlib);
    ErrorScope scope(display);  // a server gone by now must not end the process either
    calls->close(display);
  }
};

// Xlib ends the process when a connection breaks unless the exit handler returns: a server
// that goes away fails the call in progress instead.
void on_connection_lost(Display*, void* user_data) { static_cast<XConnection*>(user_data)->lost = true; }

struct MonitorData {
  Atom name = None;
  bool primary = false;
  int x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::optional<RROutput> first_output;
};

// The shift that brings a colour mask's lowest bit to bit 0, and its width in bits.
struct Channel {
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long mask) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    bits = std::popcount(mask);
  }
  std::uint8_t of(unsigned long pixel, unsigned long mask) const {
    if (bits == 0) return 0;
    const unsigned long v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    const unsigned long max = (1ul << bits) - 1;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

RgbaImage to_rgba(XImage* image, std::uint32_t width, std::uint32_t height) {
  RgbaImage out = blank_image(width, height);
  std::uint8_t* dst = out.pixels.data();
  const bool common = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                      image->green_mask == 0x00FF00 && image->blue_mask == 0x0000FF;
  if (common) {
    // Each pixel is the bytes blue, green, red and one unused.
    for (std::uint32_t y = 0; y < height; ++y) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(image->data) + static_cast<std::size_t>(y) * image->bytes_per_line;
      for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 0xFF;
      }
    }
    return out;
  }
  const Channel r(image->red_mask), g(image->green_mask), b(image->blue_mask);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
      const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      dst[0] = r.of(p, image->red_mask);
      dst[1] = g.of(p, image->green_mask);
      dst[2] = b.of(p, image->blue_mask);
      dst[3] = 0xFF;
    }
  }
  return out;
}

class X11Monitor final : public Monitor {
 public:
  X11Monitor(std::shared_ptr<XConnection> conn, MonitorData data) : conn_(std::move(conn)), data_(data) {}

  // The name atom identifies a monitor for as long as the server runs; atoms are 29-bit values.
  std::uint32_t id() const override { return static_cast<std::uint32_t>(data_.name); }

  Answer<std::string> name() const override {
    const std::lock_guard lock(g_xlib);
    ErrorScope scope(conn_->display);
    char* text = XGetAtomName(conn_->display, data_.name);
    auto err = scope.sync_and_take();
    if (conn_->lost) return std::unexpected(std::string(kLost));
    if (text == nullptr) return std::unexpected(err.value_or("the monitor has no name"));
    std::string out(text);
    XFree(text);
    return out;
  }

  Answer<std::string> fallback_name() const override {
    if (!data_.first_output) return std::unexpected(std::string("the monitor has no output"));
    const std::lock_guard lock(g_xlib);
    Display* d = conn_->display;
    ErrorScope scope(d);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
    if (res == nullptr) return std::unexpected(scope.sync_and_take().value_or("the screen resources cannot be read"));
    XRROutputInfo* info = XRRGetOutputInfo(d, res, *data_.first_output);
    std::optional<std::string> name;
    if (info != nullptr) {
      name = std::string(info->name, static_cast<std::size_t>(info->nameLen));
      XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(res);
    auto err = scope.sync_and_take();
    if (conn_->lost) return std::unexpected(std::string(kLost));
    if (!name) return std::unexpected(err.value_or("the monitor's output cannot be read"));
    return *name;
  }

  Answer<std::uint32_t> width() const override { return data_.width; }
  Answer<std::uint32_t> height() const override { return data_.height; }
  Answer<bool> is_primary() const override { return data_.primary; }

  Answer<RgbaImage> capture() const override {
    if (data_.width == 0 || data_.height == 0) return std::unexpected(std::string("the monitor has no pixels"));
    // The server's answer is read under the lock; the picture it left in this process is then
    // the caller's alone (converting and freeing it touch no connection), so the conversion, a
    // pass over every pixel, does not hold the other threads' captures.
    struct Destroy {
      void operator()(XImage* i) const { XDestroyImage(i); }  // a macro over the picture's own free
    };
    std::unique_ptr<XImage, Destroy> image;
    {
      const std::lock_guard lock(g_xlib);
      Display* d = conn_->display;
      ErrorScope scope(d);
      image.reset(XGetImage(d, DefaultRootWindow(d), data_.x, data_.y, data_.width, data_.height, AllPlanes, ZPixmap));
      auto err = scope.sync_and_take();
      if (conn_->lost) return std::unexpected(std::string(kLost));
      if (!image) return std::unexpected(err.value_or("the screen could not be read"));
    }
    return to_rgba(image.get(), data_.width, data_.height);
  }

 private:
  std::shared_ptr<XConnection> conn_;
  MonitorData data_;
};

class X11Source final : public Source {
 public:
  X11Source(std::string display, X11Connections calls)
      : display_(std::move(display)), calls_(std::make_shared<const X11Connections>(std::move(calls))) {}

  Answer<std::vector<std::unique_ptr<Monitor>>> monitors() override {
    install_error_handler();
    // Declared before the lock: a listing that fails closes its connection once the lock is
    // let go, and the closing takes the lock itself.
    auto conn = std::make_shared<XConnection>(calls_);
    const std::lock_guard lock(g_xlib);
    conn->display = calls_->open(display_.empty() ? nullptr : display_.c_str());
    if (conn->display == nullptr) {
      return std::unexpected(fmt::format("cannot open the X display \"{}\"", XDisplayName(display_.empty() ? nullptr : display_.c_str())));
    }
    Display* d = conn->display;
    XSetIOErrorExitHandler(d, &on_connection_lost, conn.get());
    ErrorScope scope(d);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor)) {
      if (conn->lost) return std::unexpected(std::string(kLost));
      return std::unexpected(std::string("the X server has no RandR extension"));
    }
    if (major < 1 || (major == 1 && minor < 5)) {
      return std::unexpected(fmt::format("the X server's RandR {}.{} cannot list monitors (1.5 is needed)", major, minor));
    }
    (void)scope.sync_and_take();
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
    auto err = scope.sync_and_take();
    if (conn->lost) {
      if (list != nullptr) XRRFreeMonitors(list);
      return std::unexpected(std::string(kLost));
    }
    if (list == nullptr && (count < 0 || err)) return std::unexpected(err.value_or("the monitor list cannot be read"));
    std::vector<std::unique_ptr<Monitor>> out;
    for (int i = 0; i < count; ++i) {
      MonitorData m;
      m.name = list[i].name;
      m.primary = list[i].primary != 0;
      m.x = list[i].x;
      m.y = list[i].y;
      m.width = list[i].width > 0 ? static_cast<std::uint32_t>(list[i].width) : 0;
      m.height = list[i].height > 0 ? static_cast<std::uint32_t>(list[i].height) : 0;
      if (list[i].noutput > 0) m.first_output = list[i].outputs[0];
      out.push_back(std::make_unique<X11Monitor>(conn, m));
    }
    if (list != nullptr) XRRFreeMonitors(list);
    return out;
  }

 private:
  const std::string display_;
  const std::shared_ptr<const X11Connections> calls_;
};

}  // namespace

X11Connections xlib_connections() {
  return {[](const char* display) { return XOpenDisplay(display); }, [](Display* display) { XCloseDisplay(display); }};
}

std::unique_ptr<Source> make_x11_source(std::string display, X11Connections connections) {
  return std::make_unique<X11Source>(std::move(display), std::move(connections));
}

std::unique_ptr<Source> make_x11_source(std::string display) {
  return make_x11_source(std::move(display), xlib_connections());
}

}  // namespace velmorrith::platform::screen
