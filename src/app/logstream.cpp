/*
 * Forwards log lines to a sender in sessions. The outer loop waits for a start signal, then a
 * session subscribes to the ring and serves new lines, dumps and stop from one Select. A failed
 * send, a stop or a closed subscription leads back to waiting, while the end of the context ends
 * the task.
 */
#include "app/logstream.h"

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "log/logger.h"

namespace morvalin::app {

protocol::LogEntry logEntryFromLine(std::string_view line) {
    protocol::LogEntry e;
    e.Type = std::string(protocol::LogEntry::kType);
    // The raw line is stored before parsing, so text that isn't a JSON object still goes out,
    // without level, message or time.
    e.Fields = std::string(line);
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return e;
    // A missing key or a value that isn't a string gives "", so odd types don't throw.
    auto text = [&](const char* key) -> std::string {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    e.Level = text("level");
    e.Message = text("message");
    if (auto t = text("time"); !t.empty()) {
        if (auto tp = base::ParseRFC3339(t); tp)
            e.Ts = std::chrono::duration_cast<std::chrono::milliseconds>(tp->time_since_epoch()).count();
    }
    return e;
}

namespace {

// Restart goes back to waiting for a start signal; Quit leaves streamLogs.
enum class StreamEnd { Restart, Quit };

// stream runs one streaming session on a fresh subscription; it says whether
// to wait for the next start or to end the task.
StreamEnd stream(const base::Context& ctx, LogStreamSignals sig, const LogEntrySender& send, log::Buffer& buffer) {
    auto [id, sub] = buffer.Subscribe();
    while (true) {
        // A closed and drained subscription never becomes ready in Select.
        if (sub->Closed() && sub->Len() == 0) {
            buffer.Unsubscribe(id);
            return StreamEnd::Restart;
        }
        // The handlers can't return from stream themselves, so they leave their verdict here for
        // the check after Select.
        std::optional<StreamEnd> end;
        int chosen = base::Select(
            ctx,
            base::Case(*sub,
                       [&](std::string line) {
                           if (!send(logEntryFromLine(line))) {
                               log::Debug().Msg("log streaming: send failed — stopping");
                               end = StreamEnd::Restart;
                           }
                       }),
            base::Case(sig.dump,
                       [&](connection::Notice) {
                           // The dump runs inside this handler, so new lines, and a stop, wait
                           // until it is done.
                           for (const auto& line : buffer.GetAll()) {
                               if (!send(logEntryFromLine(line))) {
                                   log::Debug().Msg("log dump: send failed — stopping");
                                   end = StreamEnd::Restart;
                                   return;
                               }
                           }
                       }),
            base::Case(sig.stop, [&](connection::Notice) { end = StreamEnd::Restart; }));
        // A negative index means that no case ran because the context ended.
        if (chosen < 0) end = StreamEnd::Quit;
        if (end) {
            // Each way out unsubscribes, as the next session takes a new subscription.
            buffer.Unsubscribe(id);
            return *end;
        }
    }
}

}  // namespace

void streamLogs(const base::Context& ctx, LogStreamSignals sig, const LogEntrySender& send, log::Buffer& buffer) {
    while (sig.start.Recv(ctx)) {
        if (stream(ctx, sig, send, buffer) == StreamEnd::Quit) return;
    }
}

void RunLogStreaming(const base::Context& ctx, connection::Connection& conn, log::Buffer& buffer) {
    // The order must match the fields of LogStreamSignals: all three have the same type, so a swap
    // would still compile.
    streamLogs(ctx, {conn.LogStreamingStartCh, conn.LogStreamingStopCh, conn.LogStreamingDumpCh},
               [&conn](const protocol::LogEntry& e) { return conn.Send(e); }, buffer);
}

}  // namespace morvalin::app
