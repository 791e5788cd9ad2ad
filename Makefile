# SPDX-License-Identifier: Apache-2.0
# Quick start: `make test` installs what is missing, builds and runs the suite
# (plain, under AddressSanitizer + UndefinedBehaviorSanitizer, and plain
# against Qt 6). Only `deps`, `test`, `demo` and `package` look at the
# installed packages (each at its own list); the other targets expect them.

# dpkg-dev, file and lintian: the suite makes the Debian packages, checks them
# and builds the example against their contents. tshark: the suite runs the
# Wireshark dissector on the captures in tools/wireshark/testdata. nftables and
# iproute2: the fault suite's subset (faults_quick).
PACKAGES := cmake make g++ pkg-config qtbase5-dev qt6-base-dev libthrift-dev thrift-compiler \
            libboost-dev libssl-dev libbenchmark-dev clang libclang-rt-14-dev python3 \
            dpkg-dev file lintian tshark nftables iproute2
# doxygen: `make test` builds the API reference (`make docs`), warnings fail it.
PACKAGES += doxygen
# valgrind: `make bench-e2e BENCH_E2E_ARGS=--callgrind` and bench/log/callgrind-logline.sh.
PACKAGES += valgrind
# dbus-daemon: tst_knetworkwatcher sends logind's resume signal on a bus of
# its own (skipped without it).
PACKAGES += dbus-daemon
# What the library, the command-line host and the reference server need, and
# nothing else: `make demo` installs only these.
DEMO_PACKAGES := cmake make g++ pkg-config qtbase5-dev libthrift-dev thrift-compiler \
                 libboost-dev libssl-dev
# `make faults` needs namespaces (util-linux), veth (iproute2), nftables, and
# vde2's vde_switch and wirefilter for delay; `make storm` gnuplot for its charts.
FAULTS_PACKAGES := $(DEMO_PACKAGES) python3 util-linux iproute2 nftables vde2
STORM_PACKAGES := gnuplot-nox
# `make package` needs dpkg-shlibdeps and file besides.
PACKAGE_PACKAGES := $(DEMO_PACKAGES) dpkg-dev file
JOBS     ?= $(shell nproc)
# Tests that run at once: most of the suite waits on sockets and timers, so a
# machine with few cores still runs four.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 4 ] && echo 4 || echo $$n)
BUILD    ?= build
ASAN     ?= build-asan
QT6      ?= build-qt6

.PHONY: test deps demo-deps package-deps build build-asan build-qt6 demo package fuzz bench bench-e2e soak docs screenshots

# The packages first, then the three trees (in parallel under make -j). Every
# tree's suite runs to its end (its output also in <tree>/ctest.log); the
# target fails once, after the last, listing the failed tests of each tree.
test: deps
	@$(MAKE) --no-print-directory build build-asan build-qt6
	@failed=; for tree in $(BUILD) $(ASAN) $(QT6); do \
	    echo "== ctest in $$tree"; \
	    (cd $$tree && ctest --output-on-failure -j $(TEST_JOBS) -O ctest.log) || failed="$$failed $$tree"; \
	done; \
	for tree in $$failed; do \
	    echo "== $$tree failed:"; \
	    sed -n '/tests FAILED:/,$$ {/FAILED:\|^\t/p}' $$tree/ctest.log | grep . || tail -5 $$tree/ctest.log; \
	done; \
	[ -z "$$failed" ]

# The API reference first: an undocumented public item fails the suite. It
# runs after `deps`, which installs doxygen.
test: test-docs
.PHONY: test-docs
test-docs: deps
	@$(MAKE) --no-print-directory docs

# Installs the missing ones of the packages given (as root; else prints the
# apt-get line to run and fails). tshark's package asks whether non-root users
# may capture; the answer is no (captures need no privilege here).
define install_missing
	@missing=$$(for p in $(1); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	    if [ "$$(id -u)" = 0 ]; then \
	        echo "Installing:" $$missing; \
	        echo "wireshark-common wireshark-common/install-setuid boolean false" | \
	            debconf-set-selections 2>/dev/null || true; \
	        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	    else \
	        echo "Missing packages. Please run:"; \
	        echo "  sudo apt-get install -y" $$missing; \
	        exit 1; \
	    fi; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

demo-deps:
	$(call install_missing,$(DEMO_PACKAGES))

package-deps:
	$(call install_missing,$(PACKAGE_PACKAGES))

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The demo builds only the command-line host and what it loads and links (the
# two libraries, the reference server's library), in a tree of its own without
# tests, benchmarks or fuzzers.
DEMO_BUILD ?= build-demo
demo: demo-deps
	cmake -S . -B $(DEMO_BUILD) -DCMAKE_BUILD_TYPE=Release -DCLOUDNOTIFY_BUILD_TESTS=OFF \
	      -DCLOUDNOTIFY_BUILD_BENCH=OFF -DCLOUDNOTIFY_BUILD_FUZZ=OFF -DCLOUDNOTIFY_BUILD_TOOLS=ON
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target cloudnotify-cli
	$(DEMO_BUILD)/tools/cli/cloudnotify-cli demo
	$(DEMO_BUILD)/tools/cli/cloudnotify-cli demo --udp

# Debian packages (libvevavivodova0, libvevavivodova-host0, libvevavivodova-dev,
# vevavivodova-tools) of a release tree installed under /usr, written into
# $(PACKAGE_BUILD)/; lintian checks them when it is there.
PACKAGE_BUILD ?= build-package
package: package-deps
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	      -DCLOUDNOTIFY_BUILD_TESTS=OFF -DCLOUDNOTIFY_BUILD_BENCH=OFF -DCLOUDNOTIFY_BUILD_FUZZ=OFF \
	      -DCLOUDNOTIFY_BUILD_TOOLS=ON
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@if command -v lintian >/dev/null; then lintian $(PACKAGE_BUILD)/*.deb || exit 1; fi
	@ls -1 $(PACKAGE_BUILD)/*.deb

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
# loads it, cloudnotify-cli listen, and minimal Qt receivers (the floors) against
# one blaster, one table.
# BENCH_E2E_ARGS passes options (--pushes=, --reps=, --callgrind, ...).
BENCH_E2E_ARGS ?=
bench-e2e:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCLOUDNOTIFY_BUILD_TESTS=OFF \
	      -DCLOUDNOTIFY_BUILD_FUZZ=OFF -DCLOUDNOTIFY_BUILD_TOOLS=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_e2e
	$(BENCH_BUILD)/bench/e2e/bench_e2e $(BENCH_E2E_ARGS)

# docs/images/widgets-example.png: the Qt Widgets example (examples/widgets)
# signed in to the reference server with three pushes listed, grabbed offscreen
# (QWidget::grab) by its end-to-end test.
screenshots:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target tst_widgetsexample
	@mkdir -p docs/images
	QT_QPA_PLATFORM=offscreen VEVAVIVODOVA_SCREENSHOT=$(abspath docs/images/widgets-example.png) \
	    $(BUILD)/tests/auto/e2e/tst_widgetsexample receivesPushes:tcp
	@echo "Screenshot: $(abspath docs/images/widgets-example.png)"

# The API reference of the headers a host uses (docs/Doxyfile), as HTML in
# $(DOCS)/html. Without doxygen the target fails and says what to install; a
# warning (an undocumented public item, a broken reference) fails it too.
DOCS ?= build-docs
docs:
	@command -v doxygen >/dev/null 2>&1 || { \
	    echo "make docs needs doxygen, which is not installed. Please run:"; \
	    echo "  sudo apt-get install -y doxygen"; \
	    exit 1; }
	@mkdir -p $(DOCS)
	DOCS_OUTPUT=$(abspath $(DOCS)) doxygen docs/Doxyfile
	@echo "API reference: $(abspath $(DOCS))/html/index.html"

# The reconnect-storm simulation of the library's back-off policies: every
# scenario with a million clients (one core), three fleet sizes and the
# capacity sweeps; charts and tables into docs/storm/ and docs/at-scale.md
# (a few minutes).
.PHONY: storm
storm:
	$(call install_missing,$(STORM_PACKAGES))
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target cloudnotify-stormsim
	tools/stormsim/storm.sh $(BUILD)/tools/stormsim/cloudnotify-stormsim $(BUILD)/storm

# Network faults between the reference server and cloudnotify-cli, each
# scenario in network namespaces of its own (tools/faults/faults.py, run as
# root or where unprivileged user namespaces are allowed): the table printed
# and written into docs/faults.md. The scenarios run side by side (a few
# minutes); FAULTS_ARGS passes options (--only partition, --quick, ...).
FAULTS_ARGS ?=
.PHONY: faults
faults:
	$(call install_missing,$(FAULTS_PACKAGES))
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target cloudnotify-cli cloudnotify-refserver vevavivodova
	python3 tools/faults/faults.py --build $(BUILD) --markdown docs/faults.md $(FAULTS_ARGS)
