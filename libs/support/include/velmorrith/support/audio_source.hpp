#pragma once
// The captured audio source: the one vocabulary capture, transcription and the turn policy all
// speak, kept here so a library that only tags audio or text with its source needs nothing more.

#include <cstdint>
#include <string_view>

namespace velmorrith::support {

// The captured audio source of a stream, an utterance or a text. The values index per-source
// slots (mic, then loopback).
enum class AudioSource : std::uint8_t {
  Mic = 0,       // the user's microphone
  Loopback = 1,  // the captured system output: the other party
};
std::string_view wire_value(AudioSource source);  // "mic", "loopback"
std::string_view debug_name(AudioSource source);  // "Mic", "Loopback": the form used in messages

}  // namespace velmorrith::support
