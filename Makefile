# The two entry points: `make test` (set-up, build, every test) and the main job.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: all setup build test asan tsan fuzz arm bench run panel coverage package clean

all: build

# The test command also needs clang's fuzzer and the ARM cross tools.
SETUP ?=
test: SETUP = --all

setup:
	@sh scripts/setup.sh $(SETUP)

build: setup
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)
ifeq ($(PRESET),default)
	$(MAKE) tsan
	$(MAKE) asan
	$(MAKE) fuzz
	$(MAKE) arm
endif

# tsan: the fake-JNI suites and the dispatcher under ThreadSanitizer (it cannot
# run inside a JVM). asan: the suites under ASan and UBSan. fuzz: each fuzz
# target for KOLVANE_FUZZ_SECONDS (60) from its seeds, as a regression run.
tsan asan fuzz:
	$(MAKE) test PRESET=$@

# The library and its suites built for the phone's two processors, run under qemu-user.
arm:
	$(MAKE) test PRESET=arm64
	$(MAKE) test PRESET=armhf

bench: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target kolvane_bench kolvane_keylayout_bench kolvane_diag_bench kolvane_store_bench \
		kolvane_panel_bench kolvane_panel_load_bench kolvane_coverage_bench
	./build-release/bench/kolvane_bench
	./build-release/bench/kolvane_keylayout_bench
	./build-release/bench/kolvane_diag_bench
	./build-release/bench/kolvane_store_bench
	./build-release/bench/kolvane_panel_bench
	./build-release/bench/kolvane_panel_load_bench
	./build-release/bench/kolvane_coverage_bench

clean:
	rm -rf build build-*

# The main job: the station runs the factory sequence against a simulated phone.
run: build
	sh scripts/demo.sh

# Which defects of the simulated phone the factory sequence catches, and where.
coverage: build
	sh sim/coverage/coverage.sh

# The operator panel on four simulated phones, at the address it prints, until Ctrl-C.
panel: build
	sh scripts/panel.sh

# The line PCs' Debian packages, kolvane-station and kolvane-phone-sim, from
# the build's own install rules (packaging/), in build/packages/.
# Always the plain host build: a sanitized one is no station to install.
package:
	$(MAKE) build PRESET=default
	cmake --build --preset default -j $(JOBS) --target package
	@ls -1 build/packages/*.deb
