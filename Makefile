# Thin wrapper over the CMake presets.
JOBS ?= $(shell nproc)

.PHONY: check test test-asan test-tsan bench demo release-libraries install consumer-check deps configure build layering fuzz fuzz-replay clean FORCE

# Unity builds: each target's sources compile in batches of 64, one translation unit a batch,
# which halves the CPU of a clean build but recompiles a whole batch for one edited file. So the
# default preset builds file by file for the edit loop (check, test, build), and UNITY=1 builds
# it in batches, as CI does (.ci/run sets it for every step, so the build directory is
# configured once). The asan, fuzz and release presets always build in batches: they are built
# whole, not edited against. Switching UNITY re-configures build/ and rebuilds it.
UNITY ?=
DEFAULT_UNITY := $(if $(filter 1 ON on yes,$(UNITY)),ON,OFF)
# A batch build is built whole (CI), not stepped through in a debugger: it leaves out the line
# tables of the preset's -g1, which cost about a sixth of a test batch's compile and slow every
# link. The sanitizer presets build without them already.
DEFAULT_CONFIGURE_ARGS := -DVESK_UNITY_BUILD=$(DEFAULT_UNITY) \
  $(if $(filter ON,$(DEFAULT_UNITY)),"-DCMAKE_CXX_FLAGS_DEBUG=-g0 -O0")

# Each preset's build directory holds two stamps, so an edit-build-test loop skips both steps
# when nothing they depend on changed: install-deps runs again when the script changed, the
# configure step when the presets or the top CMake files changed, the build directory lost its
# build.ninja, or (default preset) the UNITY mode changed (CMake re-runs itself for edits of the
# other CMakeLists). A fresh clone has no build directory, so it runs both.
CONFIGURE_INPUTS := CMakePresets.json CMakeLists.txt $(wildcard cmake/*.cmake)

# $(1): preset, $(2): its build directory, $(3): extra prerequisites of the configure step,
# $(4): extra configure arguments.
define preset_stamps
$(2)/.deps.stamp: scripts/install-deps
	scripts/install-deps
	@mkdir -p $(2) && touch $$@

$(2)/.configure.stamp: $(2)/.deps.stamp $(CONFIGURE_INPUTS) $(3) $(if $(wildcard $(2)/build.ninja),,FORCE)
	cmake --preset $(1) $(4)
	@touch $$@
endef
$(eval $(call preset_stamps,default,build,build/.unity-mode,$(DEFAULT_CONFIGURE_ARGS)))
$(eval $(call preset_stamps,asan,build-asan))
$(eval $(call preset_stamps,tsan,build-tsan))
$(eval $(call preset_stamps,release,build-release))
$(eval $(call preset_stamps,fuzz,build-fuzz))

# The default build's unity mode of the last run, rewritten only when it changes: make compares
# the file's time after the recipe, so the configure step reruns only on a switch.
build/.unity-mode: FORCE
	@mkdir -p build
	@[ "$$(cat $@ 2>/dev/null)" = "$(DEFAULT_UNITY)" ] || echo "$(DEFAULT_UNITY)" > $@

FORCE:

# Always runs the script (it installs only what is missing).
deps:
	scripts/install-deps

configure: build/.configure.stamp

build: configure
	cmake --build --preset default -j $(JOBS)

# Every #include against the layering of the platform targets and the order of the library's
# folders (src/folder-order.txt), after the check's own test (scripts/check-layering-test); and
# the names that would break a unity batch (scripts/check-unity-names).
layering:
	@scripts/check-layering-test
	scripts/check-layering
	scripts/check-unity-names

# The edit loop: build the test binaries (not the benchmarks and examples: make build, make test
# and CI build everything), then run those linked since they last passed, as shards planned from
# their tests' last times, $(JOBS) at once (scripts/run-test-binaries).
check: layering configure
	cmake --build --preset default -j $(JOBS) --target test_binaries
	JOBS=$(JOBS) scripts/run-test-binaries --changed build

# ctest runs each test binary as a few shards (tests/CMakeLists.txt), one process per shard, each
# in a shuffled order whose seed it prints (scripts/run-test-shard; VESK_TEST_SEED fixes it).
# Then one line a reason for the tests that skipped themselves (scripts/summarise-skips), such as
# the live Elasticsearch variants without VESK_TEST_ELASTICSEARCH_URL.
test: layering build
	ctest --preset default -j $(JOBS)
	@scripts/summarise-skips build

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer (clang-14 cannot pair
# sanitizers with debug info in coroutines, hence -g0 in the preset). The preset builds the fuzz
# targets too, for fuzz-replay. It leaves out the two header-closure checks: they run the
# preprocessor, not the build, so make test's run of them is the whole check. The preset's
# ASAN_OPTIONS keep freed memory mapped instead of handing it back to the system every few
# seconds (allocator_release_to_os_interval_ms=-1): the madvise calls and the page faults after
# them took 8 % of a differential test's CPU, and no check depends on them.
test-asan: build-asan/.configure.stamp
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	@scripts/summarise-skips build-asan

# The concurrency tests (tests/concurrency) and the event loop's and worker pool's own tests
# (tests/host) under ThreadSanitizer: those binaries alone and what they link, in unity batches
# (-g0 as for asan). Suppressions: tests/concurrency/tsan.supp.
test-tsan: build-tsan/.configure.stamp
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# The libFuzzer targets (fuzz/). fuzz runs each for FUZZ_SECONDS, built by the fuzz preset, whose
# code carries the coverage instrumentation that guides mutation. fuzz-replay runs each once over
# its checked-in corpus, without mutation: it needs no coverage, so it uses the targets of the
# asan preset (the same sanitizers) and shares that build's libraries instead of compiling them
# a second time.
FUZZ_SECONDS ?= 60

fuzz: build-fuzz/.configure.stamp
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_all
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzz build-fuzz

fuzz-replay: build-asan/.configure.stamp
	cmake --build --preset asan -j $(JOBS) --target fuzz_all
	scripts/run-fuzz --replay build-asan

bench: build-release/.configure.stamp
	cmake --build --preset release -j $(JOBS) --target bench_all
	@for b in build-release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# The example host program on the embedded default; its files stay in build/demo-data, so a
# second run sees the first one's memories. FRESH=1 starts from empty files.
demo: configure
	cmake --build --preset default -j $(JOBS) --target vesk_demo
	build/examples/vesk_demo --data-dir build/demo-data $(if $(FRESH),--fresh,)

# The libraries alone (no test, benchmark or example), optimised (the release preset, which
# make bench shares), installed into PREFIX.
PREFIX ?= /usr/local

release-libraries: build-release/.configure.stamp
	cmake --build --preset release -j $(JOBS) --target vesk_libraries

install: release-libraries
	cmake --install build-release --prefix "$(PREFIX)"

# Installs the default build's libraries into a temporary prefix, builds and runs examples/consumer
# and the README's quick start against it, and checks that a project on another compiler is
# refused. It checks the package, not the optimiser, so it uses the libraries make test built
# rather than compiling them a third time (scripts/consumer-check build-release checks the
# release install the same way).
consumer-check: build
	scripts/consumer-check build

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz
