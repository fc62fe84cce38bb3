/*
 * Runs a cloud speech session as one thread per audio source, behind calls that push audio, change
 * the vocabulary and close. Audio reaches a worker through its queue and commands through its
 * channel, while the events of all workers share one channel back. Shared atomics tell the session
 * whether a worker still runs and whether its service has answered. Closing signals every worker,
 * joins the threads and then gathers the totals.
 */
#include <algorithm>
#include <exception>
#include <string>

#include <fmt/core.h>

#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/transcription/cloud_stream.hpp"

namespace velmorrith::transcription::cloud_stream {

namespace {

// Stores false on every way out of the worker's scope.
struct RunningReset {
  const std::shared_ptr<std::atomic<bool>>& running;
  ~RunningReset() { running->store(false); }
};

}  // namespace

// An exception that escapes a thread's function would end the process, so it is written as a
// diagnostic line instead. The guard stands outside the try block and clears the flag on both
// paths, after which push_audio refuses that source.
void worker_thread_main(const std::shared_ptr<std::atomic<bool>>& running, const WorkerBody& body,
                        WorkerInputs inputs) {
  RunningReset reset{running};
  try {
    body(std::move(inputs));
  } catch (const std::exception& e) {
    support::write_diag_line("CS-02", std::string("cloud speech worker stopped by an exception: ") + e.what());
  } catch (...) {
    support::write_diag_line("CS-02", "cloud speech worker stopped by an exception");
  }
}

CloudStreamSession::CloudStreamSession(bool forward_configure)
    : forward_configure_(forward_configure), sent_(std::make_shared<CloudSessionStats>()) {}

Result<std::unique_ptr<CloudStreamSession>> CloudStreamSession::start(const std::vector<AudioSource>& sources,
                                                                      WorkerBody body, bool forward_configure) {
  std::unique_ptr<CloudStreamSession> session(new CloudStreamSession(forward_configure));
  auto [event_sender, event_receiver] = support::make_channel<TranscriptionEvent>();
  session->events_ = std::make_shared<EventReceiver>(std::move(event_receiver));
  session->workers_.reserve(sources.size());
  for (AudioSource source : sources) {
    auto [command_sender, command_receiver] = support::make_channel<StreamCommand>();
    // The worker counts as open before its thread runs, so audio pushed right after start is
    // queued rather than refused.
    SourceWorker worker{source,
                        std::move(command_sender),
                        std::make_shared<CloudAudioQueue>(),
                        std::make_shared<std::atomic<bool>>(true),
                        std::make_shared<std::atomic<std::int64_t>>(0),
                        std::make_shared<std::atomic<bool>>(false),
                        {}};
    WorkerInputs inputs{source,
                        std::move(command_receiver),
                        worker.queue,
                        session->sent_,
                        EventEmitter(event_sender, worker.latest_t_us),
                        session->stop_.get_token(),
                        worker.answered};
    auto thread = support::spawn_named(
        source == AudioSource::Mic ? "cloud-mic" : "cloud-loopback",
        [running = worker.open, body, inputs = std::move(inputs)]() mutable {
          worker_thread_main(running, body, std::move(inputs));
        });
    if (!thread) {
      // A system at its limit of threads: the start fails with its reason, after the workers
      // already started have been closed and joined (the session's destructor), so no worker
      // and no connection outlives it.
      return std::unexpected(TranscriptionError::refused(fmt::format("could not start the cloud speech worker for {}: {}",
                                                                     debug_name(source), thread.error().message)));
    }
    worker.thread = std::move(*thread);
    session->workers_.push_back(std::move(worker));
  }
  return session;
}

CloudStreamSession::~CloudStreamSession() { stop_workers(); }

Status CloudStreamSession::push_audio(AudioSource source, std::span<const float> samples, std::int64_t t_us) {
  SourceWorker* worker = nullptr;
  for (auto& w : workers_) {
    if (w.source == source) {
      worker = &w;
      break;
    }
  }
  if (worker == nullptr) {
    return std::unexpected(TranscriptionError::protocol("no open worker for " + std::string(debug_name(source))));
  }
  if (closed_ || !worker->open->load()) return std::unexpected(TranscriptionError::closed());
  std::int64_t seen = worker->latest_t_us->load();
  // Raises the time but never lowers it: with 700 stored, a push at 500 changes nothing. A failed
  // exchange reloads `seen`, and the loop ends once a time at least as late is there. This
  // precedes the queueing, so a worker that pops the samples finds their time already set.
  while (t_us > seen && !worker->latest_t_us->compare_exchange_weak(seen, t_us)) {
  }
  worker->queue->push(std::vector<float>(samples.begin(), samples.end()));
  // Counts what was handed in, whether or not the queue drops it later.
  pushed_.add(seconds_of(samples.size()));
  return {};
}

// True while at least one worker has no answer; with no workers it is false.
bool CloudStreamSession::awaiting_service() {
  return std::any_of(workers_.begin(), workers_.end(), [](const SourceWorker& w) { return !w.answered->load(); });
}

Status CloudStreamSession::configure(std::vector<KeyTerm> key_terms) {
  // A session that does not forward reports success and leaves the vocabulary unchanged.
  if (!forward_configure_) return {};
  std::vector<std::string> texts;
  texts.reserve(key_terms.size());
  for (auto& term : key_terms) texts.push_back(std::move(term.text));
  // A worker that has ended no longer takes its vocabulary: the session is closed for it.
  for (auto& w : workers_) {
    // Stops at the first ended worker; those before it have already received the new terms.
    if (!w.commands.send(stream_command::Configure{texts})) return std::unexpected(TranscriptionError::closed());
  }
  return {};
}

void CloudStreamSession::stop_workers() {
  // Makes a second call harmless, so the destructor can follow close().
  if (closed_) return;
  closed_ = true;
  // The stop token reaches a worker that is still connecting and reads no commands; Close reaches
  // one that is streaming. All are signalled before the first join, so they wind down side by
  // side.
  stop_.request_stop();
  for (auto& w : workers_) (void)w.commands.send(stream_command::Close{});
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

Result<SessionTotals> CloudStreamSession::close() {
  stop_workers();
  SessionTotals totals;
  totals.audio_seconds = pushed_.audio_seconds();
  // Read after the joins, when no worker is using its queue any more.
  for (const auto& w : workers_) totals.count += w.queue->dropped();
  return totals;
}

}  // namespace velmorrith::transcription::cloud_stream
