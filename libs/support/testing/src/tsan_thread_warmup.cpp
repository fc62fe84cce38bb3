// Linked into every test program of a ThreadSanitizer build. The sanitizer starts a thread of
// its own when the program makes its first thread, so a test that counts the process's threads
// before and after starting and joining its own would see one more at the end. One thread made
// and joined before main starts the sanitizer's first, and the tests' counts stay level.
#include <thread>

namespace {

const bool kSanitizerThreadStarted = [] {
  std::thread([] {}).join();
  return true;
}();

}  // namespace
