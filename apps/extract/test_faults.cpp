// velmorrith-extract-test: the helper with switches that make it misbehave on purpose, for the
// tests of the runner (a loop, a crash, garbage on the output, ...). Never installed or shipped;
// the program runs velmorrith-extract, which has none of them.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmorrith/doc-extract/helper.hpp"
#include "velmorrith/support/file_io.hpp"

namespace {

constexpr int kExitFault = 70;
constexpr int kExitIo = 71;

int run_test_fault(const std::string& fault) {
  if (fault == "loop") {
    volatile std::uint64_t spin = 0;
    for (;;) spin = spin + 1;
  }
  if (fault == "segv") {
    ::raise(SIGSEGV);
    return kExitFault;
  }
  if (fault == "abort") std::abort();
  if (fault == "exit") return 3;
  if (fault == "alloc") {
    std::vector<std::unique_ptr<char[]>> hog;
    for (;;) {
      hog.emplace_back(new char[64u << 20]);  // ends in std::bad_alloc under the limit
      hog.back()[0] = '\1';
    }
  }
  if (fault == "tight-memory") {
    // The reader then runs with 16 MiB of address space to spare.
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (16u << 20);
    const rlimit r{limit, limit};
    return pages > 0 && ::setrlimit(RLIMIT_AS, &r) == 0 ? -1 : kExitFault;
  }
  if (fault == "garbage") {
    // Well framed, but with a status byte that means nothing.
    const std::string answer = std::string("VXR4") + std::string("\x07\0\0\0\0\0\0\0", 8) + "garbageEND!";
    return velmorrith::support::write_all(1, answer) ? 0 : kExitIo;
  }
  if (fault == "flood") {
    const std::string chunk(1 << 20, 'x');
    for (;;) {
      if (!velmorrith::support::write_all(1, chunk)) return kExitIo;
    }
  }
  if (fault == "close-and-loop") {
    ::close(1);
    volatile std::uint64_t spin = 0;
    for (;;) spin = spin + 1;
  }
  if (fault == "orphan") {
    // A grandchild that holds the output open and would outlive the helper.
    if (::fork() == 0) {
      for (;;) ::pause();
    }
    return -1;
  }
  if (fault.starts_with("hold-ms=")) {
    std::uint64_t ms = 0;
    const char* b = fault.data() + 8;
    const char* e = fault.data() + fault.size();
    if (std::from_chars(b, e, ms).ec == std::errc()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return -1;
  }
  if (fault.starts_with("write-file=")) {
    // Tries to create a file; the helper must not be able to.
    std::FILE* f = std::fopen(fault.substr(11).c_str(), "w");
    const bool created = f != nullptr && std::fputs("x", f) >= 0 && std::fflush(f) == 0;
    if (f != nullptr) std::fclose(f);
    return created ? 0 : 4;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  static const velmorrith::doc_extract::HelperHooks hooks{&run_test_fault};
  return velmorrith::doc_extract::helper_main(argc, argv, &hooks);
}
