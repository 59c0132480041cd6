# The two commands of the README, and the builds CI runs besides.
#   make demo   installs what is missing, builds, and runs the demo
#   make test   installs what is missing, builds, and runs every test
#   make install PREFIX=/usr/local   builds, then installs (cmake --install)
#   make bench   runs every benchmark; make bench-smoke runs each once, briefly (CI)
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build demo test install sanitize fuzz bench bench-smoke clean

all: build

deps:
	@./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

demo: build
	$(BUILD)/pexhost demo

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The programs, the module, the manual pages, the completion, the example system directory
# and the systemd unit, under PREFIX (see the README, "Running it for real").
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Every test again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUENLOW_SANITIZE=ON -DQUENLOW_BENCHMARKS=OFF
	cmake --build build-sanitize -j$(JOBS)
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j$(JOBS)

# Each libFuzzer target for FUZZ_SECONDS (a minute by default), seeded from fuzz/corpus/;
# a finding fails the run and leaves its input in build-fuzz/ (crash-*, leak-*, timeout-*).
# A longer local run: make fuzz FUZZ_SECONDS=3600
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLOW_FUZZ=ON \
	  -DQUENLOW_SANITIZE=ON -DQUENLOW_TESTS=OFF -DQUENLOW_BENCHMARKS=OFF
	cmake --build build-fuzz -j$(JOBS) --target fuzzers
	@set -e; for fuzzer in build-fuzz/fuzz/*_fuzz; do \
	  name=$$(basename $$fuzzer _fuzz); mkdir -p build-fuzz/corpus/$$name; \
	  echo "fuzzing $$name for $(FUZZ_SECONDS) s"; \
	  if ! (cd build-fuzz && ASAN_OPTIONS=detect_leaks=1 ./fuzz/$${name}_fuzz -max_total_time=$(FUZZ_SECONDS) \
	      -timeout=10 -print_final_stats=1 corpus/$$name ../fuzz/corpus/$$name > fuzz-$$name.log 2>&1); then \
	    tail -n 40 build-fuzz/fuzz-$$name.log; echo "fuzzing $$name found a fault"; exit 1; fi; \
	  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units)' build-fuzz/fuzz-$$name.log | tail -n 2; \
	done

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# Every benchmark once, briefly, so that one which no longer runs fails (CI runs this).
bench-smoke: build
	bench/run-smoke $(BUILD)/bench

clean:
	rm -rf $(BUILD) build-sanitize build-fuzz
