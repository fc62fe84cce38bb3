/*
 * Holds one process-wide hook and runs it when a fatal error or an escaped exception is reported.
 * The hook is called through a copied shared pointer with the mutex released, so it can be
 * replaced while it runs. Afterwards fatal prints and aborts, while report_escaped_exception
 * returns.
 */
#include "velmorrith/support/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace velmorrith::support {

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const PanicHook>& hook_slot() {
  static std::shared_ptr<const PanicHook> h;
  return h;
}
thread_local bool t_in_hook = false;

PanicInfo info_at(std::optional<std::string_view> message, const std::source_location& where) {
  return PanicInfo{message, where.file_name(), where.line(), where.column()};
}

}  // namespace

PanicHook replace_panic_hook(PanicHook hook) {
  auto next = std::make_shared<const PanicHook>(std::move(hook));
  std::lock_guard lk(hook_mutex());
  auto previous = std::move(hook_slot());
  hook_slot() = std::move(next);
  return previous ? *previous : PanicHook{};
}

bool replace_panic_hook_if(const std::function<bool(const PanicHook&)>& is_installed, PanicHook hook) {
  auto next = std::make_shared<const PanicHook>(std::move(hook));
  std::lock_guard lk(hook_mutex());
  const PanicHook none;
  // The test runs under the lock so that no other replacement can slip in before the swap. It must
  // not replace the hook itself, as the mutex is not recursive.
  if (!is_installed(hook_slot() ? *hook_slot() : none)) return false;
  hook_slot() = std::move(next);
  return true;
}

void run_panic_hook(const PanicInfo& info) {
  // A hook that itself calls fatal comes back here; returning lets that inner call print and abort
  // instead of recursing.
  if (t_in_hook) return;
  std::shared_ptr<const PanicHook> hook;
  {
    std::lock_guard lk(hook_mutex());
    hook = hook_slot();
  }
  if (!hook || !*hook) return;
  t_in_hook = true;
  try {
    (*hook)(info);
  } catch (...) {
    // A failing hook changes nothing about the panic itself.
  }
  t_in_hook = false;
}

void fatal(std::string_view message, std::source_location where) {
  run_panic_hook(info_at(message, where));
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

void report_escaped_exception(std::optional<std::string_view> what, std::source_location where) {
  run_panic_hook(info_at(what, where));
}

}  // namespace velmorrith::support
