# Front door of the build: see README.md.
SHELL := /bin/bash
BUILD_DIR ?= build
# Thread-sanitizer build of the tests labelled "tsan" (files *_tsan_test.cpp).
TSAN_BUILD_DIR ?= build-tsan
# Address and undefined-behaviour sanitizer build of the tests labelled "asan"
# (the folders in TARVEX_ASAN_TEST_FOLDERS of tests/CMakeLists.txt).
ASAN_BUILD_DIR ?= build-asan
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
PACKAGES := $(shell grep -v '^\s*\#' packaging/debian-packages.txt | grep -v '^\s*$$')

.PHONY: deps configure build run test tsan-test asan-test clean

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

clean:
	rm -rf $(BUILD_DIR) $(TSAN_BUILD_DIR) $(ASAN_BUILD_DIR)
