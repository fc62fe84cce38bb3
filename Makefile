# Entry points. `make test` is what CI runs; `make run` starts the program.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
TSAN_DIR  ?= build-tsan
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps run-deps configure bench-configure build test test-asan test-tsan bench run clean

all: build

# Everything: building, running, the tests and the benchmarks.
deps:
	@bash scripts/install-deps.sh all

# Only what building and running the program needs.
run-deps:
	@bash scripts/install-deps.sh run

$(BUILD_DIR)/build.ninja:
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) >/dev/null

$(ASAN_DIR)/build.ninja:
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORRITH_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" $(CMAKE_ARGS) >/dev/null

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# A build configured before the benchmarks' library was installed (by `make run`, say) looks for
# it again once `make deps` has installed it.
bench-configure: configure
	@if grep -q '^benchmark_DIR:PATH=.*NOTFOUND' $(BUILD_DIR)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD_DIR) >/dev/null; fi

# Every target of the tree, the benchmarks and their helpers too, so a change that breaks one
# fails here; then every test in a process of its own, and beside them every test program run
# whole once with its cases in a random order (the "whole" label; each prints its seed).
test: bench-configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target all benchmarks
	@python3 scripts/check_floors_test.py -q
	@python3 scripts/check_floors.py
	@python3 scripts/check_error_maps_test.py -q
	@python3 scripts/check_error_maps.py
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The tests that show windows, a tray or key grabs run apart, after the rest (whatever the rest
# came to, so one run reports every failure), with full stacks for every allocation (fast
# unwinding stops at the first system library built without frame pointers), so the leak
# suppressions for the desktop libraries' process-wide caches match those libraries' frames and
# no others. Full stacks slow every allocation down too much for the rest.
ASAN_ENV  = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1$(1) \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions.txt \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
DESKTOP_UI_TESTS = ^(platform\.DesktopBackend|desktop\.DesktopFrontEnd|desktop\.DesktopProgram)\.
test-asan: deps $(ASAN_DIR)/build.ninja
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@cd $(ASAN_DIR) && { $(call ASAN_ENV,) ctest --output-on-failure -j $(JOBS) --timeout 600 -LE whole -E '$(DESKTOP_UI_TESTS)'; \
	  rest=$$?; $(call ASAN_ENV,:fast_unwind_on_malloc=0) \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -LE whole -R '$(DESKTOP_UI_TESTS)'; \
	  windows=$$?; [ $$rest -eq 0 ] && [ $$windows -eq 0 ]; }

$(TSAN_DIR)/build.ninja:
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORRITH_TSAN=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" $(CMAKE_ARGS) >/dev/null

# Every test under ThreadSanitizer. setarch -R: this sanitizer cannot map its shadow memory under
# the kernel's full address-space randomisation. A race report fails its test; the suppressions
# cover only libraries built without the sanitizer, whose own synchronisation it cannot see.
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan-suppressions.txt
test-tsan: deps $(TSAN_DIR)/build.ninja
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@cd $(TSAN_DIR) && $(TSAN_ENV) setarch -R ctest --output-on-failure -j $(JOBS) --timeout 900 -LE whole

# Each bench runs with a home and temporary folder of its own, removed when it ends (as every
# test does), so what a bench writes or leaves behind never stays in the machine's /tmp.
bench: bench-configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target all benchmarks
	@for b in $(BUILD_DIR)/bench/*_bench; do [ -x "$$b" ] || continue; echo "== $$b"; \
	  sh cmake/test-home.sh $(CURDIR)/$(BUILD_DIR)/bench-homes "$$b" || exit 1; done

# A first run on a bare machine installs what building and running the program needs, and
# nothing of what only the tests and the benchmarks use.
run: run-deps $(BUILD_DIR)/build.ninja
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target velmorrith
	@exec $(BUILD_DIR)/apps/desktop/velmorrith --print-launch-link $(ARGS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR)
