# The two commands a user needs: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run test clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/greeting

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

# Side-by-side benchmark against nginx (needs root; about 3 minutes). Not part of `make test`.
.PHONY: bench
bench: build
	@scripts/install-deps nginx-light wrk
	BUILD_DIR=$(BUILD_DIR) bench/run
