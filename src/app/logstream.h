#pragma once
// Log streaming to the manager: after a start signal every new line of the
// log ring goes out as a log_entry message, a dump signal sends the whole
// ring, and a stop signal ends the stream until the next start.
#include <functional>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "connection/connection.h"
#include "log/buffer.h"
#include "protocol/messages.h"

namespace morvalin::app {

// logEntryFromLine turns one JSON log line into a log_entry message: level,
// message and time (as Unix milliseconds) are taken from the line when it
// decodes, and the whole line travels as fields.
protocol::LogEntry logEntryFromLine(std::string_view line);

// LogStreamSignals are the three queues that drive the stream.
struct LogStreamSignals {
    base::Chan<connection::Notice>& start;
    base::Chan<connection::Notice>& stop;
    base::Chan<connection::Notice>& dump;
};

using LogEntrySender = std::function<base::Status(const protocol::LogEntry&)>;

// streamLogs is the streaming task over explicit signals and a sender; it
// runs until ctx ends.
void streamLogs(const base::Context& ctx, LogStreamSignals sig, const LogEntrySender& send, log::Buffer& buffer);

// RunLogStreaming is the streaming task over the manager connection's queues
// and its Send; it runs until ctx ends.
void RunLogStreaming(const base::Context& ctx, connection::Connection& conn, log::Buffer& buffer);

}  // namespace morvalin::app
