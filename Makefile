# Front door. Every target installs what is missing first.
.PHONY: all build demo test bench fuzz package clean deps

BUILD ?= build/release

deps:
	@scripts/install-deps

build: deps
	@scripts/build $(BUILD)

demo: deps
	@scripts/demo

test: deps
	@scripts/test

bench: deps
	@scripts/install-deps --bench
	@scripts/bench

fuzz: deps
	@scripts/fuzz

# The Debian package: a Release build, then cpack (vantor_<version>_amd64.deb in $(BUILD)).
package: deps
	@scripts/build $(BUILD)
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf build
