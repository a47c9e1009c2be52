/*
 * Forwards the dashboard's status questions to one status::Provider, which works out the answers
 * from the shared runtime state at the moment of the call. The adapter keeps no copy and no lock
 * of its own, so two calls in a row can see different moments. SetPaused is the one call that
 * writes; the others only read.
 */
#pragma once
// StatusAdapter lets the dashboard read the process's status provider
// through its own StatusProvider role.
#include "server/server.h"
#include "status/provider.h"

namespace morvalin::server {

class StatusAdapter : public StatusProvider {
public:
    // Just the reference is kept, so the Provider must outlive the adapter.
    explicit StatusAdapter(status::Provider& p) : p_(p) {}
    std::string Connection() const override { return p_.Connection(); }
    std::string Fingerprint() const override { return p_.Fingerprint(); }
    std::pair<std::string, std::string> GPUDriverInfo() const override { return p_.GPUDriverInfo(); }
    int64_t GPUSentAvg() const override { return p_.GPUSentAvg(); }
    gpu::State GPUState() const override { return p_.GPUState(); }
    gpu::GPUStats GPUStats() const override { return p_.GPUStats(); }
    std::pair<bool, std::string> GPUSupported() const override { return p_.GPUSupported(); }
    int64_t GPUUtilization() const override { return p_.GPUUtilization(); }
    bool IsConnected() const override { return p_.IsConnected(); }
    bool IsPaused() const override { return p_.IsPaused(); }
    bool IsProcessing() const override { return p_.IsProcessing(); }
    std::pair<bool, std::string> LLMReachable() const override { return p_.LLMReachable(); }
    std::string Label() const override { return p_.Label(); }
    std::string Model() const override { return p_.Model(); }
    std::string Quantisation() const override { return p_.Quantisation(); }
    void SetPaused(bool paused) override { p_.SetPaused(paused); }
    int64_t UnitsProcessed() const override { return p_.UnitsProcessed(); }
    std::map<std::string, int64_t> UnitsProcessedByRole() const override { return p_.UnitsProcessedByRole(); }
    std::chrono::nanoseconds Uptime() const override { return p_.Uptime(); }
    std::string Worker() const override { return p_.Worker(); }
    // The two roles use different types for a reason: code becomes first and text becomes second.
    // r is a local copy, so its strings can be moved out without touching the Provider.
    std::pair<std::string, std::string> Reason() const override {
        auto r = p_.Reason();
        return {std::move(r.code), std::move(r.text)};
    }

private:
    status::Provider& p_;
};

}  // namespace morvalin::server
