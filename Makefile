# One entry point for building and testing; see README.md.
# All the CPUs this process may use (its affinity, capped by a cgroup CPU quota).
ifndef JOBS
JOBS := $(shell scripts/cpus)
endif
VENV := .venv
PY := $(VENV)/bin/python
# Warnings are errors in these builds (and so in CI); KIV_WERROR=OFF for a newer compiler.
KIV_WERROR ?= ON
CMAKE_COMMON := -G Ninja -DKIV_BUILD_TESTS=ON -DKIV_WERROR=$(KIV_WERROR)

.PHONY: all bootstrap core-libs build test test-core test-asan test-tsan install-py test-py test-py312 \
        test-py-asan test-e2e test-fuzz test-freebsd fuzz-build fuzz run bench clean format \
        format-check wheel test-wheel

all: build

# scripts/bootstrap installs what the build and the tests need. Targets depend on its stamp, so
# it runs again only when one of its inputs changed (or the venv holding the stamp is gone);
# `make bootstrap` runs it anyway.
BOOTSTRAP_STAMP := $(VENV)/.bootstrap-done
BOOTSTRAP_INPUTS := scripts/bootstrap scripts/requirements-dev.txt tests/e2e/node/package-lock.json \
                    tests/python/node/package-lock.json

$(BOOTSTRAP_STAMP): $(BOOTSTRAP_INPUTS)
	scripts/bootstrap
	touch $@

bootstrap:
	scripts/bootstrap
	touch $(BOOTSTRAP_STAMP)

# The source files clang-format keeps to .clang-format, tracked or new (git's ignore rules apply).
CLANG_FORMAT := $(VENV)/bin/clang-format
FORMAT_FILES = $(shell git ls-files --cached --others --exclude-standard -- \
                   'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp')

# Lists the files that differ from their formatted text; `make format` rewrites them.
format-check: $(BOOTSTRAP_STAMP)
	@test -n "$(FORMAT_FILES)" || { echo "format-check: no files found (git ls-files)" >&2; exit 1; }
	@report=$$($(CLANG_FORMAT) --dry-run --ferror-limit=1 $(FORMAT_FILES) 2>&1) || \
	    { echo "$$report" >&2; exit 1; }; \
	unformatted=$$(echo "$$report" | \
	    sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u); \
	if [ -n "$$unformatted" ]; then \
	    echo "$$unformatted"; \
	    echo "format-check: $$(echo "$$unformatted" | wc -l) files are not formatted; run 'make format'" >&2; \
	    exit 1; \
	fi

format: $(BOOTSTRAP_STAMP)
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

# Debug info -g1 (line tables and functions: backtraces, sanitizer reports) in the test builds:
# full -g costs a third more compile time. The core tests build at the shipped optimisation
# (pyproject.toml: Release) so that the Python test builds link the same core libraries.
CORE_CONFIGURE = cmake -S . -B build/core $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g1"
ASAN_CONFIGURE = cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DKIV_SANITIZE=address,undefined

build: $(BOOTSTRAP_STAMP)
	$(CORE_CONFIGURE)
	cmake --build build/core -j $(JOBS)

# LAYER=auth builds and runs one layer's tests only (ctest labels, see tests/core/CMakeLists.txt).
test-core: $(BOOTSTRAP_STAMP)
	$(CORE_CONFIGURE)
	cmake --build build/core -j $(JOBS) $(if $(LAYER),--target kiv_$(LAYER)_tests)
	cd build/core && ctest -j $(JOBS) $(if $(LAYER),-L '^$(LAYER)$$') --output-on-failure --timeout 300

# The core tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: $(BOOTSTRAP_STAMP)
	$(ASAN_CONFIGURE)
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest -j $(JOBS) --output-on-failure --timeout 600

# The tests labelled concurrency (the runtime's, the HTTP client's, the dispatcher's...; listed
# in tests/core/CMakeLists.txt) under ThreadSanitizer.
test-tsan: $(BOOTSTRAP_STAMP)
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS="-Wno-tsan" \
	    -DKIV_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS) --target kiv_concurrency_tests
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    ctest -j $(JOBS) -L '^concurrency$$' --output-on-failure --timeout 600

# The test builds of the extension carry its test hooks (tests/python/hooks.py), which
# `pip install .` leaves out; the Makefile's test runs fail rather than skip without them.
TEST_HOOKS := -Ccmake.define.KIV_TEST_HOOKS=ON
test-py test-py312 test-py-asan: export KIV_REQUIRE_TEST_HOOKS := 1

# The Python test builds compile src/python only, once per interpreter and flavour, and link the
# core libraries of build/core (build/asan for test-py-asan): KIV_CORE_DIR in CMakeLists.txt.
# `pip install .` without it compiles the core itself.
core-libs: $(BOOTSTRAP_STAMP)
	$(CORE_CONFIGURE)
	cmake --build build/core -j $(JOBS) --target kiv_core_libs
PIP_INSTALL = CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(1) -m pip install -q --disable-pip-version-check \
    --no-build-isolation -Ccmake.define.KIV_WERROR=$(KIV_WERROR) \
    -Ccmake.define.KIV_CORE_DIR=$(abspath build/core) -Cbuild-dir=$(2) $(TEST_HOOKS) .

install-py: core-libs
	$(call PIP_INSTALL,$(PY),build/py)

test-py: install-py
	$(PY) -m pytest -q tests/python

# libFuzzer targets for every parser of outside input, built by clang 19 with ASan and UBSan in
# a build of their own, with NDEBUG as shipped (Boost.URL 1.81 asserts wrongly on "t:?").
# test-fuzz runs each over its committed seeds; fuzz runs each for
# FUZZ_SECONDS (FUZZ_TARGETS=json to pick, FUZZ_PARALLEL=2 to run two at once).
FUZZ_CXX ?= clang++-19
FUZZ_SECONDS ?= 60
fuzz-build: $(BOOTSTRAP_STAMP)
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DKIV_BUILD_TESTS=OFF \
	    -DKIV_WERROR=$(KIV_WERROR) \
	    -DKIV_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
	    -DCMAKE_CXX_FLAGS="-Wno-unknown-warning-option" -DKIV_SANITIZE=fuzzer-no-link,address,undefined
	cmake --build build/fuzz -j $(JOBS) --target kiv_fuzz

test-fuzz: fuzz-build
	tests/fuzz/run.sh seeds build/fuzz

fuzz: fuzz-build
	tests/fuzz/run.sh fuzz build/fuzz $(FUZZ_SECONDS)


# The target interpreter, 3.12, when the machine has it (pyenv's, else one on PATH).
PY312_BIN ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/3.12*/bin/python3.12) \
                         $(shell command -v python3.12 2>/dev/null))
VENV312 := .venv312

test-py312: $(BOOTSTRAP_STAMP) $(if $(PY312_BIN),core-libs)
ifeq ($(PY312_BIN),)
	@echo "test-py312: no Python 3.12 on this machine; the Python tests ran under $$($(PY) -V) only"
else
	test -x $(VENV312)/bin/python || $(PY312_BIN) -m venv $(VENV312)
	cmp -s scripts/requirements-dev.txt $(VENV312)/.requirements || { \
	    $(VENV312)/bin/python -m pip install -q --disable-pip-version-check -r scripts/requirements-dev.txt && \
	    cp scripts/requirements-dev.txt $(VENV312)/.requirements; }
	$(call PIP_INSTALL,$(VENV312)/bin/python,build/py312)
	$(VENV312)/bin/python -m pytest -q tests/python
endif

# The Python tests against the extension built with assertions on and AddressSanitizer +
# UndefinedBehaviorSanitizer, the sanitizer runtime preloaded into the interpreter (with libstdc++,
# which the interpreter does not link, so that ASan finds the C++ runtime it intercepts). The
# package is staged beside the build so that it shadows the installed one. UBSan's null check
# is off in src/python (the core libraries come from build/asan with every check):
# `catch (abi::__forced_unwind&)`, how a thread the interpreter ends at exit is let through, binds
# a reference to the unwind's null object (ASan still traps null accesses).
# Assertions are on (a Debug build: no NDEBUG), among them the GIL check on every reference
# change (src/python/ref.hpp); so are the interpreter's own allocator checks (PYTHONMALLOC:
# the GIL held on every PyMem/PyObject allocation, writes past a block), over malloc for ASan.
PY_ASAN_SITE := build/py-asan/site
test-py-asan: $(BOOTSTRAP_STAMP)
	$(ASAN_CONFIGURE)
	cmake --build build/asan -j $(JOBS) --target kiv_core_libs
	cmake -S . -B build/py-asan -G Ninja -DKIV_BUILD_PYTHON=ON -DKIV_BUILD_TESTS=OFF \
	    -DKIV_WERROR=$(KIV_WERROR) -DKIV_CORE_DIR=$(abspath build/asan) \
	    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	    -DKIV_SANITIZE=address,undefined -DKIV_NO_SANITIZE=null \
	    -DKIV_TEST_HOOKS=ON -DPython3_EXECUTABLE=$(abspath $(PY))
	cmake --build build/py-asan -j $(JOBS) --target _kiv_api_client_common
	rm -rf $(PY_ASAN_SITE) && mkdir -p $(PY_ASAN_SITE)
	cp -r python/kiv_api_client_common $(PY_ASAN_SITE)/
	cp build/py-asan/_kiv_api_client_common*.so $(PY_ASAN_SITE)/kiv_api_client_common/
	PYTHONPATH=$(abspath $(PY_ASAN_SITE)) KIV_SANITIZED=1 KIV_EXIT_RUNS=8 \
	    LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc_debug \
	    $(PY) -m pytest -q -p no:cacheprovider tests/python

# Self-contained wheels into dist/ (README.md, Installing from a wheel), one for each of
# WHEEL_PYTHONS that the machine has: the default interpreter's for its version, else pyenv's, else
# one on PATH. Each builds in build/wheel/cp3XY/, kept, so that a second run compiles what changed.
WHEEL_PYTHONS ?= 3.11 3.12 3.13
DEFAULT_PY_VERSION = $(shell $(PY) -c 'import sys; print("%d.%d" % sys.version_info[:2])')
python_for = $(if $(filter $(1),$(DEFAULT_PY_VERSION)),$(PY),$(firstword \
    $(wildcard $(HOME)/.pyenv/versions/$(1).*/bin/python$(1)) $(shell command -v python$(1) 2>/dev/null)))
wheel: $(BOOTSTRAP_STAMP)
	@$(foreach v,$(WHEEL_PYTHONS),$(if $(call python_for,$(v)),\
	    echo "wheel: Python $(v): $(call python_for,$(v))" && \
	    JOBS=$(JOBS) scripts/wheel $(call python_for,$(v)) dist &&,\
	    echo "wheel: no Python $(v) on this machine: no wheel for it" &&)) true

# The Python tests against the default interpreter's wheel, installed in a fresh virtual
# environment out of reach of this tree (scripts/test-wheel).
test-wheel: $(BOOTSTRAP_STAMP)
	JOBS=$(JOBS) scripts/wheel $(PY) dist
	scripts/test-wheel $$(ls dist/kiv_api_client_common-*-cp$(subst .,,$(DEFAULT_PY_VERSION))-*.whl)

# FreeBSD 14 (x86-64), checked by cross-compiling with zig's clang (libc++, FreeBSD's libc headers
# and 14.0 link stubs; scripts/freebsd_check.py): every source compiles, and the extension links
# with nothing undefined but the interpreter's, OpenSSL's and environ. Nothing is run there.
FREEBSD_PY_INCLUDE = $(if $(PY312_BIN),$(shell $(PY312_BIN) -c \
    'import sysconfig; print(sysconfig.get_paths()["include"])'))
test-freebsd: $(BOOTSTRAP_STAMP)
	$(PY) scripts/freebsd_check.py build/freebsd --jobs $(JOBS) \
	    $(if $(FREEBSD_PY_INCLUDE),--python-include $(FREEBSD_PY_INCLUDE))

# The phases one after the other (stopping at the first that fails), then a table of the time
# each took.
TEST_PHASES := format-check test-core test-asan test-tsan test-py test-py312 test-py-asan \
               test-wheel test-e2e test-fuzz test-freebsd
test: $(BOOTSTRAP_STAMP)
	@MAKE="$(MAKE)" JOBS=$(JOBS) scripts/phases $(TEST_PHASES)

# Against a real OpenID provider (oidc-provider) and headless Chromium, all on 127.0.0.1.
test-e2e: install-py
	$(PY) -m pytest -q tests/e2e

# The main job on the test provider: log in, get a token, write it back (see README.md).
run: install-py
	$(PY) examples/run_main_job.py

# The benchmark table (not part of `make test`): one row per ratio, see bench/run.py. The C++
# benchmarks measure the core as it ships: no tests, no test hooks.
bench: install-py
	$(PY) -m pip install -q --disable-pip-version-check -r bench/requirements.txt
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_BENCH=ON \
	    -DKIV_BUILD_TESTS=OFF -DKIV_TEST_HOOKS=OFF -DKIV_WERROR=$(KIV_WERROR)
	cmake --build build/bench -j $(JOBS)
	$(PY) bench/run.py build/bench

clean:
	rm -rf build dist
