# zarvo-boot: build, pack, boot and test the boot image.
#   make demo                      build an image around the demo kernel and boot it
#   make test                      run every test
#   make image KERNEL=<file> [OUT=<file>] [ARCH=<march>]
#   make fuzz [FUZZ_SECONDS=<n>]   fuzz each device-tree consumer for n seconds
ARCH ?= armv7-a
OUT ?= build/zarvo-boot.img
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
BUILD := build
THIRD_PARTY := $(BUILD)/third_party

# The architecture baselines the image builds for (gcc -march values, ARMv4
# to ARMv7-A). Checked before anything is built.
ARCHES := armv4 armv4t armv5t armv5te armv6 armv6k armv6kz armv6t2 armv7-a armv7ve
arch_error = ARCH=$(1) is not supported; give one of: $(ARCHES)
ifneq ($(words $(ARCH))$(filter $(ARCHES),$(ARCH)),1$(ARCH))
$(error $(call arch_error,$(ARCH)))
endif
$(foreach goal,$(filter target-%,$(MAKECMDGOALS)),\
  $(if $(filter $(goal:target-%=%),$(ARCHES)),,$(error $(call arch_error,$(goal:target-%=%)))))
# KERNEL and OUT are taken as given ($(value ...)): a `$` in a path is part of it.
ifneq ($(filter image,$(MAKECMDGOALS)),)
ifeq ($(value KERNEL),)
$(error make image: give the kernel file: make image KERNEL=<file>)
endif
ifeq ($(value OUT),)
$(error make image: OUT is empty; give the image file: OUT=<file>)
endif
ifneq ($(filter %/,$(lastword $(value OUT))),)
$(error make image: OUT=$(value OUT) ends in /; give the image file, not a folder)
endif
endif

# Set-up installs what the goals need: packing alone needs only the image's
# packages; every other goal brings the demo's and the tests' too.
SETUP_SET := $(if $(filter-out image,$(or $(MAKECMDGOALS),setup)),all,image)

target_dir = $(BUILD)/target-$(1)

.PHONY: setup target image demo host sanitize test fuzz clean FORCE
.PRECIOUS: $(BUILD)/target-%/build.ninja

setup:
	@tools/setup.sh $(SETUP_SET) $(THIRD_PARTY)

# target-<march>: the image's objects built for one architecture baseline,
# with the test kernels, the test loader and the test firmware
$(BUILD)/target-%/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(BUILD)/target-$* -G Ninja -DCMAKE_TOOLCHAIN_FILE=tools/cmake/arm-none-eabi.cmake \
	  -DARCH=$* -DZARVO_THIRD_PARTY=$(abspath $(THIRD_PARTY)) -DCMAKE_BUILD_TYPE=
target-%: setup $(BUILD)/target-%/build.ninja FORCE
	cmake --build $(BUILD)/target-$*

target: target-$(ARCH)

# Packing builds the image's own inputs only. The paths reach the packer
# through the environment, so that no character in them means anything to
# the shell.
image: export ZARVO_KERNEL := $(value KERNEL)
image: export ZARVO_OUT := $(value OUT)
image: setup $(call target_dir,$(ARCH))/build.ninja
	cmake --build $(call target_dir,$(ARCH)) --target image_inputs
	@python3 tools/pack_image.py --inputs $(call target_dir,$(ARCH))/image/link_inputs.txt \
	  --kernel="$$ZARVO_KERNEL" --out="$$ZARVO_OUT"

demo: target-$(ARCH) target-armv4
	python3 tools/demo.py --build $(BUILD) --arch $(ARCH)

host: setup target-armv7-a target-armv4
	cmake -S tests -B $(BUILD)/host -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(abspath tools/cmake/arm-linux-gnueabihf.cmake) \
	  -DZARVO_THIRD_PARTY=$(abspath $(THIRD_PARTY)) \
	  -DZARVO_TARGET_DIR=$(abspath $(call target_dir,armv7-a)) \
	  -DZARVO_TARGET_DIR_ARMV4=$(abspath $(call target_dir,armv4))
	cmake --build $(BUILD)/host

# sanitize: the device-tree consumers' host tests under ASan and UBSan and
# their fuzzers, built natively for 32-bit x86 with clang (tests/fuzz).
sanitize: setup
	cmake -S tests/fuzz -B $(BUILD)/fuzz -G Ninja \
	  -DCMAKE_TOOLCHAIN_FILE=$(abspath tools/cmake/clang-i386-sanitizers.cmake) \
	  -DZARVO_THIRD_PARTY=$(abspath $(THIRD_PARTY))
	cmake --build $(BUILD)/fuzz

# The test run replays the fuzzers' committed seeds only; `make fuzz` searches
# for FUZZ_SECONDS per fuzzer and keeps what it finds under build/fuzz/runs.
test: host sanitize
	ctest --test-dir $(BUILD)/host -j $(JOBS) --output-on-failure --timeout 600
	ctest --test-dir $(BUILD)/fuzz -j $(JOBS) --output-on-failure --timeout 600

fuzz: sanitize
	@for f in ram_base kernel_fdt; do \
	  runs=$(BUILD)/fuzz/runs/$$f; mkdir -p $$runs/corpus $$runs/findings; \
	  echo "fuzz_$$f: $(FUZZ_SECONDS) s"; \
	  $(BUILD)/fuzz/fuzz_$$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	    -artifact_prefix=$$runs/findings/ $$runs/corpus tests/fuzz/corpus/$$f || exit 1; \
	done

clean: export ZARVO_OUT := $(value OUT)
clean:
	rm -rf $(BUILD)/target-* $(BUILD)/host $(BUILD)/fuzz $(BUILD)/demo
	@[ -z "$$ZARVO_OUT" ] || rm -rf -- "$$ZARVO_OUT" "$$ZARVO_OUT.elf" "$$ZARVO_OUT.map"
