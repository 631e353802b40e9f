# Front door of the build: see README.md and docs/development.md.
SHELL := /bin/bash
BUILD_DIR ?= build
# Thread-sanitizer build of the tests labelled "tsan" (files *_tsan_test.cpp).
TSAN_BUILD_DIR ?= build-tsan
# The one instrumented build (clang-14, ASan + UBSan, libFuzzer coverage
# hooks; see TARVEX_SANITIZE=fuzzer in CMakeLists.txt). It serves:
#   asan-test      the tests labelled "asan" (tests/CMakeLists.txt) and the
#                  replay of every fuzz input;
#   test-sanitize  the whole suite, unit and end-to-end, server sanitized;
#   fuzz           the libFuzzer targets of fuzz/.
# "make test SANITIZE_ALL=1", what CI runs, runs test-sanitize in place of
# asan-test, whose tests it includes.
SAN_BUILD_DIR ?= build-san
SANITIZE_ALL ?=
# Seconds of mutation per target: "make fuzz" (inside "make test") and
# "make fuzz-long" (all cores, one target per core). "make fuzz" gives each
# target less when all of them, JOBS at once, would mutate for longer than
# FUZZ_BUDGET seconds (at least 5 each): 20 s each on 15 cores, 10 on 4, 5
# on 2. Every committed input is replayed by the suites' fuzz.<name>.replay
# tests besides; what the short run adds is a few seconds of mutation.
FUZZ_SECONDS ?= 20
FUZZ_BUDGET ?= 180
FUZZ_LONG_SECONDS ?= 300
# When set, every phase below appends "<phase> <seconds> <exit status>" to
# this file (.ci/run prints them as its summary).
PHASE_LOG ?=
BUILD_TYPE ?= Release
# Extra cmake options of the normal build's first configure (.ci/run asks
# for lighter debug information there).
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)
# The suites share the machine out in eighths of a core by what each kind of
# test keeps busy (tests/CMakeLists.txt): a unit test three (sanitized four),
# a program test (mostly waiting on real time) two, and a place of the e2e
# pool. The pool offers half again the machine's eighths: the shares are
# averages over each test's run, and the waits of one test leave room for
# another (on 2 cores seven program tests run beside three unit tests, the
# cores busy nine tenths of the suite instead of three quarters). The e2e
# places stop at 32, which bounds the servers (sanitized ones are large)
# running at once on a big machine. SUITE_JOBS bounds the tests running at
# once.
E2E_SLOTS ?= $(shell n=$$(( 3 * $(JOBS) + 1 )); echo $$(( n < 32 ? n : 32 )))
CPU_EIGHTHS ?= $(shell echo $$(( 12 * $(JOBS) )))
SUITE_JOBS ?= $(shell echo $$(( $(E2E_SLOTS) + 2 * $(JOBS) )))
# Fixtures that test cases make once (test::SharedFixtureFile and
# test::FfmpegFixture, keyed by the command that makes them) are kept in one
# directory for every suite of the tree: the TSan and sanitizer suites take
# what the normal suite encoded instead of encoding it again.
export TARVEX_SHARED_FIXTURES_DIR ?= $(abspath $(BUILD_DIR))/tests/shared-fixtures

.PHONY: deps test-deps configure test-configure build run install uninstall test tsan-test san-configure asan-test test-sanitize fuzz-build fuzz fuzz-test fuzz-long clean

# What building, running and installing need (packaging/debian-packages.txt);
# "make build", "make run" and "make install" stop there.
deps:
	@packaging/install-deps.sh build

# What only the tests need on top (packaging/debian-test-packages.txt: the
# test framework, clang, the peers, chromium), node, npm and the browser
# players of tests/browser; no service of these packages is left running.
test-deps:
	@packaging/install-deps.sh test

# $(call resources,BUILD DIR): the ctest resource file of the suites' pools.
resources = printf '{"version": {"major": 1, "minor": 0}, "local": [{"e2e": [{"id": "0", "slots": %d}], "cpu": [{"id": "0", "slots": %d}]}]}\n' \
  $(E2E_SLOTS) $(CPU_EIGHTHS) >$(1)/ctest-resources.json

# $(call phase,NAME,COMMAND): runs COMMAND (no commas in it), timed.
phase = start=$$(date +%s); ( $(2) ); rc=$$?; \
  [ -z "$(PHASE_LOG)" ] || echo "$(1) $$(( $$(date +%s) - start )) $$rc" >>"$(PHASE_LOG)"; exit $$rc

SAN_ENV := ASAN_OPTIONS="halt_on_error=1 $$ASAN_OPTIONS" \
  LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp $$LSAN_OPTIONS" \
  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 $$UBSAN_OPTIONS"

# The normal build. Its tree has the tests, fuzz replays and benchmarks
# when everything they need is installed (TARVEX_TESTS in
# cmake/TarvexDeps.cmake: AUTO), but "make build", "make run" and "make
# install" build only the server and its worker programs (tarvex_programs),
# so whatever part of the test packages a machine carries, they neither
# fail on it nor compile the tests; "make test" builds everything.
configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

build: configure
	@$(call phase,build,cmake --build $(BUILD_DIR) -j$(JOBS) --target tarvex_programs)

# The same tree with its tests: one configured before the test packages were
# installed ("make run" on a fresh machine) is configured again.
test-configure: test-deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVEX_TESTS=ON $(CMAKE_ARGS); \
	elif ! grep -q '^TARVEX_TESTS_BUILT:INTERNAL=ON$$' $(BUILD_DIR)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD_DIR) -DTARVEX_TESTS=ON; \
	fi

run: build
	mkdir -p log cache
	$(BUILD_DIR)/tarvex --rules=conf/default-rules.conf

# The installation (packaging/install.sh): PREFIX/bin, conf, log and cache,
# the systemd unit in SYSTEMD_UNIT_DIR and the "tarvex" user it runs as.
# DESTDIR stages it (no user, no owners).
PREFIX ?= /opt/tarvex
DESTDIR ?=
SYSTEMD_UNIT_DIR ?= /etc/systemd/system
INSTALL_ENV = BUILD_DIR=$(BUILD_DIR) PREFIX=$(PREFIX) DESTDIR=$(DESTDIR) SYSTEMD_UNIT_DIR=$(SYSTEMD_UNIT_DIR)

install: build
	$(INSTALL_ENV) packaging/install.sh install

uninstall:
	$(INSTALL_ENV) packaging/install.sh uninstall

test: test-configure
	@$(call phase,build,cmake --build $(BUILD_DIR) -j$(JOBS))
	@$(call resources,$(BUILD_DIR))
	@$(call phase,suite,cd $(BUILD_DIR) && ctest --output-on-failure -j$(SUITE_JOBS) --resource-spec-file ctest-resources.json)
	$(MAKE) tsan-test
	$(MAKE) $(if $(SANITIZE_ALL),test-sanitize,asan-test)
	$(MAKE) fuzz

# Builds only what the race tests need, so it stays cheap.
tsan-test: test-deps
	@$(call phase,tsan,( [ -f $(TSAN_BUILD_DIR)/build.ninja ] || cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVEX_SANITIZE=thread -DTARVEX_TESTS=ON >/dev/null ) && \
	  cmake --build $(TSAN_BUILD_DIR) -j$(JOBS) --target tarvex_tsan_tests && \
	  cd $(TSAN_BUILD_DIR) && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp $$TSAN_OPTIONS" ctest --output-on-failure -j$(JOBS) -L tsan)

san-configure: test-deps
	@[ -f $(SAN_BUILD_DIR)/build.ninja ] || CC=clang-14 CXX=clang++-14 cmake -S . -B $(SAN_BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVEX_SANITIZE=fuzzer -DTARVEX_TESTS=ON

asan-test: san-configure
	@$(call phase,sanitize-build,cmake --build $(SAN_BUILD_DIR) -j$(JOBS) --target tarvex_asan_tests)
	@$(call phase,sanitize-suite,cd $(SAN_BUILD_DIR) && $(SAN_ENV) ctest --output-on-failure -j$(JOBS) -L asan)

# Every test, unit and end-to-end (the server binary is sanitized too); the
# first report of either sanitizer fails its test.
test-sanitize: san-configure
	@$(call phase,sanitize-build,cmake --build $(SAN_BUILD_DIR) -j$(JOBS))
	@$(call resources,$(SAN_BUILD_DIR))
	@$(call phase,sanitize-suite,cd $(SAN_BUILD_DIR) && $(SAN_ENV) ctest --output-on-failure -j$(SUITE_JOBS) --resource-spec-file ctest-resources.json)

fuzz-build: san-configure
	@$(call phase,fuzz-build,cmake --build $(SAN_BUILD_DIR) -j$(JOBS) --target tarvex_fuzz_targets)

# Every target on its seeds and regressions, then FUZZ_SECONDS of mutation
# (or its share of FUZZ_BUDGET);
# any crash, sanitizer report, leak, timeout (2 s) or 2 GB of memory fails.
fuzz: fuzz-build
	@$(call phase,fuzz-run,FUZZ_WALL_BUDGET=$(FUZZ_BUDGET) fuzz/run.sh $(SAN_BUILD_DIR) $(FUZZ_SECONDS) $(JOBS))

# The short run under its older name.
fuzz-test: fuzz

fuzz-long: fuzz-build
	fuzz/run.sh $(SAN_BUILD_DIR) $(FUZZ_LONG_SECONDS) $(shell nproc)

clean:
	rm -rf $(BUILD_DIR) $(TSAN_BUILD_DIR) $(SAN_BUILD_DIR)
