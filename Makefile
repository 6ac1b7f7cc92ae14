# primeload: the user-facing commands. Each target runs the set-up script
# first (it installs what is missing and is quick when nothing is).
BUILD   ?= build
BIN     := $(BUILD)/bin
QEMU    ?= qemu-system-arm
JOBS    ?= $(shell nproc)
# The board of make demo (make test builds and tests every board): virt's
# products are in build/bin, another board's in build/<board>/bin.
BOARD   ?= virt
BOARD_BIN := $(if $(filter virt,$(BOARD)),$(BIN),$(BUILD)/$(BOARD)/bin)

.PHONY: all setup build demo test debug bench bench-readme fuzz install clean

all: build

setup:
	@PRIMELOAD_BUILD_DIR=$(abspath $(BUILD)) ./scripts/setup.sh

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	DEMO_BOARD=$(BOARD) DEMO_DTB_DIR=$(BUILD)/dtb ./scripts/run-demo.sh $(BOARD_BIN)/demo.img

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The demo halted under QEMU's gdb stub on 127.0.0.1:$(GDB_PORT), gdb-multiarch
# attached; GDB_ARGS replaces the default breakpoint with gdb arguments of
# your own (make debug GDB_ARGS="-batch -ex continue" runs without a terminal).
GDB_PORT ?= 1234
export GDB_PORT GDB_ARGS
debug: build
	./scripts/debug-demo.sh $(BIN)/demo.img $(BIN)/primeload.elf

# Instruction counts from reset to kernel entry (not a test: never fails on
# a number). Table on the console, results in $(BUILD)/bench/.
bench: build
	./bench/run.sh $(BUILD)

# The README's performance figures and docs/bench.png from the last
# make bench (the only way they change).
bench-readme:
	./bench/update_readme.py $(BUILD)

# Every libFuzzer target for FUZZ_TIME seconds (default 60) each, in a
# clang build of its own.
FUZZ_TIME ?= 60
fuzz: setup
	FUZZ_TIME=$(FUZZ_TIME) FUZZ_BUILD=$(abspath $(BUILD))/fuzz-clang ./fuzz/run.sh

# The image tool (and the dry-run tool), its man page and the built
# loaders: bin/, share/man/man1/ and share/primeload/ below PREFIX.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
