# The two set-up commands are `make run` and `make test`; each installs what it is missing first.
# One compile job per core, but no more than memory allows: a unit takes up to 1.2 GB with the sanitizers.
JOBS ?= $(shell n=$$(nproc); m=$$(awk '/MemAvailable/ {print int($$2 / 1310720)}' /proc/meminfo); \
	[ "$$m" -lt 1 ] && m=1; echo $$(( n < m ? n : m )))
# Tests wait on sockets and timers as much as they compute: two per core, half a gigabyte each at most.
TEST_JOBS ?= $(shell n=$$(nproc); m=$$(awk '/MemAvailable/ {print int($$2 / 524288)}' /proc/meminfo); \
	[ "$$m" -lt 1 ] && m=1; echo $$(( 2 * n < m ? 2 * n : m )))
BUILD_TYPE ?= RelWithDebInfo
# Ninja starts a target's compiles before the libraries it links are built, which Make's generator does
# not; a folder made by the other generator is made anew.
CONFIGURE = @grep -qs 'CMAKE_GENERATOR:INTERNAL=Ninja' $(1)/CMakeCache.txt || rm -rf $(1); cmake -G Ninja -S . -B $(1)

.PHONY: deps build run test test-tsan bench fuzz clean

deps:
	@bash scripts/install-deps run

# The program alone: build/libapp.so and build/xov_linux.
build: deps
	$(call CONFIGURE,build) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCVM_TESTS=OFF >/dev/null
	@cmake --build build -j $(JOBS) --target xov_linux

run: build
	./build/xov_linux $(ARGS)

# Tests run against a sanitised build of their own (build-test/, with build-test/fake_camera). Line
# tables are all the debug information that sanitizer reports need (-g1: a third less compile time).
test:
	@bash scripts/install-deps test
	$(call CONFIGURE,build-test) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCVM_SANITIZE=ON -DCVM_TESTS=ON >/dev/null
	@cmake --build build-test -j $(JOBS)
	@cd build-test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# The suite under ThreadSanitizer (build-tsan/), to find data races between the loop, the pools and the
# tests' own threads; not part of CI (it takes several times as long as `make test`).
test-tsan:
	@bash scripts/install-deps test
	$(call CONFIGURE,build-tsan) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCVM_TSAN=ON -DCVM_TESTS=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
		ctest --output-on-failure -j $(TEST_JOBS) --timeout 900

bench:
	@bash scripts/install-deps bench
	$(call CONFIGURE,build-bench) -DCMAKE_BUILD_TYPE=Release -DCVM_TESTS=ON -DCVM_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bash bench/run.sh build-bench

# libFuzzer targets (fuzz/*_fuzz.cpp), built with clang in a folder of their own and run for
# FUZZ_SECONDS each, FUZZ_PARALLEL at a time. Inputs that add coverage join fuzz/corpus/<target>;
# an input that crashes is kept in fuzz/crashes/<target> and replayed by `make test`.
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 6
fuzz:
	@bash scripts/install-deps run
	@bash scripts/install-deps fuzz
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVM_FUZZ=ON -DCVM_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

clean:
	rm -rf build build-test build-tsan build-bench build-fuzz
