# Front door: `make demo` and `make test`; everything else is a helper for those two.
#   JOBS=N          parallel compile and test jobs (default: every core)
#   CTEST_ARGS=...  passed to ctest, e.g. CTEST_ARGS="-R player" to run some tests only
#   VERBOSE=1       show the build and test logs as they come (otherwise they go to build/logs/)
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST_ARGS ?=
BUILD = scripts/quiet-build

.PHONY: all deps demo test firmware firmware-images host qemu-images flash-charshow flash-stickplayer fuzz bench clean

all: firmware host

deps:
	@scripts/install-deps

build/%/build.ninja:
	@$(CMAKE) --preset $* >/dev/null

firmware: firmware-images
	@scripts/size-report build/discovery

firmware-images: deps build/discovery/build.ninja
	@$(BUILD) discovery $(CMAKE) --build build/discovery -j $(JOBS)

qemu-images: deps build/qemu/build.ninja
	@$(BUILD) qemu $(CMAKE) --build build/qemu -j $(JOBS)

host: deps build/host/build.ninja
	@$(BUILD) host $(CMAKE) --build build/host -j $(JOBS)
	@ln -sf build/host/compile_commands.json compile_commands.json

test: firmware qemu-images host
	@scripts/quiet-test build/host -j $(JOBS) --timeout 600 $(CTEST_ARGS)

demo: firmware-images qemu-images host
	@scripts/demo

# Fuzz campaigns: seconds per target and workers (cores) per target; the targets run side by side.
FUZZ_SECONDS ?= 600
FUZZ_WORKERS ?= 1

fuzz: host
	@scripts/fuzz-all $(FUZZ_SECONDS) $(FUZZ_WORKERS)

bench: firmware qemu-images host
	@scripts/bench-all

flash-charshow: firmware
	scripts/flash build/discovery/charshow/charshow.elf

flash-stickplayer: firmware
	scripts/flash build/discovery/stickplayer/stickplayer.elf

clean:
	rm -rf build
