# make test   installs what is missing, builds, runs the C++ tests and pytest
# make demo   installs what is missing, builds, selects samples from a real data set
SHELL := /bin/bash
BUILD ?= build/dev
PYTHON := .venv/bin/python
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-cpp test-python demo bench clean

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

clean:
	rm -rf build
