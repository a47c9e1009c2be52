// Feeds whole inbound messages through the connection's dispatcher, as the
// read loop would, with no socket: nothing the manager sends may crash the
// worker. Queues are drained after every message so waiting queues never
// fill up.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/crypto.h"
#include "connection/connection.h"
#include "log/logger.h"

namespace {

using namespace morvalin;

class NoDialer : public connection::Dialer {
public:
    base::Result<std::unique_ptr<connection::WsConn>> Dial(const base::Context&, const std::string&,
                                                            const connection::Headers&) override {
        return base::Fail("no network in the fuzz harness");
    }
};

template <class T>
void drain(base::Chan<T>& ch) {
    while (ch.TryRecv()) {
    }
}

struct Harness {
    Harness() {
        log::SetOutputs({});
        log::SetGlobalLevel(log::Level::Trace);
        auto kp = base::Ed25519Generate();
        id = identity::Identity{kp->privateKey, kp->publicKey, std::string(64, 'a')};
        connection::Options o;
        o.dialer = std::make_shared<NoDialer>();
        conn = std::make_unique<connection::Connection>("ws://127.0.0.1:1/ws/worker", "", id, "m", "q", "", "", o);
        auto [c, cancel] = base::WithCancel(base::Context::Background());
        cancel();
        ended = c;
    }
    void drainAll() {
        auto& c = *conn;
        drain(c.WorkUnitCh), drain(c.ModelUpdateCh), drain(c.SyncResponseCh), drain(c.BinaryUpdateCh);
        drain(c.BackendUpdateCh), drain(c.EmbeddingRequestCh), drain(c.TranscriptionRequestCh);
        drain(c.RequestEngineReportCh), drain(c.RequestWorkerStateCh), drain(c.RoleModelUpdateCh);
        drain(c.StartEnginesCh), drain(c.StopRoleCh), drain(c.EngineUpdateCh), drain(c.LogStreamingStartCh);
        drain(c.LogStreamingStopCh), drain(c.LogStreamingDumpCh), drain(c.LogLevelChangeCh);
        drain(c.GPUBaselineThresholdCh), drain(c.ClusterTopologyCh);
    }
    identity::Identity id;
    std::unique_ptr<connection::Connection> conn;
    base::Context ended = base::Context::Background();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // A waiting queue with room takes the message; a full one gives up at
    // once on the ended context instead of blocking the harness.
    auto st = h.conn->Dispatch(h.ended, in);
    // Only a challenge may end a connection.
    if (!st && st.error().message.rfind("TOFU challenge-response failed", 0) != 0) std::abort();
    h.drainAll();
    return 0;
}
