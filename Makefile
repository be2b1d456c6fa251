# Thin wrapper over CMake. `make test` is what CI runs.
BUILD      ?= build
SANBUILD   ?= build-san
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all deps release test san-build fuzz bench demo clean

all: release

deps:
	@scripts/deps.sh

release: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

san-build: deps
	cmake -S . -B $(SANBUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=San
	cmake --build $(SANBUILD) -j $(JOBS)

# Every test, under AddressSanitizer and UndefinedBehaviorSanitizer.
test: san-build
	cd $(SANBUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300

# libFuzzer targets, each run for a bounded time.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Fuzz
	cmake --build build-fuzz -j $(JOBS)
	scripts/run-fuzzers.sh build-fuzz

# The main job on a fresh local host: backup, the scheduler service, one
# scheduled backup.
demo: release
	scripts/demo.sh $(BUILD)/bin

bench: release
	@for b in $(BUILD)/bin/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(SANBUILD) build-fuzz
