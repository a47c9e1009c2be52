#pragma once
// The fixture of the worker's tests: a manager connection over the in-memory
// socket (connected before the test runs), a data and a models directory
// under one temporary directory with an empty state store, the fake state,
// reporter, engines and GPU prober, and the log captured at debug level. The
// test builds its worker (and, where it wants one, the GPU monitor) itself.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "connection/connection.h"
#include "gpu/monitor.h"
#include "log/logger.h"
#include "captured_log.h"
#include "temp_dir.h"
#include "worker_doubles.h"
#include "worker/worker.h"
#include "workerstate/workerstate.h"

namespace morvalin::testing {

// SubDir is a directory under the fixture's temporary one.
struct SubDir {
    std::string dir;
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
    const std::string& path() const { return dir; }
};

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::SetOutputs({logs});
        log::SetGlobalLevel(log::Level::Debug);
        id = NewIdentity();
        ASSERT_TRUE(base::MkdirAll(data.path(), 0755));
        ASSERT_TRUE(base::MkdirAll(models.path(), 0755));
        store = workerstate::Store::Empty(data.path(), std::nullopt);
        conn = DialFake(fake, id);
        connRunner = StartConnected(*conn, ctx, stop);
        ASSERT_TRUE(conn->IsConnected());
    }

    void TearDown() override {
        stop();
        if (loop.joinable()) loop.join();
        connRunner.join();
        w.reset();
        log::SetOutputs({});
        log::SetGlobalLevel(log::Level::Info);
    }

    // MakeMonitor gives the test a GPU monitor on the fake prober that polls
    // only when asked to.
    void MakeMonitor(gpu::Monitor::Options mo = {}) {
        using namespace std::chrono_literals;
        mo.interval = 1h;
        monitor = std::make_unique<gpu::Monitor>(prober, mo);
    }

    // BaseDeps: the connection, the identity, the engines, the state store,
    // the models directory and the monitor (if any).
    worker::Deps BaseDeps() {
        worker::Deps d;
        d.conn = conn.get();
        d.id = &id;
        d.monitor = monitor.get();
        d.engines = &engines;
        d.stateStore = store.get();
        d.modelsDir = models.path();
        return d;
    }
    // WithFakeState adds the fake counters, pause and updating mark, and the
    // fake reporter.
    worker::Deps WithFakeState(worker::Deps d) {
        d.counter = &st;
        d.processing = &st;
        d.pause = &st;
        d.updatingState = &st;
        d.reporter = &reporter;
        return d;
    }

    // StartLoop runs the worker's loop until the test ends.
    void StartLoop() {
        loop = std::thread([this] { w->Run(ctx); });
    }

    std::shared_ptr<CapturedLog> logs = std::make_shared<CapturedLog>();
    TempDir tmp;
    SubDir data{tmp / "data"}, models{tmp / "models"};
    identity::Identity id;
    std::shared_ptr<FakeConn> fake = std::make_shared<FakeConn>();
    std::unique_ptr<connection::Connection> conn;
    std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>();
    std::unique_ptr<gpu::Monitor> monitor;
    std::unique_ptr<workerstate::Store> store;
    FakeState st;
    FakeReporter reporter;
    FakeEngines engines;
    base::Context ctx = base::Context::Background();
    base::CancelFunc stop;
    std::thread connRunner, loop;
    std::unique_ptr<worker::Worker> w;
};

}  // namespace morvalin::testing
