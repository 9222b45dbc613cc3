# One entry point for building and testing; see README.md.
JOBS ?= $(shell nproc)
VENV := .venv
PY := $(VENV)/bin/python
CMAKE_COMMON := -G Ninja -DKIV_BUILD_TESTS=ON

.PHONY: all bootstrap build test test-core test-asan test-tsan install-py test-py bench clean \
	fuzz-build test-fuzz fuzz

all: build

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake -S . -B build/core $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/core -j $(JOBS)

test-core: build
	cd build/core && ctest -j $(JOBS) --output-on-failure --timeout 300

# GCC 12 at -O1 with sanitizers wrongly calls Asio's coroutine-frame delete mismatched.
SAN_CXXFLAGS := -Wno-mismatched-new-delete

# The core tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: bootstrap
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS="$(SAN_CXXFLAGS)" \
	    -DKIV_SANITIZE=address,undefined
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest -j $(JOBS) --output-on-failure --timeout 600

# The runtime's concurrency tests, the HTTP client's and the dispatcher's under ThreadSanitizer.
TSAN_TESTS ?= ^(Rt|ExternalCommand|HttpClient|Discovery|TokenRequest|Dispatcher|ClientConfiguration)
test-tsan: bootstrap
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS="$(SAN_CXXFLAGS) -Wno-tsan" \
	    -DKIV_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS) --target kiv_core_tests
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    ctest -j $(JOBS) -R '$(TSAN_TESTS)' --output-on-failure --timeout 600

install-py: bootstrap
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation \
	    -Cbuild-dir=build/py .

test-py: install-py
	$(PY) -m pytest -q tests/python

# libFuzzer targets for every parser of outside input, built by clang 19 with ASan and UBSan in
# a build of their own, with NDEBUG as shipped (Boost.URL 1.81 asserts wrongly on "t:?").
# test-fuzz runs each over its committed seeds; fuzz runs each for
# FUZZ_SECONDS (FUZZ_TARGETS=json to pick, FUZZ_PARALLEL=2 to run two at once).
FUZZ_CXX ?= clang++-19
FUZZ_SECONDS ?= 60
fuzz-build: bootstrap
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DKIV_BUILD_TESTS=OFF \
	    -DKIV_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
	    -DCMAKE_CXX_FLAGS="-Wno-unknown-warning-option" -DKIV_SANITIZE=fuzzer-no-link,address,undefined
	cmake --build build/fuzz -j $(JOBS) --target kiv_fuzz

test-fuzz: fuzz-build
	tests/fuzz/run.sh seeds build/fuzz

fuzz: fuzz-build
	tests/fuzz/run.sh fuzz build/fuzz $(FUZZ_SECONDS)

test: test-core test-asan test-tsan test-py test-fuzz

bench: bootstrap
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
