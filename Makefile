# Quill Bay: `make run` and `make test` set up everything they need first.
BUILD      ?= build
TEST_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja
# ccache (installed with the other build packages) makes rebuilds cheap.
# Paths stay absolute: tests find their fixtures beside __FILE__.
LAUNCHER   = $$(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

PREFIX     ?= /usr/local

.PHONY: all deps build run test bench bench-compare install package test-package fuzz soak clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)

$(TEST_BUILD)/build.ninja: | deps
	cmake -S . -B $(TEST_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON -DQB_BUILD_BENCH=OFF $(LAUNCHER)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Builds only the window (and the front end it embeds), not the tests.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quillbay
	./$(BUILD)/quillbay

test: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS)
	bash scripts/test-all.sh $(TEST_BUILD)

bench: build
	bash scripts/bench.sh $(BUILD)

# Our figures next to the anchors' (ripgrep, sha256sum, js-libp2p, a bare
# WebKitGTK window), measured side by side in one run. Not part of `make test`.
bench-compare: build
	bash scripts/bench-compare.sh $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

package: build
	cd $(BUILD) && cpack -G DEB

# Builds the .deb, installs it, starts it under Xvfb, removes it.
test-package: deps
	bash scripts/tests/package.sh $(BUILD)

# Each wire-parser harness under libFuzzer for 30 seconds.
fuzz: deps
	bash fuzz/run.sh 30

# The long versions of the crash, fault and hostile-input tests.
soak: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS)
	bash scripts/soak.sh $(TEST_BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-pkg build-fuzz frontend/dist
