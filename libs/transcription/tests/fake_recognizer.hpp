#pragma once
// A scripted recognizer library for the local tier's tests and bench: each fed chunk takes the
// next scripted step (endpoint flag and result text); the script records what reached it.

#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

#include "velmorrith/transcription/local.hpp"

namespace velmorrith::transcription::testing {

struct FakeStep {
  bool endpoint = false;
  std::optional<std::string> json = std::string(R"({"text":""})");
};

// A result in the library's JSON form. REQUIRES: `text` needs no escaping.
inline std::string result_json(const std::string& text) {
  return R"({"text":")" + text + R"(","tokens":[],"timestamps":[],"is_final":false})";
}
inline FakeStep says(const std::string& text, bool endpoint = false) { return {endpoint, result_json(text)}; }

struct FakeScript {
  mutable std::mutex m;
  // ---- script
  std::deque<FakeStep> steps;              // one per fed chunk; empty: no endpoint, no text
  std::optional<std::string> finish_json;  // the result once the input is finished
  // The library call that throws next ("load", "open_stream", "accept_waveform", "decode",
  // "input_finished", "reset"), once, as the library's runtime does on a model it cannot use;
  // "open_stream_null": the next open makes no stream.
  std::string throws_at;
  // The throw is the system's refusal of memory (std::bad_alloc) instead of the library's words.
  bool out_of_memory = false;
  // Throws when `call` is the scripted one, and clears it. REQUIRES: `m` is held.
  void maybe_throw(std::string_view call) {
    if (throws_at != call) return;
    throws_at.clear();
    if (out_of_memory) throw std::bad_alloc();
    throw std::runtime_error("Load model from /models/" + std::string(call) + ".onnx failed:Protobuf parsing failed.");
  }
  // ---- record
  struct StreamRecord {
    std::string hotwords;
    std::vector<std::vector<float>> fed;
    int resets = 0;
    bool finished = false;
    bool destroyed = false;
  };
  std::vector<StreamRecord> streams;  // in opening order
  int recognizers_alive = 0;

  StreamRecord stream(std::size_t i) const {
    std::lock_guard lk(m);
    return streams.at(i);
  }
  std::size_t stream_count() const {
    std::lock_guard lk(m);
    return streams.size();
  }
};

class FakeStream final : public local::RecognizerStream {
 public:
  FakeStream(std::shared_ptr<FakeScript> s, std::size_t index) : s_(std::move(s)), index_(index) {}
  ~FakeStream() override {
    std::lock_guard lk(s_->m);
    s_->streams[index_].destroyed = true;
  }
  void accept_waveform(int, std::span<const float> samples) override {
    std::lock_guard lk(s_->m);
    s_->maybe_throw("accept_waveform");
    s_->streams[index_].fed.emplace_back(samples.begin(), samples.end());
    if (!s_->steps.empty()) {
      current_ = s_->steps.front();
      s_->steps.pop_front();
    } else {
      current_ = FakeStep{};
    }
    ready_ = true;
  }
  void input_finished() override {
    std::lock_guard lk(s_->m);
    s_->maybe_throw("input_finished");
    s_->streams[index_].finished = true;
    if (s_->finish_json) current_.json = s_->finish_json;
    ready_ = true;
  }
  bool is_ready() override { return ready_; }
  void decode() override {
    std::lock_guard lk(s_->m);
    s_->maybe_throw("decode");
    ready_ = false;
  }
  bool is_endpoint() override { return current_.endpoint; }
  std::optional<std::string_view> result_json() override {
    if (!current_.json) return std::nullopt;
    return std::string_view(*current_.json);
  }
  void reset() override {
    std::lock_guard lk(s_->m);
    s_->maybe_throw("reset");
    s_->streams[index_].resets++;
    current_ = FakeStep{};
  }

 private:
  std::shared_ptr<FakeScript> s_;
  std::size_t index_;
  FakeStep current_;
  bool ready_ = false;
};

class FakeRecognizer final : public local::StreamingRecognizer {
 public:
  explicit FakeRecognizer(std::shared_ptr<FakeScript> s) : s_(std::move(s)) {
    std::lock_guard lk(s_->m);
    s_->recognizers_alive++;
  }
  ~FakeRecognizer() override {
    std::lock_guard lk(s_->m);
    s_->recognizers_alive--;
  }
  std::unique_ptr<local::RecognizerStream> open_stream(std::string_view hotwords) override {
    std::lock_guard lk(s_->m);
    s_->maybe_throw("open_stream");
    if (s_->throws_at == "open_stream_null") {
      s_->throws_at.clear();
      return nullptr;
    }
    s_->streams.push_back({std::string(hotwords), {}, 0, false, false});
    return std::make_unique<FakeStream>(s_, s_->streams.size() - 1);
  }

 private:
  std::shared_ptr<FakeScript> s_;
};

// A loader that hands out fake recognizers over one script and records every config.
struct FakeLoader {
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  std::shared_ptr<std::vector<local::RecognizerConfig>> loads = std::make_shared<std::vector<local::RecognizerConfig>>();
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();

  local::RecognizerLoader loader() const {
    return [script = script, loads = loads, m = m](const local::RecognizerConfig& c)
               -> Result<std::unique_ptr<local::StreamingRecognizer>> {
      {
        std::lock_guard lk(*m);
        loads->push_back(c);
      }
      {
        std::lock_guard lk(script->m);
        script->maybe_throw("load");
      }
      return std::make_unique<FakeRecognizer>(script);
    };
  }
  std::size_t load_count() const {
    std::lock_guard lk(*m);
    return loads->size();
  }
};

}  // namespace velmorrith::transcription::testing
