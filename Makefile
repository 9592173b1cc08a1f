# All set-up happens here: a fresh Debian 12 machine needs nothing but `make run`
# or `make test` as root.
JOBS ?= $(shell nproc)
BUILD ?= build
RELEASE ?= build-release
CMAKE_FLAGS ?=
# Warnings in our own code fail every build tree (`make build WERROR=OFF` to
# look past them while working).
WERROR ?= ON
export VORND_WERROR := $(WERROR)

export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Paths inside the tree hash relative, so another clone (CI's, a worktree) hits
# the same cache entries.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true

.PHONY: all setup configure build test run release smoke bench fuzz sanitize check-layout clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORND_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build release
	JOBS=$(JOBS) bash scripts/run-tests.sh $(BUILD) $(RELEASE)

# Sources beside their headers, includes down the README's package and folder
# tables.
check-layout:
	/usr/bin/python3 scripts/check-layout.py

# Only the binary it runs; `make test` builds the tests.
run: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target vornd
	./$(BUILD)/vornd attach

$(RELEASE)/build.ninja: | setup
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORND_STATIC=ON -DVORND_TESTS=OFF -DVORND_WERROR=$(WERROR)

release: setup $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target vornd

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORND_BENCH=ON -DVORND_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	bash scripts/run-bench.sh build-bench

fuzz: setup
	bash scripts/run-fuzz.sh

# The unit and end-to-end suites under ASan and UBSan, then the fuzzers.
sanitize: setup
	JOBS=$(JOBS) bash scripts/run-sanitized.sh

clean:
	rm -rf $(BUILD) $(RELEASE) build-bench build-fuzz
