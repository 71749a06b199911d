# The front door. Every target installs missing Debian packages first.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps build test bench sanitize tsan fuzz fuzz-long demo demo-build soak format clean \
        deps-windows windows windows-peer-tools test-windows bench-windows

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
# Each target starts from its kept corpus (fuzz/corpus/<target>/); what it
# finds goes to build/fuzz/corpus/<target>/, never into the repository.
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@set -e; for f in build/fuzz/fuzz/*_fuzzer; do \
	  [ -x "$$f" ] || continue; t=$$(basename $$f _fuzzer); echo "== $$f"; \
	  mkdir -p build/fuzz/corpus/$$t; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 $(FUZZ_ARGS) \
	    build/fuzz/corpus/$$t fuzz/corpus/$$t >/dev/null 2>build/fuzz/$$t.log \
	    || { tail -50 build/fuzz/$$t.log; exit 1; }; done

# The long campaign: every target for FUZZ_SECONDS, FUZZ_PARALLEL at a time,
# then the executions each reached. To keep what a campaign found, merge it
# into the kept corpus: <target> -merge=1 fuzz/corpus/<t> build/fuzz/corpus/<t>
FUZZ_PARALLEL ?= 4
fuzz-long: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@for f in build/fuzz/fuzz/*_fuzzer; do echo $$f; done | \
	  xargs -P $(FUZZ_PARALLEL) -I{} sh -c 't=$$(basename {} _fuzzer); \
	    mkdir -p build/fuzz/corpus/$$t; \
	    {} -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -print_final_stats=1 \
	      $(FUZZ_ARGS) build/fuzz/corpus/$$t fuzz/corpus/$$t \
	      >/dev/null 2>build/fuzz/$$t.log \
	    && echo "== $$t: $$(grep -m1 stat::number_of_executed_units build/fuzz/$$t.log)" \
	    || { echo "== $$t FAILED"; tail -50 build/fuzz/$$t.log; exit 255; }'

# Builds only what the demo needs (the library and lumo-demo), optimized in
# its own build directory, then runs it. `make test` keeps the debug build.
demo-build: deps
	cmake --preset demo >/dev/null
	cmake --build --preset demo -j $(JOBS) --target lumo-demo

demo: demo-build
	./build/demo/examples/lumo-demo $(DEMO_ARGS)

# The demo for SOAK_MESSAGES messages (default 1,000,000), checking that its
# memory and descriptors stay flat; SOAK_PROXIES=1 adds rows through
# microsocks, tinyproxy and squid.
SOAK_MESSAGES ?= 1000000
soak: demo-build
	SOAK_MESSAGES=$(SOAK_MESSAGES) bash cmake/soak.sh build/demo/examples/lumo-demo

# 64-bit Windows: a mingw-w64 cross build (lumo.dll and its import library
# liblumo.dll.a in build/windows) whose tests run under Wine. The first run
# builds the dependencies from Debian source packages into
# ~/.cache/lumo-windows (a few minutes); later runs reuse them.
deps-windows:
	@bash cmake/install_deps.sh cmake/deps-windows.txt
	@bash cmake/windows/deps.sh >/dev/null

windows: deps-windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS) --target lumo_dll

# The proxies the network tests meet are Linux programs, and so are the
# helpers that start them (lumo_http_proxy_run, squid's NTLM helper): they
# come from the native debug build.
windows-peer-tools: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS) --target lumo_http_proxy_run lumo_ntlm_test_helper

# A test that fails under Wine runs once more before it counts: the Wine
# server now and then drops a client ("wine client error: recvmsg:
# Connection reset by peer"), which no test can prevent. Every failure that
# comes back stays a failure, and the first run's failure stays in the log.
test-windows: deps-windows windows-peer-tools
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)
	ctest --preset windows -j $(JOBS) --repeat until-pass:2 $(CTEST_ARGS)

# The benchmarks of the Windows build, run under Wine (Wine is not Windows:
# read the ratios, not the times).
bench-windows: deps-windows
	@bash cmake/windows/deps.sh --bench >/dev/null
	cmake --preset windows-bench >/dev/null
	cmake --build --preset windows-bench -j $(JOBS)
	@set -e; for b in build/windows-bench/bench/*_benchmark.exe; do \
	  echo "== $$b"; bash cmake/windows/wine.sh $$b $(BENCH_ARGS); done

format:
	@git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf build
