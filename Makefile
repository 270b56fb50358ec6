# Front door: `make demo` and `make test`; everything else is a helper for those two.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST_ARGS ?=

.PHONY: all deps demo test firmware host qemu-images flash-charshow flash-stickplayer fuzz bench clean

all: firmware host

deps:
	@scripts/install-deps

build/%/build.ninja:
	$(CMAKE) --preset $* >/dev/null

firmware: deps build/discovery/build.ninja
	$(CMAKE) --build build/discovery -j $(JOBS)
	@scripts/size-report build/discovery

qemu-images: deps build/qemu/build.ninja
	$(CMAKE) --build build/qemu -j $(JOBS)

host: deps build/host/build.ninja
	$(CMAKE) --build build/host -j $(JOBS)
	@ln -sf build/host/compile_commands.json compile_commands.json

test: firmware qemu-images host
	cd build/host && ctest -j $(JOBS) --output-on-failure --timeout 600 $(CTEST_ARGS)

demo: firmware qemu-images host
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
