# Turns the fitted weights of the three turn-policy models into a C++ source.
#
#   cmake -DIN=<weights file or empty> -DOUT=<generated .cpp> -P turn_model_weights.cmake
#
# The file holds 32-bit little-endian floats: the question, rhetorical and directed-at-user
# weights (384 each, in that order), then their three biases in the same order: 1,155 floats,
# 4,620 bytes. A file of another size or with a value that is not finite stops the build. With no
# file the source holds no weights, and the three models give no verdict.
set(_width 384)
math(EXPR _words "3 * ${_width} + 3")
math(EXPR _bytes "${_words} * 4")

set(_body "")
if(IN)
  if(NOT EXISTS "${IN}")
    message(FATAL_ERROR "turn-model weights ${IN}: no such file")
  endif()
  file(SIZE "${IN}" _size)
  if(NOT _size EQUAL _bytes)
    message(FATAL_ERROR "turn-model weights ${IN}: ${_size} bytes, expected ${_bytes} (3 x ${_width} weights and 3 biases as 32-bit floats)")
  endif()
  file(READ "${IN}" _hex HEX)
  set(_i 0)
  set(_line "")
  while(_i LESS _words)
    math(EXPR _at "${_i} * 8")
    string(SUBSTRING "${_hex}" ${_at} 8 _le)
    string(SUBSTRING "${_le}" 0 2 _b0)
    string(SUBSTRING "${_le}" 2 2 _b1)
    string(SUBSTRING "${_le}" 4 2 _b2)
    string(SUBSTRING "${_le}" 6 2 _b3)
    math(EXPR _exponent "((0x${_b3} & 0x7F) << 1) | ((0x${_b2} & 0x80) >> 7)")
    if(_exponent EQUAL 255)
      message(FATAL_ERROR "turn-model weights ${IN}: value ${_i} is not a finite number")
    endif()
    string(APPEND _line "0x${_b3}${_b2}${_b1}${_b0}u,")
    math(EXPR _i "${_i} + 1")
    math(EXPR _column "${_i} % 8")
    if(_column EQUAL 0)
      string(APPEND _body "    ${_line}\n")
      set(_line "")
    endif()
  endwhile()
  if(_line)
    string(APPEND _body "    ${_line}\n")
  endif()
  set(_table "static constexpr std::uint32_t kWords[] = {\n${_body}  };\n  return kWords;")
else()
  set(_table "return {};")
endif()

set(_source "// Generated from the build's turn-model weights setting; do not edit.
#include <cstdint>
#include <span>

namespace velmorrith::detection {

std::span<const std::uint32_t> built_in_turn_model_words() {
  ${_table}
}

}  // namespace velmorrith::detection
")
# Rewritten only when it changes, so an unchanged setting rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _source)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_source}")
