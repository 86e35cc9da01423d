# Thin wrapper: every target first runs scripts/setup (quiet when everything is installed).
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
# Paths under the source root are hashed relative to it, so that a clone in another folder (CI runs one right
# after a build here) hits the same cache entries.
export CCACHE_BASEDIR = $(CURDIR)
export CCACHE_NOHASHDIR = 1
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: setup build run test test-busy test-asan fuzz fuzz-run bench format clean

setup:
	@scripts/setup

$(BUILD)/build.ninja: CMakeLists.txt | setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build: setup $(BUILD)/build.ninja
	@cmake -S . -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/desktop/quorvia

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same suite while a spinning process per CPU keeps the machine busy: no test may lean on its speed.
test-busy: build
	@scripts/busy-test $(BUILD) $(JOBS)

# Every suite with the address, leak and undefined-behaviour sanitizers. Each sanitized process the tests start
# (the desktop under WebDriver, the probe host, the servers) writes its findings to a file of its own in
# SANITIZER_REPORTS, so that a finding in a child process fails the run too, even when its test passed.
# The suites labelled `browser` (each starts a browser or window and many processes) run after the others, a
# few at a time.
SANITIZER_REPORTS = $(abspath $(BUILD_ASAN))/sanitizer-reports
BROWSER_JOBS ?= 3
test-asan: setup
	@cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVIA_SANITIZE=ON -DQUORVIA_BENCH=OFF >/dev/null
	@cmake --build $(BUILD_ASAN) -j $(JOBS)
	@rm -rf $(SANITIZER_REPORTS) && mkdir -p $(SANITIZER_REPORTS)
	@cd $(BUILD_ASAN) && status=0 && \
	export ASAN_OPTIONS=detect_leaks=1:log_path=$(SANITIZER_REPORTS)/asan \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:log_path=$(SANITIZER_REPORTS)/ubsan && \
	{ ctest --output-on-failure -j $(JOBS) -LE browser || status=1; } && \
	{ ctest --output-on-failure -j $(BROWSER_JOBS) -L browser || status=1; } && \
	for report in $(SANITIZER_REPORTS)/*; do \
	  [ -e "$$report" ] || continue; \
	  echo "sanitizer report $$report:"; cat "$$report"; status=1; \
	done; \
	exit $$status

# The readers of outside bytes under libFuzzer: clang builds the backend with both sanitizers in its own
# folder, and `fuzz-run` runs every target for FUZZ_SECONDS.
fuzz: setup
	@cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DQUORVIA_FUZZ=ON -DQUORVIA_TESTS=OFF -DQUORVIA_BENCH=OFF >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS)

fuzz-run: fuzz
	@scripts/fuzz-run $(BUILD_FUZZ) $(FUZZ_SECONDS)

bench: build
	@scripts/setup --bench
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# Lays out the files changed since origin/main (or, without it, since the last commit), untracked ones too: C++
# files with clang-format, the page's with Prettier and then ESLint's fixes.
format: setup
	@scripts/format-changed

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ)
