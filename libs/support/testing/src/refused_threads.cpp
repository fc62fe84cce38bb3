// The pthread_create of test programs that link support_refused_threads: the C library's, unless
// the calling thread holds a RefusedThreads whose allowance is spent.
#include "velmorrith/support_testing/refused_threads.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

namespace velmorrith::refused_threads {

namespace {

// -1 while no RefusedThreads lives on this thread.
thread_local int t_allowed = -1;
thread_local int t_asked = 0;

}  // namespace

RefusedThreads::RefusedThreads(int allowed) {
  t_allowed = allowed < 0 ? 0 : allowed;
  t_asked = 0;
}

RefusedThreads::~RefusedThreads() { t_allowed = -1; }

int RefusedThreads::asked() const { return t_asked; }

}  // namespace velmorrith::refused_threads

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using namespace velmorrith::refused_threads;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (t_allowed >= 0 && ++t_asked > t_allowed) return EAGAIN;
  return real(thread, attr, start, arg);
}
