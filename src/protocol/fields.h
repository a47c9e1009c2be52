/*
 * Maps C++ records to JSON keys through one specialization of Rec per record, whose Visit hands
 * every key and member to a visitor. The encoder passes a visitor that writes the fields, the
 * decoder one that looks for the field matching a key, so a single list serves both. The order of
 * the v calls is the order on the wire; decoding accepts keys in any order. A new record needs its
 * field list and an entry in the record list at the end, from which Encode and Decode are
 * instantiated.
 */
#pragma once
// The JSON key of every record field, in wire order, and whether the key is
// left out when the value is empty. Encoder and decoder both walk these lists.
#include <string_view>

#include "protocol/messages.h"

namespace morvalin::protocol::fields {

// Passed as the third argument of v. The encoder then skips an empty string, list or raw value, a
// plain 0 or false, and an unset optional. It has no effect on a plain nested record or a Time,
// which are never taken as empty. The decoder ignores it.
inline constexpr bool omit = true;

// Left undefined on purpose of the lookup: only types with a specialization have a name and a
// Visit, and the codec tells records from other types by that.
template <class T>
struct Rec;

// Opens the specialization and stops right after the head of Visit, so the braces that follow a
// use become its body, with m as the record and v as the visitor. The name is the type's spelling
// and appears in error texts, not on the wire.
#define MORVALIN_RECORD(T)                            \
    template <>                                       \
    struct Rec<T> {                                   \
        static constexpr std::string_view name = #T;  \
        template <class V>                            \
        static void Visit(T& m, V& v)

// Closes the struct that MORVALIN_RECORD opened, so it must follow each body.
#define MORVALIN_END \
    }                \
    ;

MORVALIN_RECORD(Sidecar) {
    // With only a filename of "a" set, the record is written as {"filename":"a"}; the other two
    // keys disappear when empty.
    v("filename", m.Filename);
    v("download_url", m.DownloadURL, omit);
    v("flag", m.Flag, omit);
}
MORVALIN_END

MORVALIN_RECORD(LlamaParams) {
    // The first five keys are written even at zero or false, so the receiver sees the value itself
    // and not a missing key.
    v("context_size", m.ContextSize);
    v("parallel_slots", m.ParallelSlots);
    v("gpu_layers", m.GPULayers);
    v("endpoint_type", m.EndpointType);
    v("flash_attention", m.FlashAttention);
    v("ubatch_size", m.UBatchSize, omit);
    v("batch_size", m.BatchSize, omit);
    v("sidecars", m.Sidecars, omit);
}
MORVALIN_END

MORVALIN_RECORD(Envelope) { v("type", m.Type); }
MORVALIN_END

MORVALIN_RECORD(Heartbeat) { v("type", m.Type); }
MORVALIN_END

MORVALIN_RECORD(Challenge) {
    v("type", m.Type);
    v("nonce", m.Nonce);
}
MORVALIN_END

MORVALIN_RECORD(SignedResponse) {
    v("type", m.Type);
    v("nonce", m.Nonce);
    // Written even when empty, unlike the signature of EngineReport and of the pushes.
    v("signature", m.Signature);
}
MORVALIN_END

MORVALIN_RECORD(Status) {
    v("type", m.Type);
    v("state", m.State);
    // Only type and state are certain to be present; a reader of this message must cope with the
    // other keys missing.
    v("llm_hash", m.LLMHash, omit);
    v("backend_hash", m.BackendHash, omit);
    v("backend_version", m.BackendVersion, omit);
    v("gpu_avg", m.GPUAvg, omit);
}
MORVALIN_END

MORVALIN_RECORD(EngineServer) {
    v("role", m.Role);
    v("port", m.Port);
    v("model_hash", m.ModelHash, omit);
    v("engine_version", m.EngineVersion, omit);
    v("gpu_mb", m.GPUMB, omit);
    v("model_size_mb", m.ModelSizeMB, omit);
    v("slots_total", m.SlotsTotal, omit);
    v("slots_busy", m.SlotsBusy, omit);
    // Stays last on the wire although it is always written; moving it would change the encoded
    // bytes.
    v("status", m.Status);
}
MORVALIN_END

MORVALIN_RECORD(WorkerState) {
    v("type", m.Type);
    v("status", m.Status);
    v("binary_version", m.BinaryVersion);
    v("engine_version", m.EngineVersion);
    v("gpu_avg", m.GPUAvg, omit);
    // Has no omit, so a worker without servers still sends the key.
    v("servers", m.Servers);
}
MORVALIN_END

MORVALIN_RECORD(InitialSyncLlamaParams) {
    // The same keys in the same order as LlamaParams, but without sidecars.
    v("context_size", m.ContextSize);
    v("parallel_slots", m.ParallelSlots);
    v("gpu_layers", m.GPULayers);
    v("endpoint_type", m.EndpointType);
    v("flash_attention", m.FlashAttention);
    v("ubatch_size", m.UBatchSize, omit);
    v("batch_size", m.BatchSize, omit);
}
MORVALIN_END

MORVALIN_RECORD(InitialSyncRoleState) {
    v("role", m.Role);
    v("model_file_hash", m.ModelFileHash, omit);
    v("llama_params", m.LlamaParams, omit);
}
MORVALIN_END

MORVALIN_RECORD(InitialSync) {
    v("type", m.Type);
    // Each key from here on may be left out, so the message can shrink to its type alone.
    v("client_version", m.ClientVersion, omit);
    v("roles", m.Roles, omit);
    v("pinned_role", m.PinnedRole, omit);
    v("backend_version", m.BackendVersion, omit);
    v("available_vram_mb", m.AvailableVRAMMB, omit);
}
MORVALIN_END

MORVALIN_RECORD(LLMHashReport) {
    v("type", m.Type);
    v("llm_hash", m.LLMHash);
}
MORVALIN_END

MORVALIN_RECORD(EngineEntry) {
    v("role", m.Role);
    v("engine_version", m.EngineVersion);
    v("port", m.Port);
    v("model_file_hash", m.ModelFileHash, omit);
    v("started_at", m.StartedAt);
    v("updated_at", m.UpdatedAt);
    v("measured_model_mb", m.MeasuredModelMB, omit);
    v("peak_kv_mb", m.PeakKVMB, omit);
}
MORVALIN_END

MORVALIN_RECORD(EngineReport) {
    v("type", m.Type);
    v("engines", m.Engines);
    // Left out when empty, so an unsigned report has no signature key at all.
    v("signature", m.Signature, omit);
}
MORVALIN_END

MORVALIN_RECORD(RoleModelReadyEntry) {
    v("role", m.Role);
    v("model_hash", m.ModelHash, omit);
    v("status", m.Status);
    // A plain port of 0 is left out here, whereas EngineServer and EngineEntry always write
    // theirs.
    v("port", m.Port, omit);
}
MORVALIN_END

MORVALIN_RECORD(RoleModelReady) {
    v("type", m.Type);
    v("roles", m.Roles);
}
MORVALIN_END

MORVALIN_RECORD(ChatMessage) {
    v("role", m.Role);
    v("content", m.Content);
}
MORVALIN_END

MORVALIN_RECORD(WorkUnitParams) {
    // Written without omit, so a temperature of 0 goes out as 0 and is not mistaken for an absent
    // setting.
    v("temperature", m.Temperature);
    v("max_tokens", m.MaxTokens, omit);
    v("response_format", m.ResponseFormat, omit);
}
MORVALIN_END

MORVALIN_RECORD(WorkUnit) {
    v("type", m.Type);
    v("id", m.ID);
    v("model", m.Model);
    v("target_role", m.TargetRole, omit);
    v("stream", m.Stream, omit);
    v("params", m.Params);
    v("messages", m.Messages);
}
MORVALIN_END

MORVALIN_RECORD(Result) {
    v("type", m.Type);
    v("id", m.ID);
    v("fingerprint", m.Fingerprint);
    v("output", m.Output);
    v("processing_time_ms", m.ProcessingTimeMs);
    // Always written, as in StreamEnd; the embedding and transcription results leave an empty
    // signature out.
    v("signature", m.Signature);
}
MORVALIN_END

MORVALIN_RECORD(StreamChunk) {
    v("type", m.Type);
    v("id", m.ID);
    v("data", m.Data);
}
MORVALIN_END

MORVALIN_RECORD(StreamEnd) {
    v("type", m.Type);
    v("id", m.ID);
    v("fingerprint", m.Fingerprint);
    v("processing_time_ms", m.ProcessingTimeMs);
    v("signature", m.Signature);
}
MORVALIN_END

MORVALIN_RECORD(Error) {
    v("type", m.Type);
    v("id", m.ID);
    // The key differs from the member: Message travels as "error".
    v("error", m.Message);
    v("code", m.Code, omit);
}
MORVALIN_END

MORVALIN_RECORD(EmbeddingRequest) {
    v("type", m.Type);
    v("id", m.ID);
    v("input", m.Input);
    v("model", m.Model, omit);
    v("encoding_format", m.EncodingFormat, omit);
}
MORVALIN_END

MORVALIN_RECORD(EmbeddingResult) {
    v("type", m.Type);
    v("id", m.ID);
    v("embeddings", m.Embeddings);
    v("prompt_tokens", m.PromptTokens);
    v("signature", m.Signature, omit);
    // Appears only when there is an error text, while embeddings and prompt_tokens are written in
    // either case.
    v("error", m.Error, omit);
}
MORVALIN_END

MORVALIN_RECORD(TranscriptionRequest) {
    v("type", m.Type);
    v("id", m.ID);
    v("audio", m.Audio);
    v("format", m.Format);
    v("model", m.Model, omit);
    v("language", m.Language, omit);
    v("response_format", m.ResponseFormat, omit);
}
MORVALIN_END

MORVALIN_RECORD(TranscriptionSegment) {
    v("start", m.Start);
    v("duration", m.Duration);
    v("text", m.Text);
}
MORVALIN_END

MORVALIN_RECORD(TranscriptionResult) {
    v("type", m.Type);
    v("id", m.ID);
    // An empty segment list is dropped, so a decoded result without the key has the list as the
    // record was created.
    v("segments", m.Segments, omit);
    v("language", m.Language, omit);
    v("error", m.Error, omit);
    v("signature", m.Signature, omit);
}
MORVALIN_END

MORVALIN_RECORD(RoleModelEntry) {
    v("role", m.Role);
    v("filename", m.Filename);
    v("model_file_hash", m.ModelFileHash);
    v("download_url", m.DownloadURL, omit);
    // The engine settings may be left out here, while LlamaParams always writes the first five of
    // them.
    v("context_size", m.ContextSize, omit);
    v("parallel_slots", m.ParallelSlots, omit);
    v("gpu_layers", m.GPULayers, omit);
    v("endpoint_type", m.EndpointType, omit);
    v("flash_attention", m.FlashAttention, omit);
    v("ubatch_size", m.UBatchSize, omit);
    v("batch_size", m.BatchSize, omit);
    v("min_vram_mb", m.MinVRAMMB, omit);
    v("kv_cache_reserve_mb", m.KVCacheReserveMB, omit);
    v("sidecars", m.Sidecars, omit);
}
MORVALIN_END

MORVALIN_RECORD(StartEngineEntry) {
    v("role", m.Role);
    v("model_path", m.ModelPath);
    v("params", m.Params);
}
MORVALIN_END

MORVALIN_RECORD(StartEngines) {
    v("type", m.Type);
    v("assigned_role", m.AssignedRole);
    // Goes out in the order the record holds. The canonical text that gets signed takes lists by
    // ascending role, without touching this order.
    v("servers", m.Servers);
    v("signature", m.Signature, omit);
}
MORVALIN_END

MORVALIN_RECORD(StopRole) {
    v("type", m.Type);
    v("role", m.Role);
}
MORVALIN_END

MORVALIN_RECORD(RoleModelUpdate) {
    v("type", m.Type);
    v("roles", m.Roles);
    v("signature", m.Signature, omit);
}
MORVALIN_END

MORVALIN_RECORD(ModelUpdate) {
    v("type", m.Type);
    v("role", m.Role);
    v("model", m.Model);
    v("quantisation", m.Quantisation);
    v("filename", m.Filename);
    v("model_file_hash", m.ModelFileHash);
    v("llm_hash", m.LLMHash);
    // Carries the optional settings of RoleModelEntry for a single model, except min_vram_mb and
    // kv_cache_reserve_mb.
    v("context_size", m.ContextSize, omit);
    v("endpoint_type", m.EndpointType, omit);
    v("parallel_slots", m.ParallelSlots, omit);
    v("gpu_layers", m.GPULayers, omit);
    v("flash_attention", m.FlashAttention, omit);
    v("ubatch_size", m.UBatchSize, omit);
    v("batch_size", m.BatchSize, omit);
    v("download_url", m.DownloadURL, omit);
    v("sidecars", m.Sidecars, omit);
    v("signature", m.Signature, omit);
}
MORVALIN_END

MORVALIN_RECORD(RoleAssignment) {
    // All three sources are written even when empty, so the receiver can see which of them gave no
    // role.
    v("role_by_manager", m.RoleByManager);
    v("role_by_admin", m.RoleByAdmin);
    v("role_by_user", m.RoleByUser);
}
MORVALIN_END

MORVALIN_RECORD(SyncModel) {
    v("role", m.Role);
    v("filename", m.Filename);
    v("model_file_hash", m.ModelFileHash);
    v("llm_hash", m.LLMHash);
    // The same optional keys as in RoleModelEntry, but the two memory keys come before the engine
    // settings. Sharing one list would change the byte order of one of the messages.
    v("download_url", m.DownloadURL, omit);
    v("min_vram_mb", m.MinVRAMMB, omit);
    v("kv_cache_reserve_mb", m.KVCacheReserveMB, omit);
    v("context_size", m.ContextSize, omit);
    v("parallel_slots", m.ParallelSlots, omit);
    v("gpu_layers", m.GPULayers, omit);
    v("endpoint_type", m.EndpointType, omit);
    v("flash_attention", m.FlashAttention, omit);
    v("ubatch_size", m.UBatchSize, omit);
    v("batch_size", m.BatchSize, omit);
    v("sidecars", m.Sidecars, omit);
}
MORVALIN_END

#define MORVALIN_UPDATE_FIELDS(fallbackOmit)               \
    v("type", m.Type);                                     \
    v("version", m.Version);                               \
    v("download_url", m.DownloadURL);                      \
    v("fallback_url", m.FallbackURL, fallbackOmit);        \
    v("sha256", m.SHA256);                                 \
    v("signature", m.Signature, omit);

MORVALIN_RECORD(BinaryUpdate) { MORVALIN_UPDATE_FIELDS(false) }
MORVALIN_END

MORVALIN_RECORD(BackendUpdate) { MORVALIN_UPDATE_FIELDS(false) }
MORVALIN_END

MORVALIN_RECORD(EngineUpdate) { MORVALIN_UPDATE_FIELDS(omit) }
// EngineUpdate passes omit, so an empty fallback_url disappears; BinaryUpdate and BackendUpdate
// pass false and write the key even when it is empty.
MORVALIN_END

#undef MORVALIN_UPDATE_FIELDS

MORVALIN_RECORD(SyncResponse) {
    v("type", m.Type);
    // Each part of the answer is optional on its own, so a reply may carry, for instance, only
    // models or only an update.
    v("assigned_role", m.AssignedRole, omit);
    v("role_assignment", m.RoleAssignment, omit);
    v("models", m.Models, omit);
    v("binary_update", m.BinaryUpdate, omit);
    v("engine_update", m.EngineUpdate, omit);
    v("signature", m.Signature, omit);
}
MORVALIN_END

MORVALIN_RECORD(LogLevelChange) {
    v("type", m.Type);
    v("level", m.Level);
}
MORVALIN_END

MORVALIN_RECORD(GPUBaselineThreshold) {
    v("type", m.Type);
    // Has no omit, so a threshold of 0 is sent as a real value.
    v("threshold", m.Threshold);
}
MORVALIN_END

MORVALIN_RECORD(ClusterTopology) {
    v("type", m.Type);
    // The addresses are left out one by one, and a missing key leaves its field as the decoder
    // created it.
    v("api_url", m.APIURL, omit);
    v("gateway_url", m.GatewayURL, omit);
    v("console_url", m.ConsoleURL, omit);
}
MORVALIN_END

MORVALIN_RECORD(LogStreamingEnabled) {
    v("type", m.Type);
    // Must stay without omit: false is the message that switches streaming off, and dropping it
    // would leave only the type.
    v("enabled", m.Enabled);
}
MORVALIN_END

MORVALIN_RECORD(LogEntry) {
    v("type", m.Type);
    v("ts", m.Ts);
    v("level", m.Level);
    v("message", m.Message);
    // The log line's extra data; the key vanishes when there is none.
    v("fields", m.Fields, omit);
}
MORVALIN_END

MORVALIN_RECORD(ChatCompletionRequest) {
    // Has no type key, so DecodeEnvelope cannot identify it. The temperature is always written
    // here too, as in WorkUnitParams.
    v("model", m.Model);
    v("messages", m.Messages);
    v("temperature", m.Temperature);
    v("max_tokens", m.MaxTokens, omit);
    v("response_format", m.ResponseFormat, omit);
    v("stream", m.Stream, omit);
}
MORVALIN_END

#undef MORVALIN_RECORD
#undef MORVALIN_END

// The records that Encode and Decode are instantiated for.
#define MORVALIN_PROTOCOL_RECORDS(X)                                                                              \
    X(Sidecar) X(LlamaParams) X(Envelope) X(Heartbeat) X(Challenge) X(SignedResponse) X(Status) X(EngineServer)   \
    X(WorkerState) X(InitialSyncLlamaParams) X(InitialSyncRoleState) X(InitialSync) X(LLMHashReport)              \
    X(EngineEntry) X(EngineReport) X(RoleModelReadyEntry) X(RoleModelReady) X(ChatMessage) X(WorkUnitParams)      \
    X(WorkUnit) X(Result) X(StreamChunk) X(StreamEnd) X(Error) X(EmbeddingRequest) X(EmbeddingResult)            \
    X(TranscriptionRequest) X(TranscriptionSegment) X(TranscriptionResult) X(RoleModelEntry) X(StartEngineEntry) \
    X(StartEngines) X(StopRole) X(RoleModelUpdate) X(ModelUpdate) X(RoleAssignment) X(SyncModel) X(BinaryUpdate) \
    X(BackendUpdate) X(EngineUpdate) X(SyncResponse) X(LogLevelChange) X(GPUBaselineThreshold)                   \
    X(ClusterTopology) X(LogStreamingEnabled) X(LogEntry) X(ChatCompletionRequest)

}  // namespace morvalin::protocol::fields
