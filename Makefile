# make test: install what is missing, build, run every C++ and Python test.
# make demo: build and run the quickstart.
# make interop: LeRobot cross-checks in their own virtualenv (not part of `make test`).
SHELL := /bin/bash
ROOT := $(abspath .)
VENV := $(ROOT)/.venv
PY := $(VENV)/bin/python
BUILD := $(ROOT)/build/py
JOBS ?= $(shell nproc)
APT_PKGS := g++ make libeigen3-dev libfmt-dev libpugixml-dev libpng-dev libgtest-dev libbenchmark-dev python3-venv libqhull-dev # qhull: test-only convex-hull oracle
BASE_PYTHON ?= $(shell command -v python3)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: all deps build test demo bench fuzz sanitize clean interop interop-0.6
all: build

deps: $(VENV)/.deps-stamp .apt-stamp

.apt-stamp:
	@missing=""; for p in $(APT_PKGS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "apt-get install:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
	@touch $@

$(VENV)/.deps-stamp: requirements-dev.txt
	@test -x $(PY) || $(BASE_PYTHON) -m venv $(VENV)
	@echo "installing the Python packages of requirements-dev.txt into $(VENV)"
	@$(PY) -m pip install -qq --disable-pip-version-check -r requirements-dev.txt
	@touch $@

# pip runs verbose so the build tool's progress lines ("[12/345] Building CXX
# object ...") reach the terminal; everything else goes to $(BUILD_LOG) only, and
# a failed build prints the part of that log which says why.
BUILD_LOG := $(ROOT)/build/build.log
build: deps
	@mkdir -p $(dir $(BUILD_LOG)); echo "building quorvel into $(BUILD) (full log: $(BUILD_LOG))"; \
	set -o pipefail; $(PY) -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps \
	  -C build-dir=$(BUILD) -C cmake.define.QUORVEL_BUILD_TESTS=ON . 2>&1 | tee $(BUILD_LOG) \
	  | sed -u -n -E 's/^ *(\[[0-9]+\/[0-9]+\] .*)/\1/p' \
	  || { echo "build failed; from $(BUILD_LOG):"; \
	       grep -E -A25 'FAILED:|error:|Error|ERROR' $(BUILD_LOG) | head -120; exit 1; }

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	QUORVEL_BUILD_DIR=$(BUILD) $(PY) -m pytest -q quorvel-py/tests

demo: build
	$(PY) examples/demo.py

bench: deps
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-bench.txt
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_BENCH=ON \
	  -DQUORVEL_BUILD_PYTHON=OFF -DPython3_EXECUTABLE=$(PY)
	cmake --build build/bench
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build .apt-stamp .interop-apt-stamp

# Bounded libFuzzer runs (FUZZ_SECONDS each); not part of `make test`.
FUZZ_SECONDS ?= 60
fuzz: deps
	@command -v clang++ >/dev/null || (apt-get update -qq && apt-get install -y -qq clang libclang-rt-14-dev >/dev/null)
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_FUZZ=ON \
	  -DQUORVEL_BUILD_PYTHON=OFF -DPython3_EXECUTABLE=$(PY)
	cmake --build build/fuzz
	@mkdir -p build/fuzz/corpus
# UBSan recovers by default in the fuzz build: halting makes a report a crash the
# fuzzer saves and that fails the target, rather than a line lost in its output.
	@set -o pipefail; for f in build/fuzz/fuzz/*_fuzz; do n=$$(basename $$f); mkdir -p build/fuzz/corpus/$$n; \
	  echo "== $$n"; UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $$f -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=10 build/fuzz/corpus/$$n 2>&1 | tail -3 || exit 1; done

# Every C++ test under AddressSanitizer and UndefinedBehaviorSanitizer (any report
# fails the test); not part of `make test`.
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
sanitize: deps
	cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_TESTS=ON \
	  -DQUORVEL_BUILD_PYTHON=OFF -DPython3_EXECUTABLE=$(PY) \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_C_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)"
	cmake --build build/sanitize
	ASAN_OPTIONS=detect_stack_use_after_return=1:check_initialization_order=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)

# LeRobot loads our datasets, we read and edit its own. lerobot pulls torch (several
# GB), so it lives in a virtualenv of its own with its own pins; not part of `make test`.
IVENV := $(ROOT)/.venv-interop
IPY := $(IVENV)/bin/python
$(IVENV)/.deps-stamp: interop/requirements.txt
	@test -x $(IPY) || $(BASE_PYTHON) -m venv $(IVENV)
	$(IPY) -m pip install -q --disable-pip-version-check -r interop/requirements.txt
	@touch $@

# torchcodec, LeRobot's other video backend, loads only beside FFmpeg's shared libraries.
.interop-apt-stamp:
	@dpkg -s ffmpeg >/dev/null 2>&1 || { echo "apt-get install: ffmpeg"; apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ffmpeg >/dev/null; }
	@touch $@

interop: $(IVENV)/.deps-stamp .apt-stamp .interop-apt-stamp
	$(IPY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
	  -C build-dir=$(ROOT)/build/interop .
	@echo "== interop checks against lerobot $$($(IPY) -c 'from importlib.metadata import version; print(version("lerobot"))')"
	HF_HUB_OFFLINE=1 HF_DATASETS_OFFLINE=1 $(IPY) -m pytest -q -rs interop
	@if [ -n "$(PYTHON312)" ]; then $(MAKE) --no-print-directory interop-0.6 PYTHON312="$(PYTHON312)"; \
	else echo "interop: no Python 3.12 found (set PYTHON312=/path/to/python3.12); skipped the lerobot 0.6.1 run"; fi

# The same checks against lerobot 0.6.1, which needs Python 3.12: PYTHON312 defaults
# to the first python3.12 that runs, on PATH or else under pyenv (whose shim on PATH
# fails when 3.12 is not the active version).
PYTHON312 ?= $(shell for p in python3.12 $$(pyenv root 2>/dev/null)/versions/3.12*/bin/python3.12; do \
  "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null && command -v "$$p" && break; done)
IVENV6 := $(ROOT)/.venv-interop-0.6
IPY6 := $(IVENV6)/bin/python
$(IVENV6)/.deps-stamp: interop/requirements-0.6.txt
	@test -x $(IPY6) || $(PYTHON312) -m venv $(IVENV6)
	$(IPY6) -m pip install -q --disable-pip-version-check -r interop/requirements-0.6.txt
	@touch $@

interop-0.6: $(IVENV6)/.deps-stamp .apt-stamp .interop-apt-stamp
	$(IPY6) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
	  -C build-dir=$(ROOT)/build/interop-0.6 .
	@echo "== interop checks against lerobot $$($(IPY6) -c 'from importlib.metadata import version; print(version("lerobot"))')"
	HF_HUB_OFFLINE=1 HF_DATASETS_OFFLINE=1 $(IPY6) -m pytest -q -rs interop
