/*
 * Lists the monitors and takes screenshots, which are returned as base64 text with their size and
 * timings. A capture picks a monitor, grabs its pixels, then either encodes that picture alone or
 * decodes an earlier one and places the new one beneath it. The two commands at the end run this
 * work on the blocking pool and answer with JSON text. Both use one screen source, created on
 * first use.
 */
#include "windows/screen_capture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/args.hpp"
#include "base/command.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/base64.hpp"

namespace velmorrith::desktop::windows {

namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMaxU32 = static_cast<double>(std::numeric_limits<std::uint32_t>::max());

// Rounded half away from zero, kept within 0 to 4294967295 and raised to at least 1.
std::uint32_t side(double v) {
  // Both range tests come before the cast, since converting NaN or an out-of-range double to an
  // integer is undefined. 0.4 gives 1 and 2.5 gives 3.
  const double r = std::round(v);
  if (!(r >= 1.0)) return 1;  // also NaN
  return r >= kMaxU32 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(r);
}

// Whole milliseconds, rounded down.
std::uint64_t millis(Clock::duration d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// The monitor asked for, else the first that says it is primary, else the first.
const platform::screen::Monitor* choose(const std::vector<std::unique_ptr<platform::screen::Monitor>>& monitors,
                                        std::optional<std::uint32_t> display_id) {
  // An id that matches no monitor is not an error; the choice falls through to the primary one.
  if (display_id) {
    for (const auto& m : monitors) {
      if (m->id() == *display_id) return m.get();
    }
  }
  for (const auto& m : monitors) {
    if (m->is_primary().value_or(false)) return m.get();
  }
  // The pointer is owned by the caller's vector, which must stay alive until the capture is done.
  // Null is returned only for an empty vector.
  return monitors.empty() ? nullptr : monitors.front().get();
}

// `mime` views a string literal, so it stays valid when the struct is moved. The width and height
// are those of the encoded picture, which may be smaller than the screen.
struct Encoded {
  std::string bytes;
  std::string_view mime;
  std::uint32_t width = 0, height = 0;
};

// A single capture: PNG when it fits 2048 pixels, else scaled so its longer side is 2048, JPEG.
std::expected<Encoded, std::string> encode_single(const RgbaImage& shot) {
  const std::uint32_t longer = std::max(shot.width, shot.height);
  if (longer <= kMaxSingleSide) {
    VEL_ASSIGN_OR_RETURN(auto png, encode_png(shot));
    return Encoded{std::move(png), "image/png", shot.width, shot.height};
  }
  // One factor for both sides keeps the proportions: 3840 x 2160 gives 2048 / 3840 = 0.533 and so
  // 2048 x 1152. In a very thin picture `side` keeps the shorter side at 1 or more.
  const double factor = static_cast<double>(kMaxSingleSide) / longer;
  const std::uint32_t w = side(shot.width * factor), h = side(shot.height * factor);
  VEL_ASSIGN_OR_RETURN(auto jpeg, encode_jpeg(scale_lanczos3(shot, w, h), kJpegQuality));
  return Encoded{std::move(jpeg), "image/jpeg", w, h};
}

}  // namespace

std::expected<std::vector<wire::DisplayInfo>, std::string> list(platform::screen::Source& source) {
  VEL_ASSIGN_OR_RETURN(auto monitors, source.monitors());
  std::vector<wire::DisplayInfo> out;
  out.reserve(monitors.size());
  for (const auto& m : monitors) {
    wire::DisplayInfo d;
    d.id = m->id();
    // A monitor with neither name readable is still listed, but a width or height that cannot be
    // read fails the whole list.
    if (auto name = m->name()) {
      d.name = std::move(*name);
    } else if (auto second = m->fallback_name()) {
      d.name = std::move(*second);
    }
    VEL_ASSIGN_OR_RETURN(auto w, m->width());
    VEL_ASSIGN_OR_RETURN(auto h, m->height());
    d.width = w;
    d.height = h;
    d.primary = m->is_primary().value_or(false);
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<RgbaImage, std::string> join_onto(std::string_view join_onto, const RgbaImage& shot) {
  VEL_ASSIGN_OR_RETURN(auto bytes, support::base64_decode(join_onto), support::as_text);
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  VEL_ASSIGN_OR_RETURN(auto earlier, Picture::open(view));
  // The size comes from the header: a small file may declare a huge picture, so the limits are
  // checked before a single pixel is decoded.
  const std::uint32_t pw = earlier.width(), ph = earlier.height();
  // The new shot takes the earlier picture's width and its height follows. With 1000 x 500 earlier
  // and a 2000 x 1000 shot, the factor is 0.5, 500 rows are added and the total is 1000 x 1000.
  // The lower bound of 1 avoids dividing by a zero width.
  const double factor = static_cast<double>(pw) / std::max<std::uint32_t>(shot.width, 1);
  const std::uint32_t ah = side(shot.height * factor);
  // Added in 64 bits and then capped, because a 32-bit sum could wrap to a small height and pass
  // the limit check below.
  const std::uint64_t total = static_cast<std::uint64_t>(ph) + ah;
  const std::uint32_t th = total > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                            : static_cast<std::uint32_t>(total);
  if (th > kMaxJoinedHeight || static_cast<std::uint64_t>(pw) * th > kMaxJoinedPixels) {
    return std::unexpected(fmt::format("joined image too large: {}x{}", pw, th));
  }
  VEL_ASSIGN_OR_RETURN(auto top, earlier.decode());
  RgbaImage joined = platform::screen::blank_image(pw, th);
  std::memcpy(joined.pixels.data(), top.pixels.data(), top.pixels.size());
  // Four bytes per pixel and no padding between rows, so the new part begins right after the
  // earlier rows: for 1000 x 500 at byte 2,000,000.
  const std::size_t row_bytes = static_cast<std::size_t>(pw) * 4;
  std::uint8_t* below = joined.pixels.data() + static_cast<std::size_t>(ph) * row_bytes;
  // Equal widths make the factor 1, so the pixels can be copied without resampling. The smaller of
  // the two sizes keeps the copy within both the shot's data and the rows reserved for it.
  if (shot.width == pw) {
    std::memcpy(below, shot.pixels.data(), std::min(shot.pixels.size(), static_cast<std::size_t>(ah) * row_bytes));
  } else {
    const RgbaImage scaled = scale_lanczos3(shot, pw, ah);
    std::memcpy(below, scaled.pixels.data(), scaled.pixels.size());
  }
  return joined;
}

std::expected<wire::ScreenshotResult, std::string> capture(platform::screen::Source& source,
                                                           std::optional<std::uint32_t> display_id,
                                                           const std::optional<std::string>& join) {
  const auto start = Clock::now();
  VEL_ASSIGN_OR_RETURN(auto monitors, source.monitors());
  const platform::screen::Monitor* monitor = choose(monitors, display_id);
  if (monitor == nullptr) return std::unexpected(std::string(kNoMonitor));
  VEL_ASSIGN_OR_RETURN(auto shot, monitor->capture());
  const auto captured = Clock::now();

  Encoded enc;
  if (!join) {
    VEL_ASSIGN_OR_RETURN(auto single, encode_single(shot));
    enc = std::move(single);
  } else {
    VEL_ASSIGN_OR_RETURN(auto joined, join_onto(*join, shot));
    VEL_ASSIGN_OR_RETURN(auto jpeg, encode_jpeg(joined, kJpegQuality));
    enc = Encoded{std::move(jpeg), "image/jpeg", joined.width, joined.height};
  }
  wire::ScreenshotResult r;
  r.image = support::base64_encode(std::string_view(enc.bytes));
  r.mime = std::string(enc.mime);
  r.width = enc.width;
  r.height = enc.height;
  // Counts the encoded picture before base64, which makes the text about a third longer.
  r.bytes = enc.bytes.size();
  // Capture time includes listing the monitors. Encoding time covers everything after the grab:
  // decoding and joining an earlier picture, compression and base64.
  r.capture_ms = millis(captured - start);
  r.encode_ms = millis(Clock::now() - captured);
  return r;
}

// ---- command bodies ------------------------------------------------------------------------

platform::screen::Source& system_source() {
  // Initialisation of a local static is thread-safe, which matters because the commands call this
  // from pool threads that may arrive together.
  static const std::unique_ptr<platform::screen::Source> source = platform::screen::make_x11_source();
  return *source;
}

namespace {

// Runs `fn` on the blocking pool from the command's task and answers with its JSON text or its
// error.
template <class... P, class F>
void on_blocking_pool(CommandRequest req, base::Params<P...> params, F fn) {
  base::on_task(std::move(req), std::move(params), [fn](CommandRequest& req, auto... values) -> base::Answer {
    // The job runs on another thread, so it takes its own copies of `fn` and the argument values.
    auto join = req.app->runtime().spawn_blocking([fn, values...] { return fn(values...); });
    // Two results are unwrapped in turn: first whether the job itself finished, then what `fn`
    // returned. Either error becomes the command's answer.
    VEL_ASSIGN_OR_RETURN(auto result, join.get());
    VEL_ASSIGN_OR_RETURN(auto text, std::move(result));
    return Reply::ok(std::move(text));
  });
}

}  // namespace

void list_displays(CommandRequest req) {
  on_blocking_pool(std::move(req), base::args(), []() -> std::expected<std::string, std::string> {
    VEL_ASSIGN_OR_RETURN(auto displays, list(system_source()));
    return wire::write(displays);
  });
}

void capture_screenshot(CommandRequest req) {
  on_blocking_pool(std::move(req), base::args(base::optional_unsigned_int("displayId", 32), base::optional_text("joinOnto")),
                   [](const std::optional<std::uint64_t>& id,
                      const std::optional<std::string>& join) -> std::expected<std::string, std::string> {
                     std::optional<std::uint32_t> display_id;
                     // The narrowing relies on the 32-bit width given for displayId above.
                     if (id) display_id = static_cast<std::uint32_t>(*id);
                     VEL_ASSIGN_OR_RETURN(auto shot, capture(system_source(), display_id, join));
                     return wire::write(shot);
                   });
}

}  // namespace velmorrith::desktop::windows
