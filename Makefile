# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run ui bench fuzz clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) > $(BUILD_DIR).configure.log 2>&1 || (cat $(BUILD_DIR).configure.log; exit 1)

# The UI is built first so that the program embeds it (configure picks ui/dist when it exists).
build: deps ui
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600

run: deps ui
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target plumeroute
	@exec $(BUILD_DIR)/src/shell/plumeroute

# The web UI's Vite build (ui/dist), which the program embeds; until ui/ exists the program
# embeds its fixture pages.
ui: deps
	@if [ -f ui/package.json ]; then (cd ui && npm run build); fi

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@[ -x $(BUILD_DIR)/src/shell/plumeroute ] && bench/desktop_pss.sh $(BUILD_DIR)/src/shell/plumeroute; true

# The libFuzzer targets of fuzz/, built with clang apart from the program and run one after
# another for FUZZ_SECONDS each (`make test` runs them for a few seconds).
FUZZ_SECONDS ?= 60
FUZZ_DIR ?= $(BUILD_DIR)-fuzz
fuzz: deps
	@fuzz/run build $(FUZZ_DIR)
	@for t in $$(fuzz/run list); do fuzz/run run $(FUZZ_DIR) $$t $(FUZZ_SECONDS) || exit 1; done

clean:
	@rm -rf $(BUILD_DIR) $(BUILD_DIR).configure.log $(BUILD_DIR)-fuzz
