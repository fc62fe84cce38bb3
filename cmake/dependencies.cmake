# System libraries (Debian packages installed by scripts/install-deps.sh) and the pinned
# artifacts it unpacked under VELMORRITH_DEPS_DIR.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)

set(VELMORRITH_ORT_DIR "${VELMORRITH_DEPS_DIR}/onnxruntime-1.22.0")
set(VELMORRITH_ORT_INCLUDE_DIR "${VELMORRITH_ORT_DIR}/include")
set(VELMORRITH_ORT_LIBRARY "${VELMORRITH_ORT_DIR}/lib/libonnxruntime.so.1")
if(NOT EXISTS "${VELMORRITH_ORT_INCLUDE_DIR}/onnxruntime_c_api.h" OR NOT EXISTS "${VELMORRITH_ORT_LIBRARY}")
  message(FATAL_ERROR "ONNX Runtime is missing under ${VELMORRITH_ORT_DIR}; run scripts/install-deps.sh (make deps)")
endif()
set(VELMORRITH_TREE_SITTER_DIR "${VELMORRITH_DEPS_DIR}/tree-sitter")

# Debian's python3 carries python3-onnx; another python3 earlier on PATH may not.
find_program(VELMORRITH_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VELMORRITH_PYTHON)
  message(FATAL_ERROR "/usr/bin/python3 is needed to generate the test models")
endif()

# The local recognizer's library, opened at run time by absolute path (never linked).
set(VELMORRITH_SHERPA_DIR "${VELMORRITH_DEPS_DIR}/sherpa-onnx-1.13.8")
set(VELMORRITH_SHERPA_LIBRARY "${VELMORRITH_SHERPA_DIR}/lib/libsherpa-onnx-c-api.so")
if(NOT EXISTS "${VELMORRITH_SHERPA_LIBRARY}")
  message(FATAL_ERROR "sherpa-onnx is missing under ${VELMORRITH_SHERPA_DIR}; run scripts/install-deps.sh (make deps)")
endif()
