# The two commands a user needs: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run test test-sanitize clean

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

# The whole suite again under AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer,
# in a Debug build so that assertions, Boost's among them, stay on. AddressSanitizer's reports go
# to files, so that one from a child process whose output a test doesn't show still fails the
# run. UndefinedBehaviorSanitizer's go to standard error whatever log_path says (its runtime is
# linked into AddressSanitizer's); halting on the first one fails the process that hit it.
SANITIZE_DIR ?= build-asan
SANITIZE_REPORTS = $(abspath $(SANITIZE_DIR))/sanitizer-reports
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DLARCH_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	@cd $(SANITIZE_DIR) || exit 1; status=0; \
	  ASAN_OPTIONS=detect_leaks=1:log_path=$(SANITIZE_REPORTS)/asan \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) || status=$$?; \
	  for report in $(SANITIZE_REPORTS)/*; do \
	    [ -e "$$report" ] || continue; echo "=== $$report"; cat "$$report"; status=1; \
	  done; \
	  exit $$status

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)

# Side-by-side benchmark against nginx (needs root; about 5 minutes). Not part of `make test`.
.PHONY: bench
bench: build
	@scripts/install-deps nginx-light wrk
	BUILD_DIR=$(BUILD_DIR) bench/run

# Fuzzes the connection loop for FUZZ_SECONDS with libFuzzer; the corpus grows in
# $(FUZZ_BUILD_DIR)/corpus, crashes land in $(FUZZ_BUILD_DIR)/artifacts. Not part of `make test`.
# clang 16: the framework needs std::source_location, which clang 14 can't compile.
FUZZ_SECONDS ?= 60
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_CXX ?= clang++-16

.PHONY: fuzz
fuzz:
	@scripts/install-deps clang-16 libclang-rt-16-dev
	@cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DLARCH_FUZZ=ON -DBUILD_TESTING=OFF \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target connection_fuzz
	@mkdir -p $(FUZZ_BUILD_DIR)/corpus $(FUZZ_BUILD_DIR)/artifacts
	$(FUZZ_BUILD_DIR)/connection_fuzz -max_total_time=$(FUZZ_SECONDS) -dict=fuzz/http.dict -max_len=4096 \
		-timeout=30 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD_DIR)/artifacts/ \
		$(FUZZ_BUILD_DIR)/corpus fuzz/seeds
