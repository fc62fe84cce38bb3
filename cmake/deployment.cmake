# Deployment settings of the downloads: the product's hosts, the public model hub, and the pin of
# every model file the program may fetch. The defaults are the published files' SHA-256 digests;
# a build may set any pin empty, and the model it belongs to is then not available in that build
# (nothing is ever downloaded for it). A pin that is set must be 64 lowercase hexadecimal digits.
set(VELMORRITH_DOWNLOAD_HOST "https://downloads.velmorrith.com" CACHE STRING "The product's download host")
set(VELMORRITH_STORAGE_MIRROR "https://mirror.velmorrith.com" CACHE STRING "The download host's storage mirror")
set(VELMORRITH_MODEL_HUB "https://huggingface.co" CACHE STRING "The public model hub")
set(VELMORRITH_SPEECH_MODEL_UPSTREAM
    "https://huggingface.co/csukuangfj/sherpa-onnx-streaming-zipformer-en-2023-06-21/resolve/main"
    CACHE STRING "The public model hub's folder of the local speech model files")
# The voice activity model's copy at its publisher; it names the release's tag, since the same
# path on the default branch serves later versions with other digests. Empty: none is asked.
set(VELMORRITH_VOICE_MODEL_UPSTREAM
    "https://raw.githubusercontent.com/snakers4/silero-vad/v5.1.2/src/silero_vad/data/silero_vad.onnx"
    CACHE STRING "The publisher's copy of the voice activity model")

# Empty fields (a pin left unset) count as list elements.
cmake_policy(SET CMP0007 NEW)
# name|default|what it pins
set(_velmorrith_pins
  "VELMORRITH_PIN_EMBEDDER_MODEL|afdb6f1a0e45b715d0bb9b11772f032c399babd23bfc31fed1c170afc848bdb1|the embedder's graph"
  "VELMORRITH_PIN_EMBEDDER_VOCAB|07eced375cec144d27c900241f3e339478dec958f92fddbc551f295c992038a3|the embedder's vocab.txt"
  "VELMORRITH_PIN_RERANKER_MODEL|a13ec391ca99f49886694e12d3e800521f36d4267d7d448c34421c541a2baf50|the reranker's graph"
  "VELMORRITH_PIN_RERANKER_VOCAB|07eced375cec144d27c900241f3e339478dec958f92fddbc551f295c992038a3|the reranker's vocab.txt"
  "VELMORRITH_PIN_ANSWER_CHECK_MODEL||the answer check's graph"
  "VELMORRITH_PIN_ANSWER_CHECK_VOCAB||the answer check's vocab.txt"
  "VELMORRITH_PIN_REPEAT_CHECK_MODEL||the repeat check's graph"
  "VELMORRITH_PIN_REPEAT_CHECK_TOKENIZER||the repeat check's tokenizer.json"
  "VELMORRITH_PIN_MULTILINGUAL_MODEL|6c2513767fb63d008a4377bef7a7a3555433d9436342bb53e35a3a72ffc52d4b|the multilingual reranker's graph"
  "VELMORRITH_PIN_MULTILINGUAL_TOKENIZER|62c24cdc13d4c9952d63718d6c9fa4c287974249e16b7ade6d5a85e7bbb75626|the multilingual reranker's tokenizer.json"
  "VELMORRITH_PIN_SPEECH_ENCODER|32c98281c7bd8b63e3e142d007251b37f120572e8fdea9a4f5a79ce22b10ec4f|the speech model's encoder"
  "VELMORRITH_PIN_SPEECH_DECODER|9da02b77cb08826756ec6a88635f35a40374e4164e7c6359121a9145958a6ceb|the speech model's decoder"
  "VELMORRITH_PIN_SPEECH_JOINER|831477d390e59a61f1b6a6f763b9903e6c6366ff6034f1ddba613be82637122f|the speech model's joiner"
  "VELMORRITH_PIN_SPEECH_TOKENS|49e3c2646595fd907228b3c6787069658f67b17377c60aeb8619c4551b2316fb|the speech model's tokens.txt"
  "VELMORRITH_PIN_VOICE_MODEL|2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f|the voice activity model")

# Whether every pin and upstream has its published value (the test that holds the defaults to
# the published table only applies then).
set(VELMORRITH_PINS_ARE_PUBLISHED ON)
if(NOT VELMORRITH_MODEL_HUB STREQUAL "https://huggingface.co" OR NOT VELMORRITH_SPEECH_MODEL_UPSTREAM STREQUAL
   "https://huggingface.co/csukuangfj/sherpa-onnx-streaming-zipformer-en-2023-06-21/resolve/main" OR
   NOT VELMORRITH_VOICE_MODEL_UPSTREAM STREQUAL
   "https://raw.githubusercontent.com/snakers4/silero-vad/v5.1.2/src/silero_vad/data/silero_vad.onnx")
  set(VELMORRITH_PINS_ARE_PUBLISHED OFF)
endif()
foreach(_entry ${_velmorrith_pins})
  string(REPLACE "|" ";" _fields "${_entry}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _default)
  list(GET _fields 2 _what)
  set(${_name} "${_default}" CACHE STRING "SHA-256 pin of ${_what} (empty: not available in this build)")
  if(NOT "${${_name}}" STREQUAL "" AND NOT "${${_name}}" MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${_name} must be empty or 64 lowercase hexadecimal digits")
  endif()
  string(LENGTH "${${_name}}" _len)
  if(NOT _len EQUAL 0 AND NOT _len EQUAL 64)
    message(FATAL_ERROR "${_name} must be empty or 64 lowercase hexadecimal digits")
  endif()
  if(NOT "${${_name}}" STREQUAL "${_default}")
    set(VELMORRITH_PINS_ARE_PUBLISHED OFF)
  endif()
endforeach()
