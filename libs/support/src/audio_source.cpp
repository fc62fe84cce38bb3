/*
 * Gives each audio source two fixed texts, a lower-case wire form and a capitalised debug form; a
 * value outside the enumerators reads as loopback.
 */
#include "velmorrith/support/audio_source.hpp"

namespace velmorrith::support {

std::string_view wire_value(AudioSource source) {
  switch (source) {
    case AudioSource::Mic: return "mic";
    case AudioSource::Loopback: return "loopback";
  }
  return "loopback";
}

std::string_view debug_name(AudioSource source) {
  switch (source) {
    case AudioSource::Mic: return "Mic";
    case AudioSource::Loopback: return "Loopback";
  }
  return "Loopback";
}

}  // namespace velmorrith::support
