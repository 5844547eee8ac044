# make test   installs what is missing, builds, runs the C++ tests and pytest
# make demo   installs what is missing, builds, selects samples from a real data set
SHELL := /bin/bash
BUILD ?= build/dev
PYTHON := .venv/bin/python
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-cpp test-python demo bench sanitize clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PYTHON)) > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

demo: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/demo.py

bench: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/selection.py

# The engine tests and the module built with AddressSanitizer and UndefinedBehaviorSanitizer; the
# Python tests run in an interpreter with the sanitizer runtimes preloaded. Leak detection is left
# to the C++ tests: the interpreter itself keeps memory until exit.
SANITIZE_BUILD ?= build/sanitize
SANITIZER_RUNTIMES = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVORIN_FASKEL_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(abspath $(PYTHON)) > /dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)
	LD_PRELOAD="$(SANITIZER_RUNTIMES)" TAVORIN_FASKEL_SANITIZED=1 \
	  ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONPATH=$(SANITIZE_BUILD)/python $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

clean:
	rm -rf build
