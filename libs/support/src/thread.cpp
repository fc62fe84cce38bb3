/*
 * Starts threads under a full name kept in thread-local storage and a shortened one given to the
 * system. Both are set before the body runs, so the body can read its name through
 * current_thread_name. Exceptions escaping the body are reported on that thread, and a refused
 * start comes back as an error result.
 */
#include "velmorrith/support/thread.hpp"

#include <pthread.h>

#include <cxxabi.h>

#include <exception>
#include <system_error>

#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/panic.hpp"

namespace velmorrith::support {

namespace {

thread_local std::string t_thread_name;

// The Linux limit is 16 bytes including the terminating NUL.
constexpr std::size_t kMaxSystemNameBytes = 15;

void report_escaped(const std::string& name, std::string_view what) {
  write_diag_line("TH-01", fmt::format("thread '{}' stopped by an exception: {}", name, what));
}

}  // namespace

std::string thread_name_for_system(std::string_view name) {
  if (name.size() <= kMaxSystemNameBytes) return std::string(name);
  // The name has more than 15 bytes here, so name[15], the first byte dropped, can be read. With
  // 14 ASCII bytes and then a two-byte character, it is a continuation byte and the cut moves to
  // 14.
  std::size_t end = kMaxSystemNameBytes;
  // Step back over continuation bytes so the cut falls before a character's first byte.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

Result<std::jthread> spawn_named_thread(std::string name, std::move_only_function<void(std::stop_token)> body) {
  try {
    // The name is copied, not moved, because the handler below still needs it when the thread
    // cannot start.
    return std::jthread([name, body = std::move(body)](std::stop_token stop) mutable {
      t_thread_name = name;
      pthread_setname_np(pthread_self(), thread_name_for_system(name).c_str());
      try {
        body(std::move(stop));
      } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must finish unwinding
      } catch (const std::exception& e) {
        report_escaped_exception(e.what());
        report_escaped(name, e.what());
      } catch (...) {
        report_escaped_exception(std::nullopt);
        report_escaped(name, "an exception that is not a std::exception");
      }
    });
  } catch (const std::system_error& e) {
    const bool no_room = e.code() == std::errc::resource_unavailable_try_again;
    return fail("could not start thread '{}': {}{}", name, e.code().message(),
                no_room ? kThreadRefusedRemedy : std::string_view());
  }
}

const std::string& current_thread_name() { return t_thread_name; }

void join_unless_self(std::jthread& t) {
  if (!t.joinable()) return;
  // A thread cannot join itself. Detaching also leaves t not joinable, so its destructor will not
  // try to join either.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace velmorrith::support
