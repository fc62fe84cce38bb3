// The parts of the screen layer that need no display server: pictures and the fake source.
#include "velmorrith/platform/screen.hpp"

#include <mutex>

#include "velmorrith/support/try.hpp"

namespace velmorrith::platform::screen {

// Four bytes per pixel, all zero, so the picture starts out as fully transparent black.
RgbaImage blank_image(std::uint32_t width, std::uint32_t height) {
  RgbaImage img;
  img.width = width;
  img.height = height;
  // The cast widens the product before multiplying: on a 64-bit build, 65536 by 65536 would
  // otherwise wrap to 0.
  img.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  return img;
}

// Packs a repeatable colour as red, green, blue, alpha from the high byte down. For id 1, x 2, y
// 3: red 14 + 31 = 45, green 15 + 17 = 32, blue 1 + 1 = 2, giving 0x2D2002FF.
std::uint32_t fake_pixel(std::uint32_t id, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t r = (x * 7 + id * 31) & 0xFF;
  const std::uint32_t g = (y * 5 + id * 17) & 0xFF;
  const std::uint32_t b = ((x ^ y) + id) & 0xFF;
  return (r << 24) | (g << 16) | (b << 8) | 0xFF;
}

// State shared by the source and its monitors, so a monitor stays usable after the source is gone.
// Specs and list_error are set in the constructor and only read afterwards, hence no lock for
// them.
struct FakeSource::Shared {
  std::vector<FakeMonitorSpec> specs;
  std::optional<std::string> list_error;
  mutable std::mutex mutex;
  std::vector<std::uint32_t> captured;  // guarded by mutex
};

namespace {

class FakeMonitor final : public Monitor {
 public:
  FakeMonitor(std::shared_ptr<FakeSource::Shared> shared, std::size_t index)
      : shared_(std::move(shared)), spec_(shared_->specs[index]) {}

  std::uint32_t id() const override { return spec_.id; }
  Answer<std::string> name() const override { return spec_.name; }
  Answer<std::string> fallback_name() const override { return spec_.fallback_name; }
  Answer<std::uint32_t> width() const override { return spec_.width; }
  Answer<std::uint32_t> height() const override { return spec_.height; }
  Answer<bool> is_primary() const override { return spec_.primary; }

  Answer<RgbaImage> capture() const override;

 private:
  // Must stay declared before spec_, which is initialised through it and refers to an element of
  // the shared specs vector. That vector must not be resized while monitors exist.
  std::shared_ptr<FakeSource::Shared> shared_;
  const FakeMonitorSpec& spec_;
};

}  // namespace

// Defined after Shared is complete.
Answer<RgbaImage> FakeMonitor::capture() const {
  {
    std::lock_guard lock(shared_->mutex);
    // Recorded before the error checks, so failed captures are logged too. The lock ends with this
    // block and is not held while the picture is painted.
    shared_->captured.push_back(spec_.id);
  }
  if (spec_.capture_error) return std::unexpected(*spec_.capture_error);
  VEL_TRY(spec_.width);
  VEL_TRY(spec_.height);
  RgbaImage img = blank_image(*spec_.width, *spec_.height);
  std::uint8_t* p = img.pixels.data();
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      // Shifting from the high byte down stores red first whatever the machine's byte order.
      const std::uint32_t v = fake_pixel(spec_.id, x, y);
      *p++ = static_cast<std::uint8_t>(v >> 24);
      *p++ = static_cast<std::uint8_t>(v >> 16);
      *p++ = static_cast<std::uint8_t>(v >> 8);
      *p++ = static_cast<std::uint8_t>(v);
    }
  }
  return img;
}

FakeSource::FakeSource(std::vector<FakeMonitorSpec> monitors, std::optional<std::string> list_error)
    : shared_(std::make_shared<Shared>()) {
  shared_->specs = std::move(monitors);
  shared_->list_error = std::move(list_error);
}

Answer<std::vector<std::unique_ptr<Monitor>>> FakeSource::monitors() {
  if (shared_->list_error) return std::unexpected(*shared_->list_error);
  std::vector<std::unique_ptr<Monitor>> out;
  for (std::size_t i = 0; i < shared_->specs.size(); ++i) out.push_back(std::make_unique<FakeMonitor>(shared_, i));
  return out;
}

// Returns a copy taken under the lock: ids in the order of capture, with repeats kept.
std::vector<std::uint32_t> FakeSource::captured() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->captured;
}

}  // namespace velmorrith::platform::screen
