# The two set-up commands are `make run` and `make test`; both install what is missing first.
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo

.PHONY: deps build run test bench fuzz fuzz-deps clean

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCVM_TESTS=ON >/dev/null
	@cmake --build build -j $(JOBS) --target app xov_linux fake_camera

run: build
	./build/xov_linux $(ARGS)

# Tests run against a sanitised build of their own, so that `make build` stays fast.
test: deps
	@cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DCVM_SANITIZE=ON -DCVM_TESTS=ON >/dev/null
	@cmake --build build-test -j $(JOBS)
	@cd build-test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCVM_TESTS=ON -DCVM_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bash bench/run.sh build-bench

# libFuzzer targets (fuzz/*_fuzz.cpp), built with clang in a folder of their own and run for
# FUZZ_SECONDS each, FUZZ_PARALLEL at a time. Inputs that add coverage join fuzz/corpus/<target>;
# an input that crashes is kept in fuzz/crashes/<target> and replayed by `make test`.
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 6
fuzz-deps: deps
	@bash scripts/install-deps --fuzz

fuzz: fuzz-deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVM_FUZZ=ON -DCVM_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

clean:
	rm -rf build build-test build-bench build-fuzz
