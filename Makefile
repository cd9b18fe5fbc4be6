# The two entry points: `make test` (set-up, build, every test) and the main job.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: all setup build test asan tsan fuzz arm clang format tidy bench run panel coverage package clean

all: build

# The test command also needs clang's fuzzer and the ARM cross tools.
SETUP ?=
test: SETUP = --all
clang tidy: SETUP = --all

setup:
	@sh scripts/setup.sh $(SETUP)

build: setup
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)
ifeq ($(PRESET),default)
	$(MAKE) format
	$(MAKE) clang
	$(MAKE) tidy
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

# The plain suites built by clang, warnings as errors as with gcc (build-clang),
# run on a hostile machine: a line PC's config and a KOLVANE_* of every name
# (tests/hostile/run.sh). They pass as they do on a clean one.
clang:
	$(MAKE) build PRESET=clang SETUP=$(SETUP)
	sh tests/hostile/run.sh build-clang $(JOBS)

# Every tracked C and C++ source as .clang-format has it (the layering check's
# fixtures are spelled wrong on purpose).
format:
	git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':!:tests/layering/fixture/*' | \
		xargs -0 clang-format --dry-run --Werror

# .clang-tidy's checks over the station and the link, with clang's build of them.
tidy: setup
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)
	run-clang-tidy -quiet -p build-clang -j $(JOBS) '$(CURDIR)/(station|link)/.*\.cpp$$'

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
