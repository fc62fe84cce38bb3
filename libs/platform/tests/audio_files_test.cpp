// The WAV-file audio backend's start-up check: a file that cannot be played as a source is
// refused with its name and the reason, instead of giving a capture that runs without sound.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "velmorrith/platform/audio.hpp"

namespace {

namespace fs = std::filesystem;
namespace audio = velmorrith::platform::audio;

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A 16-bit PCM WAV of `frames` silent frames at 48 kHz stereo.
std::string wav_bytes(std::uint32_t frames) {
  const std::uint32_t data = frames * 4;
  std::string w = "RIFF";
  put_le(w, 36 + data, 4);
  w += "WAVEfmt ";
  put_le(w, 16, 4);
  put_le(w, 1, 2);       // PCM
  put_le(w, 2, 2);       // channels
  put_le(w, 48000, 4);   // rate
  put_le(w, 192000, 4);  // bytes per second
  put_le(w, 4, 2);       // block align
  put_le(w, 16, 2);      // bits
  w += "data";
  put_le(w, data, 4);
  w.append(data, '\0');
  return w;
}

class AudioFileCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmorrith-audio-files-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

TEST_F(AudioFileCheck, RefusesWhatCannotBePlayedNamingTheFileAndTheReason) {
  struct Case {
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {dir_ / "missing.wav", "No such file or directory"},
      {write("empty.wav", ""), ""},
      {write("notes.wav", "these are my notes, not sound\n"), ""},
      {write("header-only.wav", wav_bytes(0)), "it holds no audio"},
      {dir_, "not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = audio::check_wav_file(c.path);
    ASSERT_FALSE(r) << c.path;
    const std::string& text = r.error().message;
    EXPECT_TRUE(text.starts_with(c.path.string() + " cannot be read as WAV: ")) << text;
    if (!c.reason.empty()) {
      EXPECT_TRUE(text.ends_with(": " + c.reason)) << text;
    }
    // Every refusal gives a reason, not only the file's name.
    EXPECT_GT(text.size(), (c.path.string() + " cannot be read as WAV: ").size()) << text;
  }
}

TEST_F(AudioFileCheck, AcceptsAWavWithOneFrameOrMore) {
  EXPECT_TRUE(audio::check_wav_file(write("one.wav", wav_bytes(1))));
  EXPECT_TRUE(audio::check_wav_file(write("second.wav", wav_bytes(48000))));
}

}  // namespace
