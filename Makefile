# The single entry point: `make demo` and `make test` install what is
# missing, configure, build, and then run the main job or the tests.

BUILD_DIR ?= build
MESON ?= meson
STAMP := $(BUILD_DIR)/.deps-installed

.PHONY: all deps build demo test bench clean

all: build

$(STAMP): scripts/install-deps.sh
	sh scripts/install-deps.sh
	mkdir -p $(BUILD_DIR)
	touch $@

deps: $(STAMP)

$(BUILD_DIR)/build.ninja: $(STAMP)
	$(MESON) setup $(BUILD_DIR)

build: $(BUILD_DIR)/build.ninja
	$(MESON) compile -C $(BUILD_DIR)

# The tools find the freshly built plugin through ZEL_PLUGIN_PATH.
IN_TREE := env ZEL_PLUGIN_PATH=$(abspath $(BUILD_DIR))/plugins/mock

demo: build
	@echo '$$ zel-info mock'
	@$(IN_TREE) $(BUILD_DIR)/tools/zel-info mock
	@echo
	@echo '$$ zel-grab mock -n 10 -o $(BUILD_DIR)/demo.tif --verify'
	@$(IN_TREE) $(BUILD_DIR)/tools/zel-grab mock -n 10 -o $(BUILD_DIR)/demo.tif --verify
	@echo
	@echo 'The 10 frames are in $(abspath $(BUILD_DIR))/demo.tif'

test: build
	$(MESON) test -C $(BUILD_DIR) --print-errorlogs

# Benchmarks are built optimised, in a build folder of their own.
BENCH_DIR ?= build-bench

$(BENCH_DIR)/build.ninja: $(STAMP)
	$(MESON) setup $(BENCH_DIR) --buildtype=release

bench: $(BENCH_DIR)/build.ninja
	$(MESON) compile -C $(BENCH_DIR) zel-bench zelmock
	ZEL_PLUGIN_PATH=$(abspath $(BENCH_DIR))/plugins/mock $(BENCH_DIR)/bench/zel-bench \
	  --benchmark_min_time=0.5

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR)
