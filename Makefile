# The two set-up commands of the project: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test deps build-release build-test bench fuzz tsan clean

deps:
	./scripts/install-deps

build-release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build-release
	./build/release/src/linvarro

build-test: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test: build-test
	ctest --preset asan

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	./build/bench/bench/linvarro_bench

fuzz:
	./scripts/install-deps fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

clean:
	rm -rf build
