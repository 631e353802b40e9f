# Front door of the build: see README.md.
SHELL := /bin/bash
BUILD_DIR ?= build
# Thread-sanitizer build of the tests labelled "tsan" (files *_tsan_test.cpp).
TSAN_BUILD_DIR ?= build-tsan
# Address and undefined-behaviour sanitizer build of the tests labelled "asan"
# (the folders in TARVEX_ASAN_TEST_FOLDERS of tests/CMakeLists.txt).
ASAN_BUILD_DIR ?= build-asan
# libFuzzer targets of fuzz/ (clang, ASan + UBSan); each runs FUZZ_SECONDS
# in `make test`.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 30
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
PACKAGES := $(shell grep -v '^\s*\#' packaging/debian-packages.txt | grep -v '^\s*$$')

.PHONY: deps configure build run test tsan-test asan-test fuzz fuzz-test clean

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
	$(MAKE) asan-test
	$(MAKE) fuzz-test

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

fuzz: deps
	@[ -f $(FUZZ_BUILD_DIR)/build.ninja ] || CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVEX_SANITIZE=fuzzer
	cmake --build $(FUZZ_BUILD_DIR) -j$(JOBS) --target tarvex_fuzz_targets

# Each target from its seeds, briefly; a crash, a sanitizer report or the
# memory limit fails the run (libFuzzer exits non-zero).
fuzz-test: fuzz
	@set -e; for target in $(FUZZ_BUILD_DIR)/fuzz/fuzz_*; do \
	  name=$$(basename $$target); name=$${name#fuzz_}; \
	  work=$$(mktemp -d); cp -r fuzz/corpus/$$name/. $$work/ 2>/dev/null || true; \
	  echo "fuzzing $$name for $(FUZZ_SECONDS) s"; \
	  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" $$target -max_total_time=$(FUZZ_SECONDS) \
	    -rss_limit_mb=2048 -print_final_stats=1 $$work >/tmp/tarvex-fuzz-$$name.log 2>&1 \
	    || { tail -n 60 /tmp/tarvex-fuzz-$$name.log; rm -rf $$work; exit 1; }; \
	  tail -n 3 /tmp/tarvex-fuzz-$$name.log; rm -rf $$work; \
	done

clean:
	rm -rf $(BUILD_DIR) $(TSAN_BUILD_DIR) $(ASAN_BUILD_DIR) $(FUZZ_BUILD_DIR)
