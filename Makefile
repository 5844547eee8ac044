# make test   installs what is missing, builds, runs the C++ tests and pytest
# make demo   installs what is missing, builds, selects samples from a real data set
# make wheel  installs what is missing, builds the manylinux wheel into dist/
# make sdist  installs what is missing, builds the source distribution into dist/
SHELL := /bin/bash
BUILD ?= build/dev
PYTHON := .venv/bin/python
JOBS ?= $(shell nproc)

.PHONY: all deps build wheel sdist test test-cpp test-python demo bench sanitize sanitize-build sanitize-cpp \
	sanitize-python fuzz clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PYTHON)) > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# One wheel for CPython 3.11 and later on any x86-64 Linux with the glibc of its manylinux tag; it
# carries oneTBB and OpenBLAS.
wheel: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) bash scripts/build-wheel dist

# The source distribution, for the platforms and interpreters that the wheel does not serve: it
# carries the USearch headers and builds with its build requirements alone, without npm.
sdist: deps
	bash scripts/build-sdist dist

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(BUILD)/python CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

demo: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/demo.py

bench: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/selection.py
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/scores.py
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/embedding.py --million

# The engine tests and the module built with AddressSanitizer and UndefinedBehaviorSanitizer; the
# Python tests run in an interpreter with the sanitizer runtimes preloaded. Leak detection is left
# to the C++ tests: the interpreter itself keeps memory until exit. pytest captures only sys.stdout
# and sys.stderr there, so that a sanitizer's report (written to the stderr file descriptor just
# before the process ends) reaches the terminal.
SANITIZE_BUILD ?= build/sanitize
SANITIZER_RUNTIMES = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
SANITIZED_PYTHON = LD_PRELOAD="$(SANITIZER_RUNTIMES)" TAVORIN_FASKEL_SANITIZED=1 \
	  ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONPATH=$(SANITIZE_BUILD)/python $(PYTHON)

sanitize-build: deps
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVORIN_FASKEL_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(abspath $(PYTHON)) > /dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)

sanitize-cpp: sanitize-build
	ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

sanitize-python: sanitize-build
	$(SANITIZED_PYTHON) -m pytest -q --capture=sys -p no:cacheprovider tests/python

sanitize: sanitize-cpp sanitize-python

# The hostile-input suite with FUZZ_SCALE times the examples of `make test`, from a fresh random
# seed, in the sanitizer build (a memory fault that does not crash is seen only there). A failure
# prints the example and the blob that reproduces it.
FUZZ_SCALE ?= 20
fuzz: sanitize-build
	TAVORIN_FASKEL_FUZZ_SCALE=$(FUZZ_SCALE) $(SANITIZED_PYTHON) -m pytest -q --capture=sys -p no:cacheprovider \
	  tests/python/test_hostile.py

clean:
	rm -rf build third_party
