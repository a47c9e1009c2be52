/*
 * Implements the locked half of State. Each setter takes mu_ exclusively for a few assignments,
 * and each getter takes it shared and returns a copy, so callers hold no reference into guarded
 * data. Values that belong together are set and returned under one lock, while separate getters
 * may see different moments. The per-role counters have their own lock, rolesMu_, so counting a
 * unit does not wait for a probe that is writing its results.
 */
#include "state/state.h"

namespace morvalin::state {

State::State(std::string fingerprint, std::string model, std::string quantisation)
    : startedAt_(Clock::now()),
      fingerprint_(std::move(fingerprint)),
      model_(std::move(model)),
      quantisation_(std::move(quantisation)) {}

void State::SetConnected(bool connected, int64_t gpuSentAvg) {
    std::unique_lock lk(mu_);
    connected_ = connected;
    gpuSentAvg_ = gpuSentAvg;
}

void State::SetLLM(bool reachable, std::string errorText) {
    std::unique_lock lk(mu_);
    llmReachable_ = reachable;
    llmError_ = std::move(errorText);
}

// The whole probe result goes in under one lock, so GPUDriverInfo cannot pair a new driver name
// with an old version.
void State::SetGPU(gpu::State state, int64_t utilization, gpu::GPUStats stats, bool supported,
                   std::string supportReason, std::string driver, std::string driverVersion) {
    std::unique_lock lk(mu_);
    gpuState_ = state;
    gpuUtil_ = utilization;
    gpuStats_ = stats;
    gpuSupported_ = supported;
    gpuSupportReason_ = std::move(supportReason);
    gpuDriver_ = std::move(driver);
    gpuDriverVersion_ = std::move(driverVersion);
}

void State::SetErrored(std::string message) {
    std::unique_lock lk(mu_);
    errored_ = true;
    erroredMsg_ = std::move(message);
}

void State::ClearErrored() {
    std::unique_lock lk(mu_);
    errored_ = false;
    erroredMsg_.clear();
}

std::pair<bool, std::string> State::Errored() const {
    std::shared_lock lk(mu_);
    return {errored_, erroredMsg_};
}

void State::SetManagerLink(ManagerLink link) {
    std::unique_lock lk(mu_);
    link_ = std::move(link);
}

ManagerLink State::Link() const {
    std::shared_lock lk(mu_);
    return link_;
}

void State::SetTransfer(std::string what, int64_t bytes, bool installing) {
    std::unique_lock lk(mu_);
    transfer_ = {std::move(what), bytes, installing};
}

Transfer State::CurrentTransfer() const {
    std::shared_lock lk(mu_);
    return transfer_;
}

// The total goes up here too, so a unit counted by role must not also go through IncrementUnits. A
// unit with an empty role counts in the total only.
void State::IncrementUnitsForRole(const std::string& role) {
    units_.fetch_add(1);
    if (role.empty()) return;
    {
        std::shared_lock lk(rolesMu_);
        if (auto it = unitsByRole_.find(role); it != unitsByRole_.end()) {
            it->second->fetch_add(1);
            return;
        }
    }
    // The shared lock is gone by now, so another thread may have added the role meanwhile.
    // operator[] then finds that counter, and the null check keeps it from being replaced and its
    // count lost.
    std::unique_lock lk(rolesMu_);
    auto& counter = unitsByRole_[role];
    if (!counter) counter = std::make_unique<std::atomic<int64_t>>(0);
    counter->fetch_add(1);
}

std::map<std::string, int64_t> State::UnitsProcessedByRole() const {
    std::shared_lock lk(rolesMu_);
    std::map<std::string, int64_t> out;
    // Raising an existing counter needs only the shared lock as well, so counts can move during
    // the copy and need not add up to UnitsProcessed().
    for (auto& [role, n] : unitsByRole_) out[role] = n->load();
    return out;
}

bool State::Connected() const {
    std::shared_lock lk(mu_);
    return connected_;
}

std::pair<bool, std::string> State::LLMReachable() const {
    std::shared_lock lk(mu_);
    return {llmReachable_, llmError_};
}

gpu::State State::GPUState() const {
    std::shared_lock lk(mu_);
    return gpuState_;
}

int64_t State::GPUUtilization() const {
    std::shared_lock lk(mu_);
    return gpuUtil_;
}

gpu::GPUStats State::GPUStats() const {
    std::shared_lock lk(mu_);
    return gpuStats_;
}

int64_t State::GPUSentAvg() const {
    std::shared_lock lk(mu_);
    return gpuSentAvg_;
}

std::pair<bool, std::string> State::GPUSupported() const {
    std::shared_lock lk(mu_);
    return {gpuSupported_, gpuSupportReason_};
}

std::pair<std::string, std::string> State::GPUDriverInfo() const {
    std::shared_lock lk(mu_);
    return {gpuDriver_, gpuDriverVersion_};
}

}  // namespace morvalin::state
