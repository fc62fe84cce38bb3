#pragma once
// Running an async command's work on a runtime task, so that the delivering thread is free
// again at once and an exception in the work still answers the caller exactly once.

#include <exception>
#include <utility>

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::base {

namespace command_task_detail {
// True while a wrapper runs inside the task that `read_in_task` started for it.
inline thread_local bool t_inside = false;

template <class F>
void run_guarded(platform::shell::CommandRequest& req, F& work) {
  try {
    work(req);
  } catch (const std::exception& e) {
    req.responder.reply(platform::shell::Reply::error(e.what()));
  } catch (...) {
    req.responder.reply(platform::shell::Reply::error("the command failed unexpectedly"));
  }
}
}  // namespace command_task_detail

// Runs `work(req)` on a runtime task; `work` replies through the request. What it throws is
// answered as an error. Inside a wrapper that already runs in its task (`read_in_task`), the
// work runs right there, on the same worker.
template <class F>
void reply_on_task(platform::shell::CommandRequest req, F work) {
  if (command_task_detail::t_inside) {
    command_task_detail::t_inside = false;  // the work's own calls start their tasks as usual
    command_task_detail::run_guarded(req, work);
    return;
  }
  auto app = req.app;
  app->runtime().spawn([req = std::move(req), work = std::move(work)]() mutable {
    command_task_detail::run_guarded(req, work);
  });
}

// The frame of a task command whose wrapper reads its parameters before handing its work on:
// the matcher returns at once, and the wrapper (parameters, states, then its work) runs in the
// task, on a runtime worker.
template <void (*Wrapper)(platform::shell::CommandRequest)>
void read_in_task(platform::shell::CommandRequest req) {
  auto app = req.app;
  app->runtime().spawn([req = std::move(req)]() mutable {
    struct Inside {
      Inside() { command_task_detail::t_inside = true; }
      ~Inside() { command_task_detail::t_inside = false; }
    } inside;
    Wrapper(std::move(req));
  });
}

}  // namespace velmorrith::desktop::base
