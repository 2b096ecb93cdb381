# The two commands of the README (test, demo). Both install what is missing first.
# sanitize, tsan and fuzz are what CI runs after test.
BUILD ?= build
JOBS ?= $(shell nproc)

# Every sanitizer report fails the test that caused it.
SANITIZER_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: all build test demo bench sanitize tsan fuzz clean

all: build

build:
	@scripts/bootstrap
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo

bench: build
	@cmake --build $(BUILD) --target benches -j $(JOBS)

# AddressSanitizer and UndefinedBehaviorSanitizer over every test.
sanitize:
	@scripts/bootstrap
	@cmake -S . -B build-asan -G Ninja -DBRINMOR_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan --target tests -j $(JOBS)
	cd build-asan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the concurrency-heavy areas (BRINMOR_TSAN_AREAS in cmake/sanitizers.cmake).
tsan:
	@scripts/bootstrap
	@cmake -S . -B build-tsan -G Ninja -DBRINMOR_SANITIZE=thread >/dev/null
	@cmake --build build-tsan --target tests -j $(JOBS)
	cd build-tsan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# libFuzzer over every parser of outside bytes (fuzz/): FUZZ_SECONDS each, FUZZ_PARALLEL at once.
FUZZ_SECONDS ?= 20
FUZZ_PARALLEL ?= 4
fuzz:
	@scripts/bootstrap
	@cmake -S . -B build-fuzz -G Ninja -DBRINMOR_FUZZ=ON >/dev/null
	@cmake --build build-fuzz --target fuzzers -j $(JOBS)
	@scripts/fuzz -t $(FUZZ_SECONDS) -j $(FUZZ_PARALLEL)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
