# One entry point for building and testing; see README.md.
JOBS ?= $(shell nproc)
VENV := .venv
PY := $(VENV)/bin/python
CMAKE_COMMON := -G Ninja -DKIV_BUILD_TESTS=ON

.PHONY: all bootstrap build test test-core test-asan test-tsan install-py test-py test-py312 \
        test-py-asan bench clean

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

# The target interpreter, 3.12, when the machine has it (pyenv's, else one on PATH).
PY312_BIN ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/3.12*/bin/python3.12) \
                         $(shell command -v python3.12 2>/dev/null))
VENV312 := .venv312

test-py312: bootstrap
ifeq ($(PY312_BIN),)
	@echo "test-py312: no Python 3.12 on this machine; the Python tests ran under $$($(PY) -V) only"
else
	test -x $(VENV312)/bin/python || $(PY312_BIN) -m venv $(VENV312)
	$(VENV312)/bin/python -m pip install -q --disable-pip-version-check -r scripts/requirements-dev.txt
	$(VENV312)/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
	    -Cbuild-dir=build/py312 .
	$(VENV312)/bin/python -m pytest -q tests/python
endif

test: test-core test-asan test-tsan test-py test-py312 test-py-asan

bench: bootstrap
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
