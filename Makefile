# Thin wrapper over the CMake presets.
JOBS ?= $(shell nproc)

.PHONY: test test-asan bench deps configure build clean

deps:
	scripts/install-deps

configure: deps
	cmake --preset default

build: configure
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

# The same suite under AddressSanitizer (clang-14 cannot pair sanitizers with debug info in
# coroutines, hence -g0 in the preset).
test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target bench_all
	@for b in build-release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-release build-asan
