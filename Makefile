# Quick start: `make test` installs what is missing, builds and runs the suite
# (plain, under AddressSanitizer + UndefinedBehaviorSanitizer, and plain
# against Qt 6). Only `deps` and `test` look at the installed packages; the
# other targets expect them.

PACKAGES := cmake make g++ pkg-config qtbase5-dev qt6-base-dev libthrift-dev thrift-compiler \
            libboost-dev libssl-dev libbenchmark-dev clang libclang-rt-14-dev python3
JOBS     ?= $(shell nproc)
BUILD    ?= build
ASAN     ?= build-asan
QT6      ?= build-qt6

.PHONY: test deps build build-asan build-qt6 demo fuzz bench bench-e2e soak

# The packages first, then the three trees (in parallel under make -j).
test: deps
	@$(MAKE) --no-print-directory build build-asan build-qt6
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS)
	cd $(QT6) && ctest --output-on-failure -j $(JOBS)

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	    if [ "$$(id -u)" = 0 ]; then \
	        echo "Installing:" $$missing; \
	        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	    else \
	        echo "Missing packages. Please run:"; \
	        echo "  sudo apt-get install -y" $$missing; \
	        exit 1; \
	    fi; \
	fi

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/tools/cli/cloudnotify-cli demo
	$(BUILD)/tools/cli/cloudnotify-cli demo --udp

# A long soak of the build/ tree: SOAK_PUSHES pushes through the library
# against the reference server (or, with SOAK_SECONDS set, a flood without end
# for that long), every one delivered and acknowledged exactly once, the
# progress and the resident set size printed every SOAK_RSS_EVERY seconds; the
# library logs at SOAK_LOG_LEVEL (3: warnings and errors only).
SOAK_PUSHES    ?= 30000000
SOAK_SECONDS   ?=
SOAK_RSS_EVERY ?= 10
SOAK_LOG_LEVEL ?= 3
soak: build
	$(BUILD)/tests/auto/e2e/tst_soak -maxwarnings 0 --rss-every=$(SOAK_RSS_EVERY) \
	    --setting=usercenter/velalog/nvo_log_level=$(SOAK_LOG_LEVEL) \
	    $(if $(SOAK_SECONDS),--seconds=$(SOAK_SECONDS),--pushes=$(SOAK_PUSHES))

build-asan:
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DCLOUDNOTIFY_SANITIZE=ON \
	      -DCLOUDNOTIFY_BUILD_BENCH=OFF -DCLOUDNOTIFY_BUILD_TOOLS=ON
	cmake --build $(ASAN) -j $(JOBS)

# The same sources against Qt 6 (no sanitizers, no benchmarks).
build-qt6:
	cmake -S . -B $(QT6) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCLOUDNOTIFY_QT_MAJOR=6 \
	      -DCLOUDNOTIFY_BUILD_BENCH=OFF
	cmake --build $(QT6) -j $(JOBS)

# libFuzzer targets under ASan + UBSan, each for FUZZ_SECONDS (clang build).
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	      -DCLOUDNOTIFY_SANITIZE=ON -DCLOUDNOTIFY_BUILD_BENCH=OFF -DCLOUDNOTIFY_BUILD_TOOLS=OFF \
	      -DCLOUDNOTIFY_BUILD_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; for corpus in fuzz/*/corpus/*/; do \
	    name=$$(basename $$corpus); \
	    bin=$(FUZZ_BUILD)/fuzz/$$(basename $$(dirname $$(dirname $$corpus)))/$$name; \
	    echo "== $$name"; mkdir -p $(FUZZ_BUILD)/corpus/$$name fuzz/artifacts; \
	    $$bin -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=fuzz/artifacts/$$name- \
	          $(FUZZ_BUILD)/corpus/$$name $$corpus; \
	done

# Micro-benchmarks of a release build; each prints its ratios to the baseline.
BENCH_BUILD ?= build-bench
bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCLOUDNOTIFY_BUILD_TESTS=OFF \
	      -DCLOUDNOTIFY_BUILD_FUZZ=OFF -DCLOUDNOTIFY_BUILD_TOOLS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@set -e; for b in $(BENCH_BUILD)/bench/*/bench_*; do [ -x $$b ] && $$b; done

# The receive path end to end, in the same release tree: the library as a host
# loads it and a minimal Qt receiver (the floor) against one blaster, one table.
# BENCH_E2E_ARGS passes options (--pushes=, --reps=, --callgrind, ...).
BENCH_E2E_ARGS ?=
bench-e2e:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCLOUDNOTIFY_BUILD_TESTS=OFF \
	      -DCLOUDNOTIFY_BUILD_FUZZ=OFF -DCLOUDNOTIFY_BUILD_TOOLS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_e2e
	$(BENCH_BUILD)/bench/e2e/bench_e2e $(BENCH_E2E_ARGS)
