/*
 * Runs a private Xvfb server on a display number the server picks itself, and can fill its root
 * window with a computed picture. Starting makes a temporary folder for the log, forks the server
 * with one end of a pipe, and waits for the number to come back through it before a trial
 * connection. Painting opens a connection of its own, so only the process id, the folder and the
 * display name are kept between calls. The destructor ends the server and deletes the folder, also
 * when a start fails halfway.
 */
#include "velmorrith/platform/xvfb_fixture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace velmorrith::platform::screen::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void end_process(pid_t pid) {
  // kill() takes 0 as the caller's own process group and -1 as every process it may signal, so an
  // unset id must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + 5s;
  int st = 0;
  while (std::chrono::steady_clock::now() < end) {
    // Polling without blocking lets the server exit on SIGTERM and reaps it at once; after five
    // seconds SIGKILL follows, and then a blocking wait is sure to end.
    if (::waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
}

}  // namespace

support::Result<std::unique_ptr<XvfbServer>> XvfbServer::start(unsigned width, unsigned height, unsigned depth) {
  // Owned from the first line, so each early return below runs the destructor on whatever has been
  // set so far.
  auto s = std::unique_ptr<XvfbServer>(new XvfbServer());
  char tmpl[] = "/tmp/velmorrith-xvfb-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return support::fail("mkdtemp: {}", std::strerror(errno));
  s->dir_ = tmpl;
  const fs::path log = s->dir_ / "xvfb.log";

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return support::fail("pipe: {}", std::strerror(errno));
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  // The write end becomes descriptor 3 of the server, which writes its display number there.
  std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  // These pointers refer into the strings of argv, which must not change until the exec. The list
  // is built before the fork, so the child only has to make system calls.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(devnull, 0);
    ::dup2(log_fd >= 0 ? log_fd : devnull, 1);
    ::dup2(log_fd >= 0 ? log_fd : devnull, 2);
    // dup2 onto the same number does nothing and would leave close-on-exec set, so that case
    // clears the flag by hand; a real dup2 copy starts without it.
    if (ready[1] == 3) ::fcntl(3, F_SETFD, 0);
    else ::dup2(ready[1], 3);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  if (log_fd >= 0) ::close(log_fd);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    ::close(ready[0]);
    return support::fail("could not start Xvfb: {}", std::strerror(errno));
  }
  // From here on the destructor ends the server as well.
  s->pid_ = pid;

  // Ready once the display number arrives (a line such as "12\n").
  std::string number;
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (number.find('\n') == std::string::npos) {
    // The remaining time is worked out anew each round, so an interrupted poll or a number
    // arriving in pieces does not extend the 15 seconds.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{ready[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n <= 0) break;  // the server ended or closed it
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    // The server is ended before its log is read, and the id is cleared so the destructor does not
    // signal a process already reaped.
    end_process(s->pid_);
    s->pid_ = -1;
    return support::fail("Xvfb did not report a display: {}", read_all(log));
  }
  s->display_ = ":" + number;
  // The number is written once the server listens; a first connection confirms it.
  Display* d = XOpenDisplay(s->display_.c_str());
  // The message is built, log included, before s is destroyed and its folder removed.
  if (d == nullptr) return support::fail("Xvfb on {} takes no connection: {}", s->display_, read_all(log));
  XCloseDisplay(d);
  return s;
}

support::Result<void> XvfbServer::paint(const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& rgb) const {
  Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) return support::fail("cannot open {}", display_);
  const int screen = DefaultScreen(d);
  const auto w = static_cast<unsigned>(DisplayWidth(d, screen)), h = static_cast<unsigned>(DisplayHeight(d, screen));
  Visual* visual = DefaultVisual(d, screen);
  // Created without pixels first, because Xlib works out bytes_per_line, padded to 32 bits, and
  // the buffer size depends on it.
  XImage* img = XCreateImage(d, visual, static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0, nullptr, w, h, 32, 0);
  if (img == nullptr) {
    XCloseDisplay(d);
    return support::fail("XCreateImage failed");
  }
  img->data = static_cast<char*>(std::calloc(static_cast<std::size_t>(img->bytes_per_line) * h, 1));
  // Rescales an 8-bit channel to the width of the visual's mask, rounding to nearest. With mask
  // 0xF800 the shift is 11 and max is 31, so 128 gives (128 * 31 + 127) / 255 = 16, placed as
  // 0x8000.
  auto scale = [](std::uint32_t v8, unsigned long mask) -> unsigned long {
    if (mask == 0) return 0;
    const int shift = __builtin_ctzl(mask);
    const unsigned long max = mask >> shift;
    return ((static_cast<unsigned long>(v8) * max + 127) / 255) << shift;
  };
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      const std::uint32_t c = rgb(x, y);
      XPutPixel(img, static_cast<int>(x), static_cast<int>(y),
                scale(c >> 16 & 0xFF, visual->red_mask) | scale(c >> 8 & 0xFF, visual->green_mask) |
                    scale(c & 0xFF, visual->blue_mask));
    }
  }
  XPutImage(d, DefaultRootWindow(d), DefaultGC(d, screen), img, 0, 0, 0, 0, w, h);
  // Waits until the server has handled the request, so other clients see the picture once paint
  // returns.
  XSync(d, False);
  XDestroyImage(img);  // frees the pixel buffer too
  // A server would normally reset when its last client leaves; -noreset keeps the painted root.
  XCloseDisplay(d);
  return {};
}

XvfbServer::~XvfbServer() {
  // The server goes first, since it writes its log in the folder removed next; the error code
  // keeps a failed removal from throwing out of the destructor.
  end_process(pid_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace velmorrith::platform::screen::testing
