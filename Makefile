# Thin wrapper: setup, configure, build, test, run.
BUILD_DIR ?= build
# The benchmarks build in a folder of their own, so that make test never compiles them.
BENCH_DIR ?= build-bench
JOBS ?= $(shell nproc)
ARGS ?=
# WERROR=ON turns compiler warnings into errors (CI builds that way).
WERROR ?= OFF

.PHONY: all setup configure build test run gui bench sanitize format format-check clean

all: build

setup:
	@bash scripts/setup

$(BUILD_DIR)/build.ninja: | setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DKELVORA_BUILD_BENCH=OFF -DKELVORA_WERROR=$(WERROR)

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DKELVORA_BUILD_BENCH=OFF -DKELVORA_WERROR=$(WERROR)

build: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	bash scripts/run-tests $(BUILD_DIR)

run: build
	@$(BUILD_DIR)/kelvora $(ARGS)

gui: build
	@$(BUILD_DIR)/kelvora_gui/kelvora-gui $(ARGS)

bench:
	@bash scripts/setup --bench
	cmake -S . -B $(BENCH_DIR) -G Ninja -DKELVORA_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	bash bench/run-all $(BENCH_DIR)

# Every test under AddressSanitizer + UndefinedBehaviorSanitizer, then the tests that run threads
# under ThreadSanitizer, each in a build folder of its own.
sanitize: setup
	cmake -S . -B build-asan -G Ninja -DKELVORA_SANITIZE=address -DKELVORA_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	bash scripts/run-tests build-asan
	cmake -S . -B build-tsan -G Ninja -DKELVORA_SANITIZE=thread -DKELVORA_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	bash scripts/run-tests build-tsan -L threads

# The layout of every C++ source is .clang-format's: `format` rewrites, `format-check` only reports.
format: setup
	bash scripts/check-format --fix

format-check: setup
	bash scripts/check-format

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) build-asan build-tsan
