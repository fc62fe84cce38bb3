#pragma once
// The computer's monitors and captures of them as 8-bit RGBA pictures. The X11 source asks the
// X server (XRandR's monitor list, XGetImage of the root window) and works under Xvfb; the
// fake source serves scripted monitors to tests.
//
// Every query may fail with a readable text, which callers pass on as it is.
//
// Thread safety: a `Source` may be asked from several threads at once. Each `monitors()` call
// of the X11 source opens its own connection, shared only by the monitors it returned; one
// list and its monitors belong to one thread at a time.
//
// Cost and locks of the X11 source: every call that speaks to the X server (the listing, the
// monitor's names, a capture's read of the screen, the connection's close when the last monitor
// of a list goes) holds one process-wide lock for its whole round trip, so such calls of all
// threads run one after another, and a slow or stalled server holds them all. Xlib's own locking
// covers one connection's requests but not the bookkeeping its extension library keeps for all
// connections, which opening and closing change; hence the one lock. A capture lets go of it
// once the server has answered: converting the picture to RGBA (a pass over every pixel, some
// milliseconds for a large monitor) runs outside it. A toolkit's own display connection (the
// desktop shell's) is outside this lock and never used here. The source starts no thread and
// keeps nothing between `monitors()` calls; each call opens a connection, which costs a round
// trip to the server and, for XRandR's listing, a few more. The width, height and primary flag
// of a monitor are what the listing said and cost nothing.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmorrith::platform::screen {

// Rows from the top, four bytes a pixel (red, green, blue, alpha).
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

// A blank (all zero) picture of that size.
[[nodiscard]] RgbaImage blank_image(std::uint32_t width, std::uint32_t height);

template <class T>
using Answer = std::expected<T, std::string>;

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Stable for as long as the monitor exists; what a capture request names.
  [[nodiscard]] virtual std::uint32_t id() const = 0;
  [[nodiscard]] virtual Answer<std::string> name() const = 0;
  // A second way to name it, for when name() fails (X11: its first output's name).
  [[nodiscard]] virtual Answer<std::string> fallback_name() const = 0;
  [[nodiscard]] virtual Answer<std::uint32_t> width() const = 0;
  [[nodiscard]] virtual Answer<std::uint32_t> height() const = 0;
  [[nodiscard]] virtual Answer<bool> is_primary() const = 0;
  [[nodiscard]] virtual Answer<RgbaImage> capture() const = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // The monitors in the order the system lists them.
  [[nodiscard]] virtual Answer<std::vector<std::unique_ptr<Monitor>>> monitors() = 0;
};

// The X server named by `display` (empty: $DISPLAY), asked afresh on every monitors() call.
[[nodiscard]] std::unique_ptr<Source> make_x11_source(std::string display = {});

// ---- test double ------------------------------------------------------------------------

// One scripted monitor. A capture is `width` × `height` of fake_pixel(id, x, y) unless
// `capture_error` is set.
struct FakeMonitorSpec {
  std::uint32_t id = 0;
  Answer<std::string> name = std::string("Fake");
  Answer<std::string> fallback_name = std::string();
  Answer<std::uint32_t> width = 1920u;
  Answer<std::uint32_t> height = 1080u;
  Answer<bool> primary = false;
  std::optional<std::string> capture_error;
};

// The RGBA value a fake monitor shows at (x, y): a pattern that differs between neighbours.
[[nodiscard]] std::uint32_t fake_pixel(std::uint32_t id, std::uint32_t x, std::uint32_t y);

class FakeSource final : public Source {
 public:
  explicit FakeSource(std::vector<FakeMonitorSpec> monitors, std::optional<std::string> list_error = std::nullopt);
  [[nodiscard]] Answer<std::vector<std::unique_ptr<Monitor>>> monitors() override;
  // The ids of the monitors captured so far, in order.
  [[nodiscard]] std::vector<std::uint32_t> captured() const;

  struct Shared;  // the specs and the capture record, shared with the monitors handed out

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmorrith::platform::screen
