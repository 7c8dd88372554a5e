# The two set-up commands: `make demo` (run the program) and `make test` (run every test).
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
WINDOWS_BUILD ?= build-windows
FUZZ_SECONDS ?= 20
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=
# Compiler-cache hits across clones and build folders of the same tree.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all bootstrap configure build test test-unit test-asan test-tsan fuzz bench demo lint clean \
        windows test-windows

all: build

bootstrap:
	@./scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: bootstrap $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600
	$(MAKE) --no-print-directory test-tsan
	@if [ -f fuzz/CMakeLists.txt ]; then $(MAKE) --no-print-directory fuzz; fi

test-asan: bootstrap
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIO_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 900 -LE 'ui|e2e'

# The engine's tests under ThreadSanitizer (any report fails the run; so
# does a binary still running after 15 minutes, a hang).
TSAN_TESTS = tests/unit/device/device_unit_test tests/integration/engine/engine_test \
             tests/integration/engine/engine_netns_test tests/unit/proxycore/proxycore_test \
             tests/integration/proxycore/proxycore_engine_test
test-tsan: bootstrap
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIO_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(notdir $(TSAN_TESTS))
	cd $(TSAN_BUILD) && for t in $(TSAN_TESTS); do \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" timeout -k 10 900 ./$$t || \
	    { echo "test-tsan: $$t failed or hung"; exit 1; }; done

# Each libFuzzer target runs for FUZZ_SECONDS on its seed corpus.
fuzz: bootstrap
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DTAVRIO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	./scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# clang-tidy (.clang-tidy) over every source file under src/, with the
# compile commands of $(BUILD); fails on any finding. Not part of `test`:
# it takes minutes.
lint: configure
	run-clang-tidy -quiet -p $(BUILD) -j $(JOBS) '^$(CURDIR)/src/.*\.cpp$$'

bench: build
	./scripts/run-benchmarks $(BUILD)

# Builds only what the demo runs.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target tavrio dev-backend awg-tunnel vless-test-server
	./scripts/demo $(BUILD)

# The portable core cross-built for 64-bit Windows with MinGW-w64. The
# target's libraries are built once from Debian's source packages into a
# cache outside the tree (scripts/mingw-deps; TAVRIO_MINGW_DEPS overrides).
windows:
	@./scripts/bootstrap windows
	@./scripts/mingw-deps
	@deps=$$(./scripts/mingw-deps --prefix) && \
	  if [ ! -f $(WINDOWS_BUILD)/build.ninja ] || \
	     ! grep -qx "TAVRIO_MINGW_DEPS:PATH=$$deps" $(WINDOWS_BUILD)/CMakeCache.txt; then \
	    cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake \
	      -DTAVRIO_MINGW_DEPS:PATH=$$deps $(CMAKE_FLAGS); \
	  fi
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# Its unit tests under Wine (a Wine prefix of the build folder's own, one
# wine server kept up for the whole run); cases labelled linux-only are left
# out.
test-windows: windows
	cd $(WINDOWS_BUILD) && $(CURDIR)/scripts/wine-session "$$PWD/wineprefix" \
	  ctest -j $(JOBS) --output-on-failure --timeout 600 -LE linux-only

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD)
