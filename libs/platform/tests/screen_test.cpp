// The X11 screen source against a private Xvfb server, and the fake source.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "screen_x11_connections.hpp"
#include "velmorrith/platform/screen.hpp"
#include "velmorrith/platform/xvfb_fixture.hpp"

namespace {

using namespace velmorrith::platform::screen;
using velmorrith::platform::screen::testing::XvfbServer;

// The colour drawn at (x, y): red, green and blue that change with both coordinates.
std::uint32_t pattern(std::uint32_t x, std::uint32_t y) {
  return ((x * 3 + y) & 0xFF) << 16 | ((y * 7) & 0xFF) << 8 | ((x ^ (y * 5)) & 0xFF);
}

// Eight pure colours in 16-pixel bands: what every depth shows exactly.
std::uint32_t bands(std::uint32_t x, std::uint32_t y) {
  const unsigned band = (x / 16 + y / 16) % 8;
  return ((band & 4) ? 0xFF0000u : 0) | ((band & 2) ? 0x00FF00u : 0) | ((band & 1) ? 0x0000FFu : 0);
}

std::uint32_t rgb_at(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

TEST(X11Screen, ListsTheMonitorAndCapturesWhatIsDrawn) {
  auto x = XvfbServer::start(640, 360);
  ASSERT_TRUE(x) << x.error().message;
  ASSERT_TRUE((*x)->paint(pattern));

  auto source = make_x11_source((*x)->display());
  auto monitors = source->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  const Monitor& m = *monitors->front();
  EXPECT_EQ(m.width(), 640u);
  EXPECT_EQ(m.height(), 360u);
  auto name = m.name();
  ASSERT_TRUE(name) << name.error();
  EXPECT_FALSE(name->empty());
  auto fallback = m.fallback_name();
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_FALSE(fallback->empty());
  EXPECT_TRUE(m.is_primary().has_value());
  // The same id names the same monitor on the next listing.
  auto again = source->monitors();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front()->id(), m.id());

  auto shot = m.capture();
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_EQ(shot->width, 640u);
  ASSERT_EQ(shot->height, 360u);
  ASSERT_EQ(shot->pixels.size(), 640u * 360u * 4u);
  std::size_t wrong = 0;
  for (std::uint32_t yy = 0; yy < 360; ++yy) {
    for (std::uint32_t xx = 0; xx < 640; ++xx) {
      if (rgb_at(*shot, xx, yy) != pattern(xx, yy) || shot->pixels[(yy * 640 + xx) * 4 + 3] != 0xFF) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(X11Screen, ReadsOtherPixelLayoutsThroughTheColourMasks) {
  auto x = XvfbServer::start(128, 64, 16);
  ASSERT_TRUE(x) << x.error().message;
  ASSERT_TRUE((*x)->paint(bands));
  auto monitors = make_x11_source((*x)->display())->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  auto shot = monitors->front()->capture();
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(rgb_at(*shot, 0, 0), 0x000000u);
  EXPECT_EQ(rgb_at(*shot, 16, 0), 0x0000FFu);   // band 1
  EXPECT_EQ(rgb_at(*shot, 48, 16), 0xFF0000u);  // band 4
  EXPECT_EQ(rgb_at(*shot, 127, 63), 0x00FF00u);  // band (7 + 3) % 8 = 2
}

TEST(X11Screen, NoServerIsTheLibrarysText) {
  auto monitors = make_x11_source(":65000")->monitors();
  ASSERT_FALSE(monitors);
  EXPECT_EQ(monitors.error(), "cannot open the X display \":65000\"");
}

TEST(X11Screen, AServerThatGoesAwayFailsTheCaptureAndNotTheProcess) {
  auto x = XvfbServer::start(64, 48);
  ASSERT_TRUE(x) << x.error().message;
  auto monitors = make_x11_source((*x)->display())->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  x->reset();  // ends the server
  EXPECT_EQ(monitors->front()->capture().error(), "the connection to the X server was lost");
  EXPECT_EQ(monitors->front()->name().error(), "the connection to the X server was lost");
}

// The commands list and capture from several threads at once, each on a connection of its own
// that it opens and closes; every capture is whole. Connections opened and closed side by side
// once damaged the heap inside the X extension library (its table of all connections), which
// ended this test with a crash or the allocator's abort.
TEST(X11Screen, CapturesFromSeveralThreadsAtOnce) {
  auto x = XvfbServer::start(320, 200);
  ASSERT_TRUE(x) << x.error().message;
  ASSERT_TRUE((*x)->paint(pattern));
  auto source = make_x11_source((*x)->display());
  constexpr int kThreads = 8, kRounds = 25;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds && failures[t].empty(); ++i) {
        auto monitors = source->monitors();
        if (!monitors || monitors->size() != 1) {
          failures[t] = monitors ? "monitors: " + std::to_string(monitors->size()) : monitors.error();
          break;
        }
        auto name = monitors->front()->name();
        auto shot = monitors->front()->capture();
        if (!name || !shot) {
          failures[t] = !name ? name.error() : shot.error();
        } else if (shot->pixels.size() != 320u * 200u * 4u || rgb_at(*shot, 319, 199) != pattern(319, 199)) {
          failures[t] = "a capture that is not the screen";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Counts the connections opened and closed while another open or close is in flight. Each call
// waits inside for a while for a second one to begin, so two that can overlap do, however the
// threads are scheduled; while the source's lock is held around both, no second one can begin
// and each wait runs out.
class InFlight {
 public:
  template <class F>
  auto around(F call) {
    {
      std::unique_lock lk(mutex_);
      ++calls_;
      if (++in_flight_ > 1) {
        ++overlaps_;
        woken_.notify_all();
      } else {
        woken_.wait_for(lk, std::chrono::milliseconds(40), [this] { return in_flight_ > 1; });
      }
    }
    struct Leave {
      InFlight* self;
      ~Leave() {
        std::lock_guard lk(self->mutex_);
        --self->in_flight_;
      }
    } leave{this};
    return call();
  }
  int overlaps() {
    std::lock_guard lk(mutex_);
    return overlaps_;
  }
  int calls() {
    std::lock_guard lk(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  int in_flight_ = 0;
  int overlaps_ = 0;
  int calls_ = 0;
};

// The same lock held to account on every run: threads that list and capture at once never open
// or close a connection while another is being opened or closed. Without the lock around either
// the open or the close, the counter sees them meet on every run, where the crash above comes
// only when the heap damage lands somewhere that matters.
TEST(X11Screen, NoConnectionOpensOrClosesWhileAnotherDoes) {
  auto x = XvfbServer::start(64, 48);
  ASSERT_TRUE(x) << x.error().message;
  auto counter = std::make_shared<InFlight>();
  const auto real = xlib_connections();
  X11Connections counted{[counter, real](const char* d) { return counter->around([&] { return real.open(d); }); },
                         [counter, real](_XDisplay* d) {
                           counter->around([&] {
                             real.close(d);
                             return 0;
                           });
                         }};
  auto source = make_x11_source((*x)->display(), counted);
  constexpr int kThreads = 4, kRounds = 2;
  std::vector<std::string> failures(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        auto monitors = source->monitors();
        if (!monitors || monitors->size() != 1) {
          failures[t] = monitors ? "monitors: " + std::to_string(monitors->size()) : monitors.error();
          return;
        }
        if (auto shot = monitors->front()->capture(); !shot) failures[t] = shot.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(counter->calls(), 2 * kThreads * kRounds);
  EXPECT_EQ(counter->overlaps(), 0);
}

TEST(FakeScreen, ServesItsScriptAndRecordsCaptures) {
  const FakeMonitorSpec small{7, std::string("Fake"), std::string(), 3u, 2u, true, std::nullopt};
  FakeMonitorSpec broken;
  broken.id = 9;
  broken.name = std::unexpected(std::string("no name"));
  broken.capture_error = "gone";
  FakeSource fake({small, broken});
  auto monitors = fake.monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 2u);
  auto shot = (*monitors)[0]->capture();
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 3u);
  EXPECT_EQ(shot->height, 2u);
  const std::uint32_t v = fake_pixel(7, 2, 1);
  EXPECT_EQ(rgb_at(*shot, 2, 1), v >> 8);
  EXPECT_EQ((*monitors)[1]->name().error(), "no name");
  EXPECT_EQ((*monitors)[1]->capture().error(), "gone");
  EXPECT_EQ(fake.captured(), (std::vector<std::uint32_t>{7, 9}));
  FakeSource failing({}, "list failed");
  EXPECT_EQ(failing.monitors().error(), "list failed");
}

}  // namespace
