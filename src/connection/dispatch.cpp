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
    auto sig = base::Ed25519Sign(identity_.PrivateKey, *nonce);
    if (!sig) return base::FailWrap(kTOFUFailed, sig.error());
    protocol::SignedResponse resp{std::string(protocol::SignedResponse::kType), ch->Nonce, base::Base64Encode(*sig)};
    if (auto st = Send(resp); !st) return base::FailWrap(kTOFUFailed, st.error());
    log::Debug().Msg("handshake: challenge-response completed");
    firePendingHandshake();
    return base::Ok();
}

base::Status Connection::Dispatch(const base::Context& ctx, std::string_view msg) {
    if (auto job = route(msg)) return job(ctx);
    return base::Ok();
}

template <class T>
Connection::Job Connection::deliver(base::Chan<T>& ch, T&& v) {
    if (ch.Offer(v)) return nullptr;
    return [&ch, v = std::make_shared<T>(std::move(v))](const base::Context& ctx) {
        ch.Send(ctx, std::move(*v));
        return base::Ok();
    };
}

Connection::Job Connection::route(std::string_view msg) {
    auto env = protocol::DecodeEnvelope(msg);
    if (!env) {
        log::Warn().Err(env.error()).Msg("invalid message from manager");
        return nullptr;
    }
    const std::string& t = env->Type;

    if (t == "challenge") {
        return [this, m = std::string(msg)](const base::Context&) { return answerChallenge(m); };
    }
    if (t == "heartbeat") {
        return [this](const base::Context&) {
            log::Debug().Msg("heartbeat ping received — sending worker state");
            if (auto st = sendWorkerStateOrHeartbeat(); !st) {
                log::Warn().Err(st.error()).Msg("failed to respond to heartbeat ping");
            }
            return base::Ok();
        };
    }
    if (t == "work_unit") {
        if (auto m = decodeAs<protocol::WorkUnit>(msg, "invalid work_unit message")) return deliver(WorkUnitCh, std::move(*m));
        return nullptr;
    }
    if (t == "model_update") {
        if (auto m = decodeAs<protocol::ModelUpdate>(msg, "invalid model_update message")) {
            log::Info()
                .Str("role", m->Role)
                .Str("model", m->Model)
                .Str("quantisation", m->Quantisation)
                .Str("llm_hash", m->LLMHash)
                .Msg("received model update from manager");
            return deliver(ModelUpdateCh, std::move(*m));
        }
        return nullptr;
    }
    if (t == "sync_response") {
        if (auto m = decodeAs<protocol::SyncResponse>(msg, "invalid sync_response message")) {
            log::Info()
                .Str("assigned_role", m->AssignedRole)
                .Int("models", static_cast<int64_t>(m->Models.size()))
                .Bool("binary_update", m->BinaryUpdate.has_value())
                .Bool("engine_update", m->EngineUpdate.has_value())
                .Msg("received sync response from manager");
            return deliver(SyncResponseCh, std::move(*m));
        }
        return nullptr;
    }
    if (t == "binary_update") {
        if (auto m = decodeAs<protocol::BinaryUpdate>(msg, "invalid binary_update message")) {
            log::Info()
                .Str("version", m->Version)
                .Str("download_url", m->DownloadURL)
                .Msg("received binary update from manager");
            return deliver(BinaryUpdateCh, std::move(*m));
        }
        return nullptr;
    }
    if (t == "backend_update") {
        if (auto m = decodeAs<protocol::BackendUpdate>(msg, "invalid backend_update message")) {
            log::Info()
                .Str("version", m->Version)
                .Str("download_url", m->DownloadURL)
                .Msg("received backend update from manager");
            return deliver(BackendUpdateCh, std::move(*m));
        }
        return nullptr;
    }
    if (t == "embedding_request") {
        if (auto m = decodeAs<protocol::EmbeddingRequest>(msg, "invalid embedding_request message"))
            return deliver(EmbeddingRequestCh, std::move(*m));
        return nullptr;
    }
    if (t == "transcription_request") {
        if (auto m = decodeAs<protocol::TranscriptionRequest>(msg, "invalid transcription_request message")) {
            std::string id = m->ID;
            if (!TranscriptionRequestCh.TrySend(std::move(*m))) {
                log::Warn().Str("id", id).Msg("connection: TranscriptionRequestCh full, dropping");
            }
        }
        return nullptr;
    }
    if (t == "engine_update") {
        if (auto m = decodeAs<protocol::EngineUpdate>(msg, "invalid engine_update message")) {
            log::Info().Str("version", m->Version).Msg("received engine_update from manager");
            if (!EngineUpdateCh.TrySend(std::move(*m))) log::Warn().Msg("engine_update channel full — dropping");
        }
        return nullptr;
    }
    if (t == "start_engines") {
        if (auto m = decodeAs<protocol::StartEngines>(msg, "invalid start_engines message")) {
            log::Info()
                .Str("assigned_role", m->AssignedRole)
                .Int("servers", static_cast<int64_t>(m->Servers.size()))
                .Msg("received start_engines from manager");
            if (!StartEnginesCh.TrySend(std::move(*m))) log::Warn().Msg("start_engines channel full — dropping");
        }
        return nullptr;
    }
    if (t == "stop_role") {
        if (auto m = decodeAs<protocol::StopRole>(msg, "invalid stop_role message")) {
            std::string role = m->Role;
            log::Info().Str("role", role).Msg("received stop_role from manager");
            if (!StopRoleCh.TrySend(std::move(*m))) log::Warn().Str("role", role).Msg("stop_role channel full — dropping");
        }
        return nullptr;
    }
    if (t == "role_model_update") {
        if (auto m = decodeAs<protocol::RoleModelUpdate>(msg, "invalid role_model_update message")) {
            log::Info()
                .Int("roles", static_cast<int64_t>(m->Roles.size()))
                .Msg("received role_model_update from manager");
            if (!RoleModelUpdateCh.TrySend(std::move(*m))) {
                log::Warn().Msg("role_model_update channel full — dropping");
            }
        }
        return nullptr;
    }
    if (t == "cluster_topology") {
        if (auto m = decodeAs<protocol::ClusterTopology>(msg, "invalid cluster_topology message")) {
            log::Debug()
                .Str("api", m->APIURL)
                .Str("gateway", m->GatewayURL)
                .Str("console", m->ConsoleURL)
                .Msg("manager sent cluster topology");
            ClusterTopologyCh.TrySend(std::move(*m));
        }
        return nullptr;
    }
    if (t == "log_level_change") {
        if (auto m = decodeAs<protocol::LogLevelChange>(msg, "invalid log_level_change message")) {
            log::Debug().Str("level", m->Level).Msg("manager requested log level change");
            LogLevelChangeCh.TrySend(m->Level);
        }
        return nullptr;
    }
    if (t == "gpu_baseline_threshold") {
        if (auto m = decodeAs<protocol::GPUBaselineThreshold>(msg, "invalid gpu_baseline_threshold message")) {
            log::Debug().Int("threshold", m->Threshold).Msg("manager sent fleet GPU baseline threshold");
            GPUBaselineThresholdCh.TrySend(m->Threshold);
        }
        return nullptr;
    }
    struct SignalKind {
        const char* type;
        const char* debugText;
        base::Chan<Notice>& ch;
    };
    const SignalKind signals[] = {
        {"log_streaming_start", "manager requested log streaming start", LogStreamingStartCh},
        {"log_streaming_stop", "manager requested log streaming stop", LogStreamingStopCh},
        {"log_streaming_dump", "manager requested log buffer dump", LogStreamingDumpCh},
        {"request_worker_state", "manager requesting worker state", RequestWorkerStateCh},
        {"request_engine_report", "manager requesting engine report (legacy)", RequestEngineReportCh},
    };
    for (const auto& s : signals) {
        if (t == s.type) {
            log::Debug().Msg(s.debugText);
            s.ch.TrySend(Notice{});
            return nullptr;
        }
    }
    log::Warn().Str("type", t).Msg("unknown message type from manager");
    return nullptr;
}

}  // namespace morvalin::connection
