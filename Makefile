# The commands: `make demo`, `make run`, `make test` (and `make deb`, `make bench`).
BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= $(shell nproc)
ARGS       ?=
GENERATOR  := -G Ninja
# CI (CI set in the environment) fails on any compiler warning; a person's
# build only shows them.
WERROR     := -DMORVALIN_WERROR=$(if $(CI),ON,OFF)

# make test runs its suites side by side: most of them wait on sockets,
# timers and child processes, so twice as many as cores overlap well (ctest
# weighs each suite by the cores it keeps busy, tests/CMakeLists.txt).
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: all deps build run test unit bench clean demo deb fleet fuzz soak tsan tsan-short tsa \
        deps-build deps-demo deps-deb deps-test deps-fuzz deps-bench

all: build

# Every target installs the tier of packages it needs (scripts/install-deps.sh):
# build (compiler, libraries), demo (the dev manager, the fleet, the engine's
# build), deb (packaging tools), test (the test tools), fuzz (afl++), bench
# (Google Benchmark, wrk); `make deps` installs every tier.
deps:
	@bash scripts/install-deps.sh

deps-build deps-demo deps-deb deps-test deps-fuzz deps-bench:
	@bash scripts/install-deps.sh $(@:deps-%=%)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release $(WERROR)

# Only the worker: tests, benchmarks and tools are not needed to run it.
build: deps-build $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target morvalin-client

run: build
	./$(BUILD)/morvalin-client $(ARGS)

$(TEST_BUILD)/build.ninja:
	cmake -S . -B $(TEST_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DMORVALIN_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" $(WERROR)

# Only what the tests run (see test_deps in tests/CMakeLists.txt).
test: deps-test $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS) --target test_deps
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(TEST_JOBS)

# Only the unit tests (quick loop while developing).
unit: deps-test $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS) --target unit_tests
	./$(TEST_BUILD)/tests/unit_tests --gtest_brief=1

# The unit tests under ThreadSanitizer, in a build directory of their own
# (TSAN_ARGS passes options to the test program, e.g. --gtest_filter=Chan*).
TSAN_BUILD ?= build-tsan
TSAN_ARGS  ?=
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DMORVALIN_SANITIZE=thread \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" $(WERROR)

# As under ctest, the engine manager tests run in a process of their own.
TSAN_RUN = TSAN_OPTIONS="second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	  MORVALIN_SOURCE_DIR=$(CURDIR) $(abspath $(TSAN_BUILD))/tests/unit_tests --gtest_brief=1
tsan: deps-test $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_tests fake-llama-server
	$(TSAN_RUN) --gtest_filter=-EngineManager* $(TSAN_ARGS)
	$(TSAN_RUN) --gtest_filter=EngineManager* $(TSAN_ARGS)

# The short form that make test runs (ctest entry tsan_short): the tests of
# the concurrency primitives, built with their sources alone.
tsan-short: deps-test $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target base_unit_tests
	$(TSAN_RUN:unit_tests=base_unit_tests) $(TSAN_ARGS)

# The thread-safety check (ctest entry tsa): clang reads every source file
# with -Wthread-safety and fails on any warning; it compiles nothing, so the
# test tree is only configured, never rebuilt.
tsa: deps-test $(TEST_BUILD)/build.ninja
	bash scripts/tsa.sh $(TEST_BUILD)/generated $(JOBS)

# A manager and a worker on this machine (scripts/demo.sh); DEMO_UNITS=N
# runs N units and succeeds only if every signature verified.
DEMO_UNITS ?= 0
DEMO_PAUSE_AT ?= 0
demo: deps-demo
	BUILD=$(BUILD) DEMO_UNITS=$(DEMO_UNITS) DEMO_PAUSE_AT=$(DEMO_PAUSE_AT) bash scripts/demo.sh

# WORKERS workers against one manager that restarts once (tools/fleet/fleet):
# prints a table, plots the reconnects ($(BUILD)/fleet/connections.svg).
WORKERS    ?= 100
FLEET_ARGS ?=
fleet: deps-demo $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target morvalin-client fake-llama-server
	/usr/bin/python3 tools/fleet/fleet --build $(BUILD) --workers $(WORKERS) $(FLEET_ARGS)

# The Debian package of the release build: $(BUILD)/packaging/morvalin-client_<version>_<arch>.deb
# The configuration runs again: a tree configured by `make build` found no
# help2man (the man page's tool) before this tier installed it.
deb: deps-deb $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target morvalin-client manpage deb_changelog
	cd $(BUILD) && cpack -G DEB

# Configured again for the same reason: Google Benchmark came with this tier.
bench: deps-bench $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	bash bench/run.sh $(BUILD)

# Coverage-guided fuzzing (afl++, GCC plugin, ASan) in its own build
# directory on the test build's core library: each harness for
# FUZZ_SECONDS; findings land in the corpora that `make test` replays.
FUZZ_SECONDS ?= 60
fuzz: deps-fuzz $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS) --target morvalin_core
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) CORE_BUILD=$(abspath $(TEST_BUILD)) bash tests/fuzz/run.sh

# The soaks (tests/soak) in full: kill -9 rounds (SOAK_ROUNDS) and the full
# disk against the test build, the long run (LONG_RUN_UNITS) through the
# release build; figures and the long run's chart in $(TEST_BUILD)/soak.
SOAK_ROUNDS    ?= 200
LONG_RUN_UNITS ?= 100000
soak: deps-test $(TEST_BUILD)/build.ninja $(BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS) --target test_deps
	cmake --build $(BUILD) -j $(JOBS) --target morvalin-client
	MORVALIN_BIN=$(abspath $(TEST_BUILD))/morvalin-client MORVALIN_BUILD_DIR=$(abspath $(TEST_BUILD)) \
	  MORVALIN_SOURCE_DIR=$(CURDIR) SOAK_ROUNDS=$(SOAK_ROUNDS) SOAK_OUT=$(abspath $(TEST_BUILD))/soak \
	  LONG_RUN_UNITS=$(LONG_RUN_UNITS) LONG_RUN_BIN=$(abspath $(BUILD))/morvalin-client \
	  /usr/bin/python3 -m pytest -q -s -p no:cacheprovider tests/soak

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD)
