# Entry points: `make run`, `make test`, `make bench`. Each installs what it needs first.
JOBS ?= $(shell nproc)
SHELL := /bin/bash
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: all deps build build-asan test test-unit test-asan bench run clean

all: build

deps:
	./scripts/install-deps.sh

build/build.ninja:
	cmake --preset default

build-asan/build.ninja:
	cmake --preset asan

build: deps build/build.ninja
	cmake --build --preset default -j $(JOBS)

build-asan: deps build-asan/build.ninja
	cmake --build --preset asan -j $(JOBS)

# Every test of the default build, then the unit tests again under the sanitizers.
test: build
	./scripts/run-tests.sh build
	$(MAKE) test-asan

test-asan: build-asan
	./scripts/run-tests.sh build-asan -L unit

bench: build
	./scripts/run-bench.sh

run: build
	./scripts/run-node.sh

clean:
	rm -rf build build-asan
