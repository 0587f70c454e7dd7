# One way to build, test, benchmark and fuzz lexpak. See README.md.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
VENV ?= .venv
VPY := $(VENV)/bin/python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CPP_TEST_DIR := build/cpp-asan
PY_BUILD_DIR := build/py

.PHONY: demo setup install deps test test-cpp test-python test-python-asan bench bench-deps clean

## demo: set everything up and compress the bundled sample
demo: install
	$(VPY) examples/demo.py examples/sample.txt

## setup: the CPython 3.12 virtual environment with build and test tools
setup: $(VENV)/.ready

$(VENV)/.ready: pyproject.toml tools/find_python.sh
	py=$$(tools/find_python.sh); echo "using $$py"; "$$py" -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q "scikit-build-core>=0.10" "pybind11>=3,<4" "cmake>=3.20" ninja \
		"pytest>=8" "hypothesis>=6"
	touch $@

## install: build the extension module into the virtual environment
install: setup
	$(VPY) -m pip install -q --no-build-isolation -Cbuild-dir=$(PY_BUILD_DIR) .

## deps: system packages the C++ tests need (GoogleTest)
deps:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
		echo "installing libgtest-dev"; \
		SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
		$$SUDO apt-get update -qq && $$SUDO apt-get install -y -qq libgtest-dev >/dev/null; \
	fi

## test: every test (C++ under sanitizers, a minute of fuzzing, the Python tests
## against a sanitizer build of the module, then against the installed module)
test: test-cpp fuzz-short test-python-asan test-python

test-cpp: deps setup
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake -S . -B $(CPP_TEST_DIR) -G Ninja \
		-DCMAKE_BUILD_TYPE=Debug -DLEXPAK_BUILD_TESTS=ON -DLEXPAK_SANITIZE=ON \
		-DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake --build $(CPP_TEST_DIR) -j $(JOBS)
	cd $(CPP_TEST_DIR) && ctest --output-on-failure

test-python: install
	$(VPY) -m pytest -q

## test-python-asan: the Python tests once more, against a sanitizer build of the module
ASAN_PY_DIR := build/py-asan
SANITIZER_RUNTIMES = $$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)
test-python-asan: install
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake -S . -B $(ASAN_PY_DIR) -G Ninja \
		-DCMAKE_BUILD_TYPE=Debug -DLEXPAK_BUILD_MODULE=ON -DLEXPAK_SANITIZE=ON \
		-DPython_EXECUTABLE=$(abspath $(VPY)) -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) >/dev/null
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake --build $(ASAN_PY_DIR) -j $(JOBS) --target lexpak
	# CPython itself keeps memory until exit, so leak reports would be noise.
	LD_PRELOAD="$(SANITIZER_RUNTIMES)" ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=$(abspath $(ASAN_PY_DIR)) \
		$(VPY) -m pytest -q -p no:cacheprovider

## bench: lexpak against zlib, bz2, lzma, zstd, brotli and PPMd on the shared corpus;
## a markdown table and a plot in build/bench (BENCH_ARGS=--quick for a few seconds)
BENCH_ARGS ?=
bench: install bench-deps
	$(VPY) bench/bench.py $(BENCH_ARGS)

## bench-deps: the peer compressors and the plotting library, from PyPI
bench-deps: $(VENV)/.bench-ready

$(VENV)/.bench-ready: $(VENV)/.ready
	$(VPY) -m pip install -q zstandard brotli pyppmd matplotlib
	touch $@

## fuzz-deps: clang and libFuzzer (Debian packages), installed when missing
FUZZ_PROBE := extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }
fuzz-deps:
	@if ! echo '$(FUZZ_PROBE)' | clang++ -fsanitize=fuzzer -x c++ - -o /dev/null 2>/dev/null; then \
		echo "installing clang and libclang-rt-14-dev"; \
		SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
		$$SUDO apt-get update -qq && $$SUDO apt-get install -y -qq clang libclang-rt-14-dev >/dev/null; \
	fi

FUZZ_DIR := build/fuzz
FUZZ_TARGETS := decompress roundtrip router ans
FUZZ_SECONDS ?= 300
FUZZ_SHORT_SECONDS ?= 15
# One process, one core: the machine is shared.
FUZZ_FLAGS := -timeout=10 -rss_limit_mb=2048 -print_final_stats=1

fuzz-build: fuzz-deps setup
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake -S . -B $(FUZZ_DIR) -G Ninja \
		-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_COMPILER=clang++ \
		-DLEXPAK_BUILD_FUZZ=ON -DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake --build $(FUZZ_DIR) -j $(JOBS) \
		--target make_seeds $(addprefix fuzz_,$(FUZZ_TARGETS))
	rm -rf $(FUZZ_DIR)/seeds
	$(FUZZ_DIR)/make_seeds $(FUZZ_DIR)/seeds

# Runs every target for $(1) seconds; new inputs collect in build/fuzz/corpus,
# crashing inputs in build/fuzz/artifacts.
define run_fuzzers
	mkdir -p $(FUZZ_DIR)/artifacts
	for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_DIR)/corpus/$$t; \
		echo "fuzz_$$t: $(1) s"; \
		$(FUZZ_DIR)/fuzz_$$t $(FUZZ_FLAGS) -max_total_time=$(1) \
			-artifact_prefix=$(FUZZ_DIR)/artifacts/$$t- \
			$(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/seeds/$$t fuzz/seeds/$$t \
			> $(FUZZ_DIR)/$$t.log 2>&1 \
			|| { tail -n 40 $(FUZZ_DIR)/$$t.log; exit 1; }; \
		grep -E "^Done|stat::number_of_executed_units" $(FUZZ_DIR)/$$t.log; \
	done
endef

## fuzz: every fuzz target for FUZZ_SECONDS seconds each (default 300)
fuzz: fuzz-build
	$(call run_fuzzers,$(FUZZ_SECONDS))

## fuzz-short: every fuzz target for about 15 seconds, a minute in all
fuzz-short: fuzz-build
	$(call run_fuzzers,$(FUZZ_SHORT_SECONDS))

clean:
	rm -rf build $(VENV)
