# The two commands a newcomer needs: `make demo` and `make check`. Both configure and build first:
# `make demo` only the program (no test framework needed), `make check` everything. JOBS sets how
# many compile jobs run at once (default: every core).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60

.PHONY: all configure build program check demo bench fuzz install clean

all: build

# NEED_TESTS=ON makes a missing test framework an error instead of a warning.
NEED_TESTS ?= OFF
configure:
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DFSKTAPE_NEED_TESTS=$(NEED_TESTS) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The program alone, without the tests and benchmarks.
program: configure
	cmake --build $(BUILD) -j $(JOBS) --target fsktape

check: NEED_TESTS = ON
check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: program
	sh examples/demo.sh $(BUILD)/fsktape

bench: build
	@for b in $(BUILD)/*_bench; do [ -x "$$b" ] && "$$b"; done; true

# DESTDIR (from the command line or the environment) stages the install under another root.
# The installed program is stripped of its symbols.
install: program
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX) --strip

# The libFuzzer targets under fuzz/, built with clang and the sanitizers, each run FUZZ_TIME s.
fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DFSKTAPE_FUZZ=ON \
	  -DFSKTAPE_TESTS=OFF -DFSKTAPE_BENCH=OFF -DFSKTAPE_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	sh fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME)

clean:
	rm -rf $(BUILD)
