#pragma once
// Engine launch parameters: the manager sends them (protocol), the worker
// persists them (workerstate) and the engine command line is built from them.
#include <cstdint>
#include <string>
#include <vector>

namespace morvalin::backend {

struct Sidecar {
    std::string Filename{};     // file name in the model file's directory
    std::string DownloadURL{};  // where to fetch it when absent
    std::string Flag{};         // the complete engine flag that takes the file's path

    bool operator==(const Sidecar&) const = default;
};

struct LlamaParams {
    int64_t ContextSize = 0;
    int64_t ParallelSlots = 0;
    int64_t GPULayers = 0;
    std::string EndpointType{};  // "embedding"/"embeddings", "audio", or anything else
    bool FlashAttention = false;
    int64_t UBatchSize = 0;  // 0 = engine default
    int64_t BatchSize = 0;   // 0 = engine default
    std::vector<Sidecar> Sidecars{};

    bool IsZero() const {
        return ContextSize == 0 && ParallelSlots == 0 && GPULayers == 0 && EndpointType.empty() && !FlashAttention &&
               UBatchSize == 0 && BatchSize == 0 && Sidecars.empty();
    }
    bool operator==(const LlamaParams&) const = default;
};

}  // namespace morvalin::backend
