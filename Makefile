# SPDX-License-Identifier: LGPL-2.1-or-later
# The single entry point: `make demo` and `make test` install what is
# missing, configure, build, and then run the main job or the tests.

BUILD_DIR ?= build
MESON ?= meson
STAMP := $(BUILD_DIR)/.deps-installed
# Warnings are fatal in every build folder here (not in the Debian
# package's build).
MESON_SETUP := $(MESON) setup --werror

# As many tests at once as this process may use cores: meson test counts
# the machine's otherwise, not the ones that taskset or a container leave
# it (nproc does). The package build takes the same (scripts/build-deb.sh).
MESON_TESTTHREADS ?= $(shell nproc)
export MESON_TESTTHREADS

.PHONY: all deps build demo test bench docs deb check-deb clean

all: build

# apt's output goes to a log in the build folder; the line that installs
# names it.
INSTALL_LOG := $(BUILD_DIR)/install-deps.log

$(STAMP): scripts/install-deps.sh
	mkdir -p $(BUILD_DIR)
	sh scripts/install-deps.sh $(INSTALL_LOG)
	touch $@

deps: $(STAMP)

$(BUILD_DIR)/build.ninja: $(STAMP)
	$(MESON_SETUP) $(BUILD_DIR)

build: $(BUILD_DIR)/build.ninja
	$(MESON) compile -C $(BUILD_DIR)

# The demo runs each command in `meson devenv -C $(BUILD_DIR)`, as a user
# types it there (in the build folder, with the tree's tools, cameras,
# zelsrc and Python override): it shows the command, then runs it.
DEVENV := $(MESON) devenv -C $(BUILD_DIR)
define devenv_run
@echo '[zel] $$ $(1)'
@$(DEVENV) $(1)
endef
# examples/grab.py as seen from the build folder.
GRAB_PY := $(shell realpath -m --relative-to=$(BUILD_DIR) examples/grab.py)

demo: build
	@echo
	@echo '$$ $(DEVENV)    # a shell in $(BUILD_DIR)/ whose tools, cameras, zelsrc and Python are the tree'"'"'s'
	$(call devenv_run,zel-info mock)
	@echo
	$(call devenv_run,zel-grab mock -n 10 -o demo.tif --verify)
	@echo
	$(call devenv_run,gst-launch-1.0 -q zelsrc num-buffers=5 ! videoconvert ! pngenc ! multifilesink location=demo-%d.png)
	@echo
	$(call devenv_run,/usr/bin/python3 $(GRAB_PY))
	@echo
	@if [ -e $(BUILD_DIR)/plugins/aravis/libzelaravis.so ] && command -v arv-fake-gv-camera-0.8 >/dev/null; then \
	  sh scripts/demo-aravis.sh $(BUILD_DIR); \
	else echo 'No GenICam demo: the aravis feature is off, or aravis-tools is missing'; fi
	@sh scripts/demo-summary.sh $(BUILD_DIR) $(INSTALL_LOG)

# After the plain suite, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, and
# the plain suite under valgrind, each build in its own folder; last, the
# Debian packages are built (with their own test run) and checked.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
THREADED_TESTS := recording random many replay frames kept concurrency interrupt ended hostile values aravis sim faults stream stream-message
CHECKED_SUITES := --suite unit --suite tools --suite gst

export ASAN_OPTIONS := halt_on_error=1:abort_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0
export LSAN_OPTIONS := suppressions=$(abspath tests/lsan.supp):print_suppressions=0
export UBSAN_OPTIONS := halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS := halt_on_error=1:second_deadlock_stack=1
# GLib's slice allocator passes blocks between threads in ways that
# ThreadSanitizer cannot see into; plain malloc it can.
TSAN_ENV := env G_SLICE=always-malloc

VALGRIND := valgrind --quiet --error-exitcode=1 --leak-check=full \
  --errors-for-leak-kinds=definite --show-leak-kinds=definite --fair-sched=yes \
  --suppressions=$(abspath tests/valgrind.supp)

$(ASAN_DIR)/build.ninja: $(STAMP)
	$(MESON_SETUP) $(ASAN_DIR) -Db_sanitize=address,undefined -Db_lundef=false \
	  -Dcpp_args=-fno-sanitize-recover=all

$(TSAN_DIR)/build.ninja: $(STAMP)
	$(MESON_SETUP) $(TSAN_DIR) -Db_sanitize=thread -Db_lundef=false

# Each run's results, one JSON object per test and line, for the summary
# (scripts/test-summary.py names the files): meson's testlog.json of each
# build folder (the valgrind run's beside the plain run's, named after the
# wrapper as meson names a wrapped run's: testlog-valgrind.json), the
# package build's own run, which scripts/build-deb.sh keeps, and
# check-deb's checks. Those of an earlier run are removed first; at the
# end, a run without its log fails.
SUMMARY := /usr/bin/python3 scripts/test-summary.py
test: export ZEL_TEST_FOLDERS = $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(DEB_DIR)
# A step that fails ends the run there: the summary says what failed and
# exits non-zero.
FAILED = || $(SUMMARY) --failed

test: $(BUILD_DIR)/build.ninja $(ASAN_DIR)/build.ninja $(TSAN_DIR)/build.ninja
	@$(SUMMARY) --forget
	$(MESON) compile -C $(BUILD_DIR) $(FAILED) 'the plain build'
	$(MESON) test -C $(BUILD_DIR) --print-errorlogs $(FAILED) 'the plain suite'
	$(MESON) compile -C $(ASAN_DIR) $(FAILED) 'the ASan+UBSan build'
	$(MESON) test -C $(ASAN_DIR) --print-errorlogs $(CHECKED_SUITES) $(FAILED) 'the ASan+UBSan suite'
	$(MESON) compile -C $(TSAN_DIR) $(FAILED) 'the TSan build'
	$(TSAN_ENV) $(MESON) test -C $(TSAN_DIR) --print-errorlogs $(THREADED_TESTS) $(FAILED) 'the TSan suite'
	$(MESON) test -C $(BUILD_DIR) --print-errorlogs $(CHECKED_SUITES) \
	  --timeout-multiplier=10 --wrap='$(VALGRIND)' $(FAILED) 'the valgrind suite'
	$(BUILD_DEB) $(abspath $(DEB_DIR)) $(FAILED) 'the Debian packages (their build, own test run or lintian)'
	$(CHECK_DEB) $(abspath $(DEB_DIR)) $(FAILED) 'check-deb'
	@$(SUMMARY)

# The API reference (gi-docgen) and the man pages, in the build folder.
docs: build
	$(MESON) compile -C $(BUILD_DIR) zel-reference zel-info.1 zel-grab.1
	@echo 'The reference: $(abspath $(BUILD_DIR))/docs/reference/zel-1.0/index.html'
	@echo 'The man pages: man -l $(BUILD_DIR)/docs/man/zel-grab.1 (and zel-info.1)'

# Benchmarks are built optimised, in a build folder of their own.
BENCH_DIR ?= build-bench

$(BENCH_DIR)/build.ninja: $(STAMP)
	$(MESON_SETUP) $(BENCH_DIR) --buildtype=release

# Every row of every benchmark lands in one summary as well, printed at
# the end with the rows that missed their target.
BENCH_SUMMARY := $(abspath $(BENCH_DIR))/bench-summary.md
BENCH_ENV := ZEL_BENCH_SUMMARY=$(BENCH_SUMMARY)

bench: $(BENCH_DIR)/build.ninja
	$(MESON) compile -C $(BENCH_DIR)
	$(MESON) compile -C $(BENCH_DIR) zel-bench zel-bench-gst zel-bench-replay zel-bench-sim zel-bench-faults
	rm -f $(BENCH_SUMMARY)
	$(BENCH_ENV) ZEL_PLUGIN_PATH=$(abspath $(BENCH_DIR))/plugins/mock:$(abspath $(BENCH_DIR))/plugins/replay \
	  $(BENCH_DIR)/bench/zel-bench
	$(BENCH_ENV) ZEL_PLUGIN_PATH=$(abspath $(BENCH_DIR))/plugins/mock GST_PLUGIN_PATH=$(abspath $(BENCH_DIR))/gst \
	  GST_REGISTRY=$(abspath $(BENCH_DIR))/gst-registry.bin $(BENCH_DIR)/bench/zel-bench-gst
	cd $(BENCH_DIR) && $(BENCH_ENV) ZEL_PLUGIN_PATH=$(abspath $(BENCH_DIR))/plugins/mock:$(abspath $(BENCH_DIR))/plugins/replay \
	  bench/zel-bench-replay
	$(BENCH_ENV) ZEL_PLUGIN_PATH=$(abspath $(BENCH_DIR))/plugins/sim $(BENCH_DIR)/bench/zel-bench-sim
	cd $(BENCH_DIR) && $(BENCH_ENV) ZEL_PLUGIN_PATH=$(abspath $(BENCH_DIR))/plugins/mock:$(abspath $(BENCH_DIR))/plugins/replay:$(abspath $(BENCH_DIR))/plugins/faults \
	  bench/zel-bench-faults
	$(BENCH_ENV) ZEL_PLUGIN_PATH=$(abspath $(BENCH_DIR))/plugins/mock GI_TYPELIB_PATH=$(abspath $(BENCH_DIR))/src \
	  LD_LIBRARY_PATH=$(abspath $(BENCH_DIR))/src PYTHONPATH=$(abspath python):$(abspath $(BENCH_DIR))/python \
	  /usr/bin/python3 bench/bench_python.py
	@if [ -e $(BENCH_DIR)/plugins/stream/libzelstream.so ]; then \
	  $(MESON) compile -C $(BENCH_DIR) zel-bench-stream && \
	  $(BENCH_ENV) ZEL_PLUGIN_PATH=$(abspath $(BENCH_DIR))/plugins/stream $(BENCH_DIR)/bench/zel-bench-stream; \
	else echo 'zel-bench-stream: skipped, the stream feature is off (no libzmq3-dev or libcbor-dev)'; fi
	@if [ -e $(BENCH_DIR)/plugins/aravis/libzelaravis.so ]; then \
	  $(MESON) compile -C $(BENCH_DIR) zel-bench-aravis && \
	  $(BENCH_ENV) ZEL_PLUGIN_PATH=$(abspath $(BENCH_DIR))/plugins/aravis GST_PLUGIN_PATH=$(abspath $(BENCH_DIR))/gst \
	    GST_REGISTRY=$(abspath $(BENCH_DIR))/gst-registry.bin $(BENCH_DIR)/bench/zel-bench-aravis && \
	  if [ -e $(BENCH_DIR)/tools/zel-serve ]; then \
	    $(MESON) compile -C $(BENCH_DIR) zel-bench-serve && \
	    $(BENCH_ENV) ZEL_PLUGIN_PATH=$(abspath $(BENCH_DIR))/plugins/aravis:$(abspath $(BENCH_DIR))/plugins/replay \
	      $(BENCH_DIR)/bench/zel-bench-serve; \
	  fi; \
	else echo 'zel-bench-aravis: skipped, the aravis feature is off (no libaravis-dev)'; fi
	@echo; echo "make bench: $$(grep -c ' | met |$$' $(BENCH_SUMMARY)) targets met," \
	  "$$(grep -c 'MISSED' $(BENCH_SUMMARY)) missed ($$(nproc) cores, $$(date -u '+%Y-%m-%d %H:%M UTC'))"
	@if grep -q MISSED $(BENCH_SUMMARY); then echo 'Missed:'; grep MISSED $(BENCH_SUMMARY); fi
	@echo 'Every row: $(BENCH_SUMMARY)'

# The Debian packages, built and checked by lintian, in DEB_DIR.
DEB_DIR ?= build-deb

BUILD_DEB ?= sh scripts/build-deb.sh
CHECK_DEB ?= sh scripts/check-deb.sh

deb: $(STAMP)
	$(BUILD_DEB) $(abspath $(DEB_DIR))

# The packages unpacked into a throwaway root and used from there; nothing
# is installed into this system.
check-deb: deb
	$(CHECK_DEB) $(abspath $(DEB_DIR))

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) $(ASAN_DIR) $(TSAN_DIR) $(DEB_DIR)
