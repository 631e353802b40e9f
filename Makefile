# Front door of the build: see README.md.
SHELL := /bin/bash
BUILD_DIR ?= build
# Thread-sanitizer build of the tests labelled "tsan" (files *_tsan_test.cpp).
TSAN_BUILD_DIR ?= build-tsan
# Address and undefined-behaviour sanitizer build of the tests labelled "asan"
# (the folders in TARVEX_ASAN_TEST_FOLDERS of tests/CMakeLists.txt).
ASAN_BUILD_DIR ?= build-asan
# The whole suite in an address + undefined-behaviour sanitizer build
# ("make test-sanitize"). "make test SANITIZE_ALL=1", what CI runs, runs it
# in place of asan-test, whose tests it includes.
SANITIZE_BUILD_DIR ?= build-sanitize
SANITIZE_ALL ?=
# libFuzzer build of fuzz/ (clang-14, ASan + UBSan); see fuzz/CMakeLists.txt.
FUZZ_BUILD_DIR ?= build-fuzz
# Seconds of mutation per target: "make fuzz" (inside "make test") and
# "make fuzz-long" (all cores, one target per core).
FUZZ_SECONDS ?= 20
FUZZ_LONG_SECONDS ?= 300
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
PACKAGES := $(shell grep -v '^\s*\#' packaging/debian-packages.txt | grep -v '^\s*$$')

.PHONY: deps configure build run test tsan-test asan-test test-sanitize fuzz-build fuzz fuzz-test fuzz-long clean

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
	fi

configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	mkdir -p log cache
	$(BUILD_DIR)/tarvex --rules=conf/default-rules.conf

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)
	$(MAKE) tsan-test
	$(MAKE) $(if $(SANITIZE_ALL),test-sanitize,asan-test)
	$(MAKE) fuzz

# Builds only what the race tests need, so it stays cheap.
tsan-test: deps
	@[ -f $(TSAN_BUILD_DIR)/build.ninja ] || cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVEX_SANITIZE=thread
	cmake --build $(TSAN_BUILD_DIR) -j$(JOBS) --target tarvex_tsan_tests
	cd $(TSAN_BUILD_DIR) && TSAN_OPTIONS="halt_on_error=1 $$TSAN_OPTIONS" ctest --output-on-failure -j$(JOBS) -L tsan

asan-test: deps
	@[ -f $(ASAN_BUILD_DIR)/build.ninja ] || cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVEX_SANITIZE=address
	cmake --build $(ASAN_BUILD_DIR) -j$(JOBS) --target tarvex_asan_tests
	cd $(ASAN_BUILD_DIR) && UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 $$UBSAN_OPTIONS" \
	  ctest --output-on-failure -j$(JOBS) -L asan

# Every test, unit and end-to-end (the server binary is sanitized too); the
# first report of either sanitizer fails its test.
test-sanitize: deps
	@[ -f $(SANITIZE_BUILD_DIR)/build.ninja ] || cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVEX_SANITIZE=address,undefined
	cmake --build $(SANITIZE_BUILD_DIR) -j$(JOBS)
	cd $(SANITIZE_BUILD_DIR) && ASAN_OPTIONS="halt_on_error=1 $$ASAN_OPTIONS" \
	  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 $$UBSAN_OPTIONS" ctest --output-on-failure -j$(JOBS)

fuzz-build: deps
	@[ -f $(FUZZ_BUILD_DIR)/build.ninja ] || CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVEX_SANITIZE=fuzzer
	cmake --build $(FUZZ_BUILD_DIR) -j$(JOBS) --target tarvex_fuzz_targets

# Every target on its seeds and regressions, then FUZZ_SECONDS of mutation;
# any crash, sanitizer report, leak, timeout (2 s) or 2 GB of memory fails.
fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(JOBS)

# The short run under its older name.
fuzz-test: fuzz

fuzz-long: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_LONG_SECONDS) $(shell nproc)

clean:
	rm -rf $(BUILD_DIR) $(TSAN_BUILD_DIR) $(ASAN_BUILD_DIR) $(SANITIZE_BUILD_DIR) $(FUZZ_BUILD_DIR)
