# The commands: `make demo`, `make run`, `make test` (and `make deb`, `make bench`).
BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= $(shell nproc)
ARGS       ?=
GENERATOR  := -G Ninja
# CI (CI set in the environment) fails on any compiler warning; a person's
# build only shows them.
WERROR     := -DMORVALIN_WERROR=$(if $(CI),ON,OFF)

.PHONY: all deps build run test unit bench clean demo deb fleet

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
demo: deps
	BUILD=$(BUILD) DEMO_UNITS=$(DEMO_UNITS) bash scripts/demo.sh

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

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
