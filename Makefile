# Thin wrapper: setup, configure, build, test, run.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all setup configure build test run gui bench clean

all: build

setup:
	@bash scripts/setup

$(BUILD_DIR)/build.ninja: | setup
	cmake -S . -B $(BUILD_DIR) -G Ninja

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja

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
	cmake -S . -B $(BUILD_DIR) -G Ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)
	bash bench/run-all $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
