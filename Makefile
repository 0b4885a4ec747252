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

demo: build
	ZEL_PLUGIN_PATH=$(BUILD_DIR)/plugins/mock $(BUILD_DIR)/tests/zel-demo

test: build
	$(MESON) test -C $(BUILD_DIR) --print-errorlogs

clean:
	rm -rf $(BUILD_DIR)
