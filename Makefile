# The two commands an operator needs: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
RUN_DIR ?= $(BUILD)/run
# The user who gets access to the socket: the one who ran `sudo make run`, else the caller.
RUN_USER ?= $(or $(SUDO_USER),$(shell id -un))
SOCKET ?= /tmp/pairbooth.sock
# `make view`: the local front server's port and folder.
VIEW_PORT ?= 8080
VIEW_DIR ?= $(BUILD)/view

# Seconds per fuzz target for `make fuzz`.
FUZZ_SECONDS ?= 60
# The tests that run a second time under ThreadSanitizer: those that drive many threads or
# connections at once.
TSAN_TESTS ?= Concurren|FairShare|KeptThreads|ThrowTrace|ManyThreads|Mutexes|BlockedHandlers|PeersThatLeaveEarly|Pipelined|FailingHandler|TwoDifferentFruits|Soak|Fault|WholeGroup|LeavingTheLoop|WaitHook|Loop\.|LogLines|DeclaredLength

.PHONY: all build run view deb test fuzz clean

all: build

build:
	@scripts/setup build
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPB_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target pairbooth pairbooth-check-template pairbooth-votes

# Builds and starts the service on the bundled example fruits and page; Ctrl-C stops it.
run: build
	@mkdir -p $(RUN_DIR)
	$(BUILD)/pairbooth --socket-path $(SOCKET) --database-path $(RUN_DIR)/pairbooth.db \
	  --fruits examples/fruits.json --template examples/templates --users $(RUN_USER)

# Builds the Debian package $(BUILD)-deb/pairbooth_VERSION_ARCH.deb with debhelper and checks it
# with lintian (whose errors fail it); `apt install ./build-deb/pairbooth_*.deb` installs it.
deb:
	@scripts/setup deb
	@JOBS=$(JOBS) scripts/deb $(BUILD)-deb

# Runs nginx on 127.0.0.1:$(VIEW_PORT) in front of `make run`'s socket (start that first, in
# another terminal), installing nginx when it is missing; Ctrl-C stops it.
view:
	@scripts/setup view
	@SOCKET=$(SOCKET) VIEW_PORT=$(VIEW_PORT) VIEW_DIR=$(VIEW_DIR) RUN_USER=$(RUN_USER) scripts/view

# Builds and runs the whole test suite, then again under AddressSanitizer with
# UndefinedBehaviorSanitizer, then the concurrency tests under ThreadSanitizer. A sanitizer
# report ends the process that has it, so the test that started it fails.
test:
	@scripts/setup test
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPB_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPB_TESTS=ON \
	  -DPB_SANITIZE=address,undefined >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPB_TESTS=ON \
	  -DPB_SANITIZE=thread >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS)
	@cd $(BUILD)-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# Runs every fuzz target for FUZZ_SECONDS on its seeds (build-fuzz, clang); findings go to
# build-fuzz/artifacts.
fuzz:
	@scripts/setup fuzz
	@fuzz/run --build build-fuzz --seconds $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-*

# Benchmarks: release build in build-bench, the service and its anchors pinned with taskset, one
# table of figures against their targets and one JSON line (see docs/performance.md); it takes
# many minutes, `make bench QUICK=1` a rough run of about six on a busy machine. Never part of
# `make test`.
.PHONY: bench
bench:
	@scripts/setup bench
	@BENCH_BUILD=$(CURDIR)/build-bench bench/run
