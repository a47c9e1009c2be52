// The read loop of a connection and the dispatch of each inbound message
// into its queue. Work and model commands wait for room (back-pressure on the
// socket); superseding or advisory commands are dropped when their queue is full.
//
// On a link that can listen, messages are dispatched on the link's own I/O
// thread as they arrive: a unit reaches the work queue with one hand-off (to
// the worker loop). What may wait (a full queue, an answer to write) runs on
// the connection's task, and the link reads nothing more until it is done.
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "connection/connection.h"
#include "log/logger.h"
#include "base/thread_annotations.h"

namespace morvalin::connection {
namespace {

constexpr const char* kTOFUFailed = "TOFU challenge-response failed";

// A message this big (a transcription's audio) is decoded on the
// connection's task, so that the link's writes do not wait for it.
constexpr size_t kInlineBytes = 256u << 10;

// decodeAs decodes the whole message into T, logging warnText on failure.
template <class T>
std::optional<T> decodeAs(std::string_view msg, const char* warnText) {
    // A failed decode is logged and yields nullopt; route then returns no job, so a malformed
    // message is skipped and the connection stays up.
    auto r = protocol::Decode<T>(msg);
    if (!r) {
        log::Warn().Err(r.error()).Msg(warnText);
        return std::nullopt;
    }
    return std::move(*r);
}

// Inbox is where the I/O thread leaves the one job that holds the reading,
// and the end of the link.
struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::function<base::Status(const base::Context&)> job GUARDED_BY(mu);
    std::optional<base::Error> ended GUARDED_BY(mu);
};

}  // namespace

base::Error Connection::readLoop(const base::Context& ctx, WsConn& c) {
    base::Error err = listenLoop(ctx, c);
    // The on-connect task waits for the handshake: let it run once even when
    // the connection ended before the handshake completed.
    firePendingHandshake();
    return err;
}

base::Error Connection::listenLoop(const base::Context& ctx, WsConn& c) {
    auto inbox = std::make_shared<Inbox>();
    Inbound in;
    in.onMessage = [this, inbox](std::string_view msg) {
        Job job;
        if (msg.size() > kInlineBytes) {
            job = [this, m = std::make_shared<std::string>(msg)](const base::Context& ctx) { return Dispatch(ctx, *m); };
        } else {
            job = route(msg);
        }
        if (!job) return true;
        {
            std::lock_guard lk(inbox->mu);
            inbox->job = std::move(job);
        }
        inbox->cv.notify_one();
        return false;
    };
    in.onEnd = [inbox](base::Error e) {
        {
            std::lock_guard lk(inbox->mu);
            inbox->ended = std::move(e);
        }
        inbox->cv.notify_one();
    };

    if (!c.Listen(std::move(in))) {
        // A link that cannot listen is read here, one message at a time.
        for (;;) {
            if (ctx.Done()) return base::Error(ctx.Err());
            auto msg = c.Read();
            if (!msg) return msg.error();
            if (auto st = Dispatch(ctx, *msg); !st) return st.error();
        }
    }
    for (;;) {
        Job job;
        {
            std::unique_lock lk(inbox->mu);
            inbox->cv.wait(lk, [&]() REQUIRES(inbox->mu) { return inbox->job || inbox->ended; });
            if (!inbox->job) return *inbox->ended;
            job = std::move(inbox->job);
            inbox->job = nullptr;
        }
        if (ctx.Done()) return base::Error(ctx.Err());
        if (auto st = job(ctx); !st) return st.error();
        c.Resume();
    }
}

void Connection::firePendingHandshake() {
    std::shared_ptr<OneShot> hs;
    {
        std::lock_guard lk(mu_);
        // The pointer is taken out under mu_, so one caller at most fires the signal. After an
        // answered challenge, the call at the end of the read loop finds it null, as do the calls
        // made in key mode.
        hs = std::move(pendingHandshake_);
        pendingHandshake_.reset();
    }
    if (hs) hs->Fire();
}

base::Status Connection::answerChallenge(std::string_view msg) {
    auto ch = protocol::Decode<protocol::Challenge>(msg);
    if (!ch) {
        log::Error().Err(ch.error()).Msg("handshake: failed to parse challenge");
        return base::Fail(kTOFUFailed);
    }
    auto nonce = base::Base64Decode(ch->Nonce);
    if (!nonce) {
        log::Error().Err(nonce.error()).Msg("handshake: invalid nonce encoding");
        return base::Fail(kTOFUFailed);
    }
    log::Debug().Msg("handshake: challenge received, signing nonce");
    // The signature covers the decoded nonce bytes, while the response repeats the nonce's Base64
    // text exactly as it was received.
    auto sig = base::Ed25519Sign(identity_.PrivateKey, *nonce);
    if (!sig) return base::FailWrap(kTOFUFailed, sig.error());
    protocol::SignedResponse resp{std::string(protocol::SignedResponse::kType), ch->Nonce, base::Base64Encode(*sig)};
    // Send waits for mu_ and for the write, which is why this runs as a job and not on the link's
    // I/O thread.
    if (auto st = Send(resp); !st) return base::FailWrap(kTOFUFailed, st.error());
    log::Debug().Msg("handshake: challenge-response completed");
    // Fired only after the response has been sent, so what the on-connect task sends comes after
    // it.
    firePendingHandshake();
    return base::Ok();
}

base::Status Connection::Dispatch(const base::Context& ctx, std::string_view msg) {
    // The job runs on the calling thread, so this may block on a full queue or a write; the I/O
    // thread therefore uses route alone.
    if (auto job = route(msg)) return job(ctx);
    return base::Ok();
}

template <class T>
Connection::Job Connection::deliver(base::Chan<T>& ch, T&& v) {
    // Offer has to leave v intact when there is no room, because the job moves the value from it
    // afterwards.
    if (ch.Offer(v)) return nullptr;
    // std::function needs a copyable callable, so the record sits behind a shared_ptr and copies
    // of the job share it instead of duplicating it. ch is held by reference: the queues are
    // members of the Connection and outlive its jobs.
    return [&ch, v = std::make_shared<T>(std::move(v))](const base::Context& ctx) {
        ch.Send(ctx, std::move(*v));
        return base::Ok();
    };
}

namespace {

// What the log says of a message as it arrives, before it is queued.
void announceModelUpdate(const protocol::ModelUpdate& m) {
    log::Info()
        .Str("role", m.Role)
        .Str("model", m.Model)
        .Str("quantisation", m.Quantisation)
        .Str("llm_hash", m.LLMHash)
        .Msg("received model update from manager");
}

void announceSyncResponse(const protocol::SyncResponse& m) {
    log::Info()
        .Str("assigned_role", m.AssignedRole)
        .Int("models", static_cast<int64_t>(m.Models.size()))
        .Bool("binary_update", m.BinaryUpdate.has_value())
        .Bool("engine_update", m.EngineUpdate.has_value())
        .Msg("received sync response from manager");
}

void announceBinaryUpdate(const protocol::BinaryUpdate& m) {
    log::Info().Str("version", m.Version).Str("download_url", m.DownloadURL).Msg("received binary update from manager");
}

void announceBackendUpdate(const protocol::BackendUpdate& m) {
    log::Info().Str("version", m.Version).Str("download_url", m.DownloadURL).Msg("received backend update from manager");
}

void announceEngineUpdate(const protocol::EngineUpdate& m) {
    log::Info().Str("version", m.Version).Msg("received engine_update from manager");
}

void announceStartEngines(const protocol::StartEngines& m) {
    log::Info()
        .Str("assigned_role", m.AssignedRole)
        .Int("servers", static_cast<int64_t>(m.Servers.size()))
        .Msg("received start_engines from manager");
}

void announceRoleModelUpdate(const protocol::RoleModelUpdate& m) {
    log::Info().Int("roles", static_cast<int64_t>(m.Roles.size())).Msg("received role_model_update from manager");
}

void announceClusterTopology(const protocol::ClusterTopology& m) {
    log::Debug()
        .Str("api", m.APIURL)
        .Str("gateway", m.GatewayURL)
        .Str("console", m.ConsoleURL)
        .Msg("manager sent cluster topology");
}

}  // namespace

// Routes holds the handler of every message type the manager sends, in one
// table; each handler decodes its message and queues it or answers it.
struct Connection::Routes {
    using Handler = Job (*)(Connection&, std::string_view);
    template <class T>
    using Announce = void (*)(const T&);

    static const std::unordered_map<std::string_view, Handler>& Table();

    // waiting queues the decoded T, leaving a job that waits for room.
    template <class T>
    static Job waiting(Connection& c, std::string_view msg, const char* invalid, base::Chan<T>& ch,
                       Announce<T> announce = nullptr) {
        auto m = decodeAs<T>(msg, invalid);
        if (!m) return nullptr;
        if (announce) announce(*m);
        return deliver(ch, std::move(*m));
    }

    // dropping queues the decoded T where there is room and drops it
    // otherwise, saying so when fullText is given.
    template <class T>
    static Job dropping(std::string_view msg, const char* invalid, base::Chan<T>& ch, Announce<T> announce,
                        const char* fullText) {
        auto m = decodeAs<T>(msg, invalid);
        if (!m) return nullptr;
        if (announce) announce(*m);
        if (!ch.TrySend(std::move(*m)) && fullText) log::Warn().Msg(fullText);
        return nullptr;
    }

    // notice passes a message without content on as a Notice.
    static Job notice(base::Chan<Notice>& ch, const char* debugText) {
        log::Debug().Msg(debugText);
        ch.TrySend(Notice{});
        return nullptr;
    }

    static Job challenge(Connection& c, std::string_view msg) {
        return [&c, m = std::string(msg)](const base::Context&) { return c.answerChallenge(m); };
    }

    static Job heartbeat(Connection& c, std::string_view) {
        return [&c](const base::Context&) {
            log::Debug().Msg("heartbeat ping received — sending worker state");
            if (auto st = c.sendWorkerStateOrHeartbeat(); !st) {
                log::Warn().Err(st.error()).Msg("failed to respond to heartbeat ping");
            }
            return base::Ok();
        };
    }

    static Job transcription(Connection& c, std::string_view msg) {
        auto m = decodeAs<protocol::TranscriptionRequest>(msg, "invalid transcription_request message");
        if (!m) return nullptr;
        std::string id = m->ID;
        if (!c.TranscriptionRequestCh.TrySend(std::move(*m))) {
            log::Warn().Str("id", id).Msg("connection: TranscriptionRequestCh full, dropping");
        }
        return nullptr;
    }

    static Job stopRole(Connection& c, std::string_view msg) {
        auto m = decodeAs<protocol::StopRole>(msg, "invalid stop_role message");
        if (!m) return nullptr;
        std::string role = m->Role;
        log::Info().Str("role", role).Msg("received stop_role from manager");
        if (!c.StopRoleCh.TrySend(std::move(*m))) log::Warn().Str("role", role).Msg("stop_role channel full — dropping");
        return nullptr;
    }

    static Job logLevel(Connection& c, std::string_view msg) {
        auto m = decodeAs<protocol::LogLevelChange>(msg, "invalid log_level_change message");
        if (!m) return nullptr;
        log::Debug().Str("level", m->Level).Msg("manager requested log level change");
        c.LogLevelChangeCh.TrySend(m->Level);
        return nullptr;
    }

    static Job gpuBaseline(Connection& c, std::string_view msg) {
        auto m = decodeAs<protocol::GPUBaselineThreshold>(msg, "invalid gpu_baseline_threshold message");
        if (!m) return nullptr;
        log::Debug().Int("threshold", m->Threshold).Msg("manager sent fleet GPU baseline threshold");
        c.GPUBaselineThresholdCh.TrySend(m->Threshold);
        return nullptr;
    }
};

const std::unordered_map<std::string_view, Connection::Routes::Handler>& Connection::Routes::Table() {
    using protocol::BackendUpdate, protocol::BinaryUpdate, protocol::ClusterTopology, protocol::EmbeddingRequest,
        protocol::EngineUpdate, protocol::ModelUpdate, protocol::RoleModelUpdate, protocol::StartEngines,
        protocol::SyncResponse, protocol::WorkUnit;
    using V = std::string_view;
    static const std::unordered_map<std::string_view, Handler> table{
        {"challenge", challenge},
        {"heartbeat", heartbeat},
        {"work_unit", [](Connection& c, V m) { return waiting<WorkUnit>(c, m, "invalid work_unit message", c.WorkUnitCh); }},
        {"model_update", [](Connection& c, V m) {
             return waiting<ModelUpdate>(c, m, "invalid model_update message", c.ModelUpdateCh, announceModelUpdate);
         }},
        {"sync_response", [](Connection& c, V m) {
             return waiting<SyncResponse>(c, m, "invalid sync_response message", c.SyncResponseCh, announceSyncResponse);
         }},
        {"binary_update", [](Connection& c, V m) {
             return waiting<BinaryUpdate>(c, m, "invalid binary_update message", c.BinaryUpdateCh, announceBinaryUpdate);
         }},
        {"backend_update", [](Connection& c, V m) {
             return waiting<BackendUpdate>(c, m, "invalid backend_update message", c.BackendUpdateCh,
                                           announceBackendUpdate);
         }},
        {"embedding_request", [](Connection& c, V m) {
             return waiting<EmbeddingRequest>(c, m, "invalid embedding_request message", c.EmbeddingRequestCh);
         }},
        {"transcription_request", transcription},
        {"engine_update", [](Connection& c, V m) {
             return dropping<EngineUpdate>(m, "invalid engine_update message", c.EngineUpdateCh, announceEngineUpdate,
                                           "engine_update channel full — dropping");
         }},
        {"start_engines", [](Connection& c, V m) {
             return dropping<StartEngines>(m, "invalid start_engines message", c.StartEnginesCh, announceStartEngines,
                                           "start_engines channel full — dropping");
         }},
        {"stop_role", stopRole},
        {"role_model_update", [](Connection& c, V m) {
             return dropping<RoleModelUpdate>(m, "invalid role_model_update message", c.RoleModelUpdateCh,
                                              announceRoleModelUpdate, "role_model_update channel full — dropping");
         }},
        {"cluster_topology", [](Connection& c, V m) {
             return dropping<ClusterTopology>(m, "invalid cluster_topology message", c.ClusterTopologyCh,
                                              announceClusterTopology, nullptr);
         }},
        {"log_level_change", logLevel},
        {"gpu_baseline_threshold", gpuBaseline},
        {"log_streaming_start", [](Connection& c, V) {
             return notice(c.LogStreamingStartCh, "manager requested log streaming start");
         }},
        {"log_streaming_stop", [](Connection& c, V) {
             return notice(c.LogStreamingStopCh, "manager requested log streaming stop");
         }},
        {"log_streaming_dump", [](Connection& c, V) {
             return notice(c.LogStreamingDumpCh, "manager requested log buffer dump");
         }},
        {"request_worker_state", [](Connection& c, V) {
             return notice(c.RequestWorkerStateCh, "manager requesting worker state");
         }},
        {"request_engine_report", [](Connection& c, V) {
             return notice(c.RequestEngineReportCh, "manager requesting engine report (legacy)");
         }},
    };
    return table;
}

Connection::Job Connection::route(std::string_view msg) {
    auto env = protocol::DecodeEnvelope(msg);
    if (!env) {
        log::Warn().Err(env.error()).Msg("invalid message from manager");
        return nullptr;
    }
    const auto& table = Routes::Table();
    auto handler = table.find(std::string_view(env->Type));
    if (handler == table.end()) {
        log::Warn().Str("type", env->Type).Msg("unknown message type from manager");
        return nullptr;
    }
    return handler->second(*this, msg);
}

}  // namespace morvalin::connection
