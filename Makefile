# Quick start: `make test` installs what is missing, builds and runs the suite
# (plain and under AddressSanitizer + UndefinedBehaviorSanitizer). Only `deps`
# and `test` look at the installed packages; the other targets expect them.

PACKAGES := cmake make g++ pkg-config qtbase5-dev libthrift-dev thrift-compiler \
            libboost-dev libssl-dev libbenchmark-dev clang libclang-rt-14-dev python3
JOBS     ?= $(shell nproc)
BUILD    ?= build
ASAN     ?= build-asan

.PHONY: test deps build build-asan demo fuzz bench bench-e2e soak

# The packages first, then both trees (in parallel under make -j).
test: deps
	@$(MAKE) --no-print-directory build build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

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

# The reconnect-storm simulation of the library's back-off policies: every
# scenario with a million clients (one core), three fleet sizes and the
# capacity sweeps; charts and tables into docs/storm/ and the README section
# "At scale" (a few minutes).
.PHONY: storm
storm:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target cloudnotify-stormsim
	tools/stormsim/storm.sh $(BUILD)/tools/stormsim/cloudnotify-stormsim $(BUILD)/storm
