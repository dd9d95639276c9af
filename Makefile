# The two commands an operator needs: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
RUN_DIR ?= $(BUILD)/run
# The user who gets access to the socket: the one who ran `sudo make run`, else the caller.
RUN_USER ?= $(or $(SUDO_USER),$(shell id -un))
SOCKET ?= /tmp/pairbooth.sock

.PHONY: all build run test clean

all: build

build:
	@scripts/setup build
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPB_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target pairbooth

# Builds and starts the service on the bundled example fruits and page; Ctrl-C stops it.
run: build
	@mkdir -p $(RUN_DIR)
	$(BUILD)/pairbooth --socket-path $(SOCKET) --database-path $(RUN_DIR)/pairbooth.db \
	  --fruits examples/fruits.json --template examples/templates --users $(RUN_USER)

# Builds and runs the whole test suite.
test:
	@scripts/setup test
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPB_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-*

# Benchmarks: release build in build-bench, the service and its anchors pinned with taskset, one
# table of figures (see docs/performance.md). Never part of `make test`.
.PHONY: bench
bench:
	@scripts/setup bench
	@BENCH_BUILD=$(CURDIR)/build-bench bench/run
