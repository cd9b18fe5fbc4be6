# The two entry points: `make test` (set-up, build, every test) and the main job.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: all setup build test asan tsan bench run clean

all: build

setup:
	@sh scripts/setup.sh

build: setup
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)
ifeq ($(PRESET),default)
	$(MAKE) tsan
	$(MAKE) test PRESET=asan
endif

# The fake-JNI suites and the dispatcher under ThreadSanitizer (it cannot run inside a JVM).
tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

asan:
	$(MAKE) test PRESET=asan

bench: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target kolvane_bench kolvane_keylayout_bench kolvane_diag_bench
	./build-release/bench/kolvane_bench
	./build-release/bench/kolvane_keylayout_bench
	./build-release/bench/kolvane_diag_bench

clean:
	rm -rf build build-*

# The main job: the station runs the factory sequence against a simulated phone.
run: build
	sh scripts/demo.sh
