# The front door. Every target installs missing Debian packages first.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps build test bench sanitize tsan fuzz demo format clean

all: build

deps:
	@bash cmake/install_deps.sh

build: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

test: build
	ctest --preset debug -j $(JOBS) $(CTEST_ARGS)

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	@set -e; for b in build/release/bench/*_benchmark; do \
	  echo "== $$b"; $$b $(BENCH_ARGS); done

sanitize: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) $(CTEST_ARGS)

# The task, net and threading tests under ThreadSanitizer.
tsan: deps
	cmake --preset tsan -DLUMO_SUBSYSTEMS="base;task;net;crypto" >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) -L 'task|net' $(CTEST_ARGS)

FUZZ_SECONDS ?= 10
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@set -e; for f in build/fuzz/fuzz/*_fuzzer; do \
	  [ -x "$$f" ] || continue; echo "== $$f"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 $(FUZZ_ARGS) >/dev/null 2>build/fuzz/$$(basename $$f).log \
	    || { tail -50 build/fuzz/$$(basename $$f).log; exit 1; }; done

# Builds only what the demo needs (the library and lumo-demo), then runs it.
demo: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS) --target lumo-demo
	./build/debug/examples/lumo-demo $(DEMO_ARGS)

format:
	@git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf build
