# Thin wrapper over the CMake presets.
JOBS ?= $(shell nproc)

.PHONY: test bench deps configure build clean

deps:
	scripts/install-deps

configure: deps
	cmake --preset default

build: configure
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target bench_all
	@for b in build-release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-release
