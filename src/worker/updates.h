#pragma once
// The manager's announcements of new builds: the engine (engine_update and
// its older form backend_update) and the worker program itself
// (binary_update). Each is checked against the pinned manager key first.
#include <string>

#include "base/context.h"
#include "protocol/messages.h"
#include "worker/shared.h"

namespace morvalin::worker {

class Updates {
public:
    explicit Updates(Shared& s) : s_(s) {}
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    void handleEngineUpdate(const base::Context& ctx, const protocol::EngineUpdate& u);
    void handleBackendUpdate(const protocol::BackendUpdate& u);
    void handleBinaryUpdate(const protocol::BinaryUpdate& u);
    // recordEngineVersion makes version the one reported and saved for the
    // build in place.
    void recordEngineVersion(const std::string& version);

private:
    // restartAfterBuild starts the engines again on a build just installed.
    void restartAfterBuild();

    Shared& s_;
};

}  // namespace morvalin::worker
