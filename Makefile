# The commands: `make demo`, `make run`, `make test` (and `make deb`, `make bench`).
BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= $(shell nproc)
ARGS       ?=
GENERATOR  := -G Ninja
# CI (CI set in the environment) fails on any compiler warning; a person's
# build only shows them.
WERROR     := -DMORVALIN_WERROR=$(if $(CI),ON,OFF)

.PHONY: all deps build run test unit bench clean demo deb fleet fuzz soak

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release $(WERROR)

# Only the worker: tests, benchmarks and tools are not needed to run it.
build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target morvalin-client

run: build
	./$(BUILD)/morvalin-client $(ARGS)

$(TEST_BUILD)/build.ninja:
	cmake -S . -B $(TEST_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DMORVALIN_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" $(WERROR)

# Only what the tests run (see test_deps in tests/CMakeLists.txt).
test: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS) --target test_deps
	ctest --test-dir $(TEST_BUILD) --output-on-failure

# Only the unit tests (quick loop while developing).
unit: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS) --target unit_tests
	./$(TEST_BUILD)/tests/unit_tests --gtest_brief=1

# A manager and a worker on this machine (scripts/demo.sh); DEMO_UNITS=N
# runs N units and succeeds only if every signature verified.
DEMO_UNITS ?= 0
DEMO_PAUSE_AT ?= 0
demo: deps
	BUILD=$(BUILD) DEMO_UNITS=$(DEMO_UNITS) DEMO_PAUSE_AT=$(DEMO_PAUSE_AT) bash scripts/demo.sh

# WORKERS workers against one manager that restarts once (tools/fleet/fleet):
# prints a table, plots the reconnects ($(BUILD)/fleet/connections.svg).
WORKERS    ?= 100
FLEET_ARGS ?=
fleet: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target morvalin-client fake-llama-server
	/usr/bin/python3 tools/fleet/fleet --build $(BUILD) --workers $(WORKERS) $(FLEET_ARGS)

# The Debian package of the release build: $(BUILD)/packaging/morvalin-client_<version>_<arch>.deb
deb: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target morvalin-client manpage deb_changelog
	cd $(BUILD) && cpack -G DEB

bench: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	bash bench/run.sh $(BUILD)

# Coverage-guided fuzzing (afl++, GCC plugin, ASan) in its own build
# directory on the test build's core library: each harness for
# FUZZ_SECONDS; findings land in the corpora that `make test` replays.
FUZZ_SECONDS ?= 60
fuzz: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS) --target morvalin_core
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) CORE_BUILD=$(abspath $(TEST_BUILD)) bash tests/fuzz/run.sh

# The soaks (tests/soak) in full: kill -9 rounds (SOAK_ROUNDS) and the full
# disk against the test build, the long run (LONG_RUN_UNITS) through the
# release build; figures and the long run's chart in $(TEST_BUILD)/soak.
SOAK_ROUNDS    ?= 200
LONG_RUN_UNITS ?= 100000
soak: deps $(TEST_BUILD)/build.ninja $(BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS) --target test_deps
	cmake --build $(BUILD) -j $(JOBS) --target morvalin-client
	MORVALIN_BIN=$(abspath $(TEST_BUILD))/morvalin-client MORVALIN_BUILD_DIR=$(abspath $(TEST_BUILD)) \
	  MORVALIN_SOURCE_DIR=$(CURDIR) SOAK_ROUNDS=$(SOAK_ROUNDS) SOAK_OUT=$(abspath $(TEST_BUILD))/soak \
	  LONG_RUN_UNITS=$(LONG_RUN_UNITS) LONG_RUN_BIN=$(abspath $(BUILD))/morvalin-client \
	  /usr/bin/python3 -m pytest -q -s -p no:cacheprovider tests/soak

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
