/*
 * Speaks text by feeding it to a child process, with at most one child at a time. A new speak call
 * kills the running child and takes its place, and stop kills it without a successor. The speak
 * call itself blocks, polling until its own child has ended or is no longer the one in the slot.
 */
#include "velmorrith/platform/speech.hpp"

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::platform::speech {

std::string clip(std::string_view text) {
  std::u32string chars;
  for (std::size_t pos = 0; pos < text.size();) chars.push_back(unicode::decode_next(text, pos));
  std::size_t begin = 0, end = chars.size();
  while (begin < end && unicode::is_white_space(chars[begin])) ++begin;
  while (end > begin && unicode::is_white_space(chars[end - 1])) --end;
  // The limit counts code points, not bytes: at up to 4 bytes each, 1000 of them make at most 4000
  // bytes. The cut can land behind a space, hence the second trim.
  if (end - begin > 1000) {
    end = begin + 1000;
    while (end > begin && unicode::is_white_space(chars[end - 1])) --end;
  }
  std::string out;
  for (std::size_t i = begin; i < end; ++i) unicode::append_utf8(out, chars[i]);
  return out;
}

Speaker::Speaker(support::Clock& clock, std::vector<std::string> program) : clock_(clock), program_(std::move(program)) {}

Speaker::~Speaker() { stop(); }

bool Speaker::available() const {
  std::vector<std::string> argv = {program_.front(), "--version"};
  process::RunOptions quiet;
  quiet.capture_stdout = false;
  auto r = process::run(argv, quiet);
  return r && r->exit_code == 0;
}

void Speaker::stop() {
  auto slot = slot_.lock();
  if (!slot) return;
  if ((*slot)->child) {
    (*slot)->child->kill_and_reap();
    (*slot)->child.reset();
  }
}

std::optional<int> Speaker::speaking_pid() {
  auto slot = slot_.lock();
  if (!slot || !(*slot)->child) return std::nullopt;
  return (*slot)->child->pid();
}

std::expected<void, std::string> Speaker::speak(std::string_view text) {
  const std::string clipped = clip(text);
  if (clipped.empty()) return {};
  std::uint64_t generation = 0;
  {
    auto counter = counter_.lock();
    if (!counter) return std::unexpected(std::string(kVoiceBusy));
    // The number tells calls apart and does not order them: whichever call fills the slot last
    // owns it, even with the lower number.
    generation = ++**counter;
  }
  {
    // Stop, start and store under one lock: two speak calls can never both leave a process
    // running, and whatever the slot held is killed and reaped before it is replaced.
    auto slot = slot_.lock();
    if (!slot) return std::unexpected(std::string(kVoiceBusy));
    if ((*slot)->child) {
      (*slot)->child->kill_and_reap();
      (*slot)->child.reset();
    }
    auto child = process::Child::start(program_);
    if (!child) return std::unexpected(std::string(kNoVoice));
    child->feed_and_close(clipped);  // at most 4 KB: fits the pipe, never blocks
    (*slot)->child.emplace(std::move(*child));
    (*slot)->generation = generation;
  }
  for (;;) {
    {
      auto slot = slot_.lock();
      if (!slot) return {};
      // An empty slot means stop was called, another generation means a later call took over. Both
      // count as success. The slot is unlocked during the sleep, which is what lets those calls
      // in.
      if (!(*slot)->child || (*slot)->generation != generation) return {};
      if ((*slot)->child->has_ended()) {
        (*slot)->child.reset();
        return {};
      }
    }
    clock_.sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace velmorrith::platform::speech
