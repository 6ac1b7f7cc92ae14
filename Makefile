# primeload: the user-facing commands. Each target runs the set-up script
# first (it installs what is missing and is quick when nothing is).
BUILD   ?= build
BIN     := $(BUILD)/bin
QEMU    ?= qemu-system-arm
JOBS    ?= $(shell nproc)
# The board of make demo and make debug (make test builds and tests every
# board): its products are in build/<board>/bin (the default board's also
# in build/bin), its facts in src/platform/<board>/board.conf.
include src/platform/default.conf
BOARD   ?= $(BOARD_DEFAULT)
BOARD_BIN := $(BUILD)/$(BOARD)/bin
# The image of make run and make debug: the board's demo unless named.
IMAGE   ?= $(BOARD_BIN)/demo.img

.PHONY: all setup build demo run test debug bench bench-readme fuzz install clean

all: build

setup:
	@PRIMELOAD_BUILD_DIR=$(abspath $(BUILD)) ./scripts/setup.sh

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	DEMO_BOARD=$(BOARD) DEMO_DTB_DIR=$(BUILD)/dtb ./scripts/run-demo.sh $(BOARD_BIN)/demo.img

# Any image on a board's QEMU machine with its tree, the console shown as
# it comes (no verdicts judged): make run IMAGE=my.img [BOARD=...].
run: build
	DEMO_DTB_DIR=$(BUILD)/dtb ./scripts/run.sh $(IMAGE) $(BOARD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The board's demo (or IMAGE=, an image of your own packed with the board's
# loader) halted under QEMU's gdb stub on 127.0.0.1:$(GDB_PORT) on the
# board's machine, gdb-multiarch attached; GDB_ARGS replaces the default
# breakpoint with gdb arguments of your own (make debug GDB_ARGS="-batch -ex
# continue" runs without a terminal).
GDB_PORT ?= 1234
export GDB_PORT GDB_ARGS
debug: build
	./scripts/debug-demo.sh $(IMAGE) $(BOARD_BIN)/primeload.elf $(BOARD)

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
