// Screenshot encoding beside ImageMagick doing the same work, in one run:
//   - a 3840 × 2160 capture to 2048 wide (Lanczos, three lobes) and JPEG at quality 90, against
//     `convert -filter Lanczos -resize 2048x -quality 90` reading the same raw RGBA pixels;
//   - a join that reaches 10,000 rows: the same capture scaled to 2048 × 1152 below an earlier
//     2048 × 8848 JPEG, encoded as JPEG 90, against `convert earlier.jpg ( capture -filter
//     Lanczos -resize 2048x ) -append -quality 90`.
// Ours is timed from the captured pixels to the base64 text (what the reply's encode_ms
// covers); ImageMagick's from its start to its exit, reading raw pixels, which costs it no
// decoding. ImageMagick runs twice: as it comes (on every core) and held to one thread, as ours
// runs. Each figure is the best of five runs. Goal: a ratio of at most 1.0.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "velmorrith/support/base64.hpp"
#include "windows/screen_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace windows = velmorrith::desktop::windows;
namespace screen = velmorrith::platform::screen;
using Clock = std::chrono::steady_clock;

// Something like a desktop: smooth gradients, flat panels and small high-contrast "text" marks.
screen::RgbaImage desktop_like(std::uint32_t w, std::uint32_t h) {
  screen::RgbaImage img = screen::blank_image(w, h);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      const bool panel = (x / 640 + y / 540) % 2 == 0;
      p[0] = panel ? 240 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = panel ? 240 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = panel ? 245 : 180;
      p[3] = 255;
    }
  }
  // Glyph-sized dark marks on the panels.
  for (int i = 0; i < 60000; ++i) {
    const std::uint32_t x0 = rng() % (w - 8), y0 = rng() % (h - 12);
    for (std::uint32_t y = y0; y < y0 + 10; ++y) {
      for (std::uint32_t x = x0; x < x0 + 6; ++x) {
        if ((rng() & 3) == 0) {
          std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
          p[0] = p[1] = p[2] = 20;
        }
      }
    }
  }
  return img;
}

double best_of(int runs, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
  }
  return best;
}

// Runs a program with its standard output on /dev/null; true when it exits 0.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// ImageMagick spreads its work over every core; this runs it on one, as ours runs.
std::vector<std::string> one_thread(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"env", "MAGICK_THREAD_LIMIT=1"});
  return argv;
}

void write_file(const fs::path& p, const void* data, std::size_t n) {
  std::ofstream out(p, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

void report(const char* what, double ours, double theirs, std::size_t our_bytes, std::uintmax_t their_bytes) {
  std::printf("%-34s %9.1f ms %9.1f ms %7.2fx %10zu B %10ju B\n", what, ours * 1e3, theirs * 1e3, ours / theirs, our_bytes,
              their_bytes);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/velmorrith-shot-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  const bool have_convert = run({"convert", "-version"});
  if (!have_convert) std::printf("ImageMagick's convert is not installed: only our figures are shown\n");

  const screen::RgbaImage shot = desktop_like(3840, 2160);
  const fs::path raw = dir / "capture.rgba";
  write_file(raw, shot.pixels.data(), shot.pixels.size());
  const int runs = 5;

  std::printf("%-34s %12s %12s %8s %12s %12s\n", "", "ours", "ImageMagick", "ratio", "our JPEG", "their JPEG");
  // ---- single capture
  std::size_t our_bytes = 0;
  const double ours = best_of(runs, [&] {
    const screen::RgbaImage scaled = windows::scale_lanczos3(shot, 2048, 1152);
    const std::string jpeg = windows::encode_jpeg(scaled, 90).value();
    const std::string text = velmorrith::support::base64_encode(std::string_view(jpeg));
    our_bytes = jpeg.size();
  });
  const fs::path single = dir / "single.jpg";
  const std::vector<std::string> single_cmd{"convert", "-size", "3840x2160", "-depth", "8", "rgba:" + raw.string(),
                                            "-filter", "Lanczos", "-resize", "2048x", "-quality", "90", single.string()};
  const double theirs = have_convert ? best_of(runs, [&] { run(single_cmd); }) : 0.0;
  const double theirs_one = have_convert ? best_of(runs, [&] { run(one_thread(single_cmd)); }) : 0.0;
  if (have_convert) {
    report("3840x2160 -> 2048x1152 JPEG 90", ours, theirs, our_bytes, fs::file_size(single));
    report("  ImageMagick on one thread", ours, theirs_one, our_bytes, fs::file_size(single));
  }
  else std::printf("3840x2160 -> 2048x1152 JPEG 90: %.1f ms\n", ours * 1e3);

  // ---- join up to 10,000 rows
  const std::string earlier = windows::encode_jpeg(desktop_like(2048, 8848), 90).value();
  const fs::path earlier_file = dir / "earlier.jpg";
  write_file(earlier_file, earlier.data(), earlier.size());
  const std::string earlier_text = velmorrith::support::base64_encode(std::string_view(earlier));
  std::size_t joined_bytes = 0;
  std::uint32_t joined_height = 0;
  const double ours_join = best_of(runs, [&] {
    const screen::RgbaImage joined = windows::join_onto(earlier_text, shot).value();
    const std::string jpeg = windows::encode_jpeg(joined, 90).value();
    const std::string text = velmorrith::support::base64_encode(std::string_view(jpeg));
    joined_bytes = jpeg.size();
    joined_height = joined.height;
  });
  const fs::path joined_file = dir / "joined.jpg";
  const std::vector<std::string> join_cmd{"convert", earlier_file.string(), "(", "-size", "3840x2160", "-depth", "8",
                                          "rgba:" + raw.string(), "-filter", "Lanczos", "-resize", "2048x", ")",
                                          "-append", "-quality", "90", joined_file.string()};
  const double theirs_join = have_convert ? best_of(runs, [&] { run(join_cmd); }) : 0.0;
  const double theirs_join_one = have_convert ? best_of(runs, [&] { run(one_thread(join_cmd)); }) : 0.0;
  if (joined_height != 10000) std::printf("warning: the join is %u rows high\n", joined_height);
  if (have_convert) {
    report("join 2048x8848 + capture -> 10000", ours_join, theirs_join, joined_bytes, fs::file_size(joined_file));
    report("  ImageMagick on one thread", ours_join, theirs_join_one, joined_bytes, fs::file_size(joined_file));
  }
  else std::printf("join to 10000 rows: %.1f ms\n", ours_join * 1e3);
  std::printf("ratio: our time over ImageMagick's (below 1 is faster; goal: at most 1.0)\n");

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
