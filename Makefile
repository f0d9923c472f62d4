# qocl32: build, run and test. `make run` and `make test` work on a fresh Debian 12 machine.

BUILD        ?= build
BUILD_TYPE   ?= Debug
CMAKE_FLAGS  ?=
JOBS         ?= $(shell nproc)
CTEST_LABELS ?=
FUZZ_SECONDS ?= 30
NETNS        ?= 1

# Every run of the client and of the tests happens inside a fresh network namespace with
# only loopback up, so that nothing (multicast DNS above all) leaves this machine.
ifeq ($(shell id -u),0)
UNSHARE := unshare -n
else
UNSHARE := unshare -rn
endif
ifeq ($(NETNS),1)
IN_NETNS = $(UNSHARE) sh -c 'ip link set lo up && exec "$$@"' netns
else
IN_NETNS =
endif

CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
CMAKE_FLAGS += -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
endif

export ASAN_OPTIONS  ?= detect_leaks=1:abort_on_error=0:strict_string_checks=1
export LSAN_OPTIONS  ?= suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1

.PHONY: deps configure build run test bench fuzz asan clean format

deps:
	@./scripts/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j$(JOBS)

# The graphical client when a display is there, else the service role in the foreground.
# HUB=1 also starts testhub, a stand-in server with a loopback, an interrupt and a storage
# device, on 127.0.0.1:$(HUB_PORT) in the same network namespace (its log: $(BUILD)/testhub.log).
HUB      ?= 0
HUB_PORT ?= 17575
DEMO_HUB  = $(BUILD)/bin/testhub --listen 127.0.0.1:$(HUB_PORT) --deadline 86400000 --log $(BUILD)/testhub.log \
  --name DemoHub --hostname demohub --device addr=7,kind=loopback,product=Loopback \
  --admin-bundle tools/testhub/admin/DemoAdmin.xrc --admin-password demo-admin \
  --admin-reply "status=onStatus,DemoHub is up and administered," \
  --device addr=8,kind=interrupt,pid=0x5679,product=Interrupt,serial=TH0002 \
  --device addr=9,kind=storage,pid=0x567a,product=Storage,serial=TH0003
run: build
	@if [ -n "$$DISPLAY" ]; then set -- $(BUILD)/bin/qocl32; else set -- $(BUILD)/bin/qocl32 -n -l /dev/stderr; fi; \
	  if [ "$(HUB)" = 1 ]; then echo "starting testhub on 127.0.0.1:$(HUB_PORT)"; \
	    set -- sh -c '$(DEMO_HUB) >/dev/null & hub=$$!; "$$@"; rc=$$?; kill $$hub; exit $$rc' run "$$@"; fi; \
	  echo "starting $$*"; $(IN_NETNS) "$$@"

# The display of the graphical tests. -noreset: by default the X server resets whenever its
# last client leaves, and drops any client still setting up its connection at that moment;
# with tests starting and ending graphical programs in parallel, such a program then fails
# with "Unable to initialize GTK+". xvfb-run starts the commands only once Xvfb is ready.
XVFB_RUN := xvfb-run -a -s "-screen 0 1280x1024x24 -noreset"

test: build
	$(IN_NETNS) $(XVFB_RUN) \
	  ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) $(if $(CTEST_LABELS),-L '$(CTEST_LABELS)')

# The unit, e2e and gui suites once more, built with AddressSanitizer and UBSan.
asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="$(CMAKE_FLAGS) -DQO_SANITIZE=ON" CTEST_LABELS='unit|e2e|gui'

# The kernel stand-in's, the core's, the connection's and the bridge's suites once more, built
# with ThreadSanitizer (the kernel's stress test races forwarding, retrieval, cancellation and
# handle close on one queue; the core's tests post across threads and wait on reply slots; the
# connection and bridge suites connect, log in, relay and close on their own threads). A
# report fails the run.
.PHONY: tsan
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQO_TSAN=ON $(CMAKE_FLAGS)
	cmake --build build-tsan -j$(JOBS) --target kernel_tests core_tests connection_tests bridge_tests
	@set -e; for suite in kernel_tests core_tests connection_tests bridge_tests; do \
	  $(IN_NETNS) env TSAN_OPTIONS="$${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" \
	    tests/isolate.sh QO_BIN_DIR=$(CURDIR)/build-tsan/bin QO_SOURCE_DIR=$(CURDIR) build-tsan/tests/$$suite; done

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; $(IN_NETNS) "$$b"; done

# Every fuzz target, built with clang's libFuzzer, runs for FUZZ_SECONDS, with its dictionary
# (fuzz/dict/<target>.dict) where the format has keywords.
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DQO_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build build-fuzz -j$(JOBS) --target fuzz_all
	@set -e; for f in build-fuzz/fuzz/fuzz_*; do [ -x "$$f" ] || continue; \
	  echo "== $$f ($(FUZZ_SECONDS) s)"; mkdir -p build-fuzz/corpus/$$(basename $$f); \
	  $(IN_NETNS) "$$f" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    $$( [ -f fuzz/dict/$$(basename $$f).dict ] && echo -dict=fuzz/dict/$$(basename $$f).dict ) \
	    build-fuzz/corpus/$$(basename $$f) $$( [ -d fuzz/corpus/$$(basename $$f) ] && echo fuzz/corpus/$$(basename $$f) ) \
	    > build-fuzz/$$(basename $$f).log 2>&1 || { tail -50 build-fuzz/$$(basename $$f).log; exit 1; }; \
	  grep -E 'stat::number_of_executed_units' build-fuzz/$$(basename $$f).log || true; done

format:
	find src tools tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-fuzz
