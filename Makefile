# One way to build, test, benchmark and fuzz lexpak. See README.md.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
VENV ?= .venv
VPY := $(VENV)/bin/python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CPP_TEST_DIR := build/cpp-asan
PY_BUILD_DIR := build/py

.PHONY: demo setup install deps test test-cpp test-python bench clean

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

## test: every test (C++ under sanitizers, then Python)
test: test-cpp test-python

test-cpp: deps setup
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake -S . -B $(CPP_TEST_DIR) -G Ninja \
		-DCMAKE_BUILD_TYPE=Debug -DLEXPAK_BUILD_TESTS=ON -DLEXPAK_SANITIZE=ON \
		-DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake --build $(CPP_TEST_DIR) -j $(JOBS)
	cd $(CPP_TEST_DIR) && ctest --output-on-failure

test-python: install
	$(VPY) -m pytest -q

clean:
	rm -rf build $(VENV)
