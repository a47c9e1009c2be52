/*
 * Defines plain value types that own their data and start out empty, zero or false. A record with
 * kType names its message kind there, while Type is an ordinary string that starts empty and is
 * not filled from kType. RawJSON, Time and List keep states that a bare string, number or vector
 * would lose, such as null against an empty list. Records that carry launch settings as flat
 * fields turn them into LlamaParams through Params, and InitialSyncLlamaParams::From goes the
 * other way; both fill their result by position, so the order of fields matters there.
 */
#pragma once
// The records exchanged with the manager over the WebSocket connection, one
// struct per message kind, fields in wire order. Their JSON form (key names,
// omit rules) lives in codec.cpp; Encode and Decode are in codec.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/llama_params.h"
#include "base/timefmt.h"

namespace morvalin::protocol {

using backend::LlamaParams;
using backend::Sidecar;

// RawJSON carries any JSON value as its text. Decoding keeps the bytes of the
// value exactly as received; encoding writes them compacted (white space
// outside strings removed, number texts untouched). Empty text means absent and
// is written as null.
struct RawJSON {
    // May hold the four bytes null, which is not the same state as empty text even though both are
    // written as null.
    std::string text{};

    bool empty() const { return text.empty(); }
    // Compares bytes and not JSON meaning: {"a":1} and {"a": 1} differ, and so do 1 and 1.0.
    bool operator==(const RawJSON&) const = default;
};

// Time is an instant or unset. An unset time is written as the zero time of the
// wire format, "0001-01-01T00:00:00Z", and that text reads back as unset.
struct Time {
    // The optional keeps unset apart from every real instant, so a time at the 1970 epoch is set
    // and IsZero is false for it.
    std::optional<base::TimePoint> at{};

    bool IsZero() const { return !at.has_value(); }
    bool operator==(const Time&) const = default;
};

// List is a list field that is never left out: it is written as null while
// it is empty and null (the default, and what an absent or null key decodes
// to), and as [] once it is marked present or decoded from an array.
template <class T>
struct List : std::vector<T> {
    using std::vector<T>::vector;
    // Counts only while the vector is empty. Adding elements does not change it, so a default list
    // that is filled and then cleared is null again. The inherited constructors leave it true as
    // well.
    bool null = true;

    // Empty returns a present empty list, written as [].
    static List Empty() {
        // Clearing the flag is the whole difference from a default list.
        List l;
        l.null = false;
        return l;
    }
    // The elements are compared through the base class, then the flag only if the lists are empty.
    // Two lists holding the same element are equal whatever their flags, while a default list and
    // Empty() are not.
    bool operator==(const List& o) const {
        return static_cast<const std::vector<T>&>(*this) == static_cast<const std::vector<T>&>(o) &&
               (!this->empty() || null == o.null);
    }
};

// ---- connection records ---------------------------------------------------

struct Envelope {
    // The one field that the records with a kType have in common. Envelope has no kType because it
    // stands for no single kind.
    std::string Type{};
    bool operator==(const Envelope&) const = default;
};

struct Heartbeat {
    static constexpr std::string_view kType = "heartbeat";
    std::string Type{};
    bool operator==(const Heartbeat&) const = default;
};

// Nonce is also a field of SignedResponse, so an answer can be matched to its challenge.
struct Challenge {
    static constexpr std::string_view kType = "challenge";
    std::string Type{};
    std::string Nonce{};
    bool operator==(const Challenge&) const = default;
};

struct SignedResponse {
    static constexpr std::string_view kType = "signed_response";
    std::string Type{};
    std::string Nonce{};
    std::string Signature{};
    bool operator==(const SignedResponse&) const = default;
};

// Inside EngineServer and WorkerState the name Status means their string member, which hides this
// struct; code there has to write protocol::Status to reach it.
struct Status {
    static constexpr std::string_view kType = "status";
    std::string Type{};
    std::string State{};
    std::string LLMHash{};
    std::string BackendHash{};
    std::string BackendVersion{};
    int64_t GPUAvg = 0;
    bool operator==(const Status&) const = default;
};

// Travels only as an element of WorkerState::Servers, so it needs no Type or kType of its own.
struct EngineServer {
    std::string Role{};
    int64_t Port = 0;
    std::string ModelHash{};
    std::string EngineVersion{};
    int64_t GPUMB = 0;
    int64_t ModelSizeMB = 0;
    int64_t SlotsTotal = 0;
    int64_t SlotsBusy = 0;
    std::string Status{};
    bool operator==(const EngineServer&) const = default;
};

struct WorkerState {
    static constexpr std::string_view kType = "worker_state";
    std::string Type{};
    std::string Status{};
    std::string BinaryVersion{};
    std::string EngineVersion{};
    int64_t GPUAvg = 0;
    // Starts as null. To report that there are no servers as [], assign
    // List<EngineServer>::Empty() or set null to false.
    List<EngineServer> Servers{};
    bool operator==(const WorkerState&) const = default;
};

// From fills these fields by position, so a field moved or inserted here needs the same change in
// From.
struct InitialSyncLlamaParams {
    int64_t ContextSize = 0;
    int64_t ParallelSlots = 0;
    int64_t GPULayers = 0;
    std::string EndpointType{};
    bool FlashAttention = false;
    int64_t UBatchSize = 0;
    int64_t BatchSize = 0;
    bool operator==(const InitialSyncLlamaParams&) const = default;

    // From takes the launch parameters of a held model (sidecars do not travel here).
    static InitialSyncLlamaParams From(const LlamaParams& p) {
        // The first three values are all integers, so swapping two of them would still compile and
        // silently mix up the settings.
        return {p.ContextSize, p.ParallelSlots, p.GPULayers, p.EndpointType, p.FlashAttention, p.UBatchSize,
                p.BatchSize};
    }
};

struct InitialSyncRoleState {
    std::string Role{};
    std::string ModelFileHash{};
    // Unset is a different value from parameters that are all zero, and the two compare unequal.
    // The member's name hides backend's LlamaParams type within this struct.
    std::optional<InitialSyncLlamaParams> LlamaParams{};
    bool operator==(const InitialSyncRoleState&) const = default;
};

struct InitialSync {
    static constexpr std::string_view kType = "initial_sync";
    std::string Type{};
    std::string ClientVersion{};
    // A plain vector, unlike the List fields of other records: it has no null state, so absent and
    // empty are one value here.
    std::vector<InitialSyncRoleState> Roles{};
    std::string PinnedRole{};
    std::string BackendVersion{};
    int64_t AvailableVRAMMB = 0;
    bool operator==(const InitialSync&) const = default;
};

struct LLMHashReport {
    static constexpr std::string_view kType = "llm_hash_report";
    std::string Type{};
    std::string LLMHash{};
    bool operator==(const LLMHashReport&) const = default;
};

struct EngineEntry {
    std::string Role{};
    std::string EngineVersion{};
    int64_t Port = 0;
    std::string ModelFileHash{};
    // Time rather than a number, so an entry whose start was never set shows as unset instead of
    // as an instant in 1970.
    Time StartedAt{};
    Time UpdatedAt{};
    int64_t MeasuredModelMB = 0;
    int64_t PeakKVMB = 0;
    bool operator==(const EngineEntry&) const = default;
};

struct EngineReport {
    static constexpr std::string_view kType = "engine_report";
    std::string Type{};
    // A default report holds a null list; one that should say "no engines" with [] has to mark the
    // list present.
    List<EngineEntry> Engines{};
    std::string Signature{};
    bool operator==(const EngineReport&) const = default;
};

struct RoleModelReadyEntry {
    std::string Role{};
    std::string ModelHash{};
    std::string Status{};
    int64_t Port = 0;
    bool operator==(const RoleModelReadyEntry&) const = default;
};

struct RoleModelReady {
    static constexpr std::string_view kType = "role_model_ready";
    std::string Type{};
    // The null flag takes part in the record's comparison: a default record differs from one whose
    // Roles is Empty().
    List<RoleModelReadyEntry> Roles{};
    bool operator==(const RoleModelReady&) const = default;
};

// ---- work records ---------------------------------------------------------

struct ChatMessage {
    // Shared by WorkUnit and ChatCompletionRequest, so a change here alters both the manager's
    // message and the body posted to a local engine.
    std::string Role{};
    std::string Content{};
    bool operator==(const ChatMessage&) const = default;
};

struct WorkUnitParams {
    // A plain number has no unset state, so a temperature of 0 and one that was never set look the
    // same; this holds for MaxTokens too.
    double Temperature = 0;
    int64_t MaxTokens = 0;
    // Has the same type as the field in ChatCompletionRequest, so the value can be handed on
    // without being parsed or reformatted.
    RawJSON ResponseFormat{};
    bool operator==(const WorkUnitParams&) const = default;
};

// ID also appears in Result, StreamChunk, StreamEnd and Error, which lets an answer be matched to
// its unit.
struct WorkUnit {
    static constexpr std::string_view kType = "work_unit";
    std::string Type{};
    std::string ID{};
    std::string Model{};
    std::string TargetRole{};
    bool Stream = false;
    WorkUnitParams Params{};
    List<ChatMessage> Messages{};
    bool operator==(const WorkUnit&) const = default;
};

// Within this namespace an unqualified Result is this record and not the base::Result template, so
// functions that return the latter must qualify it.
struct Result {
    static constexpr std::string_view kType = "result";
    std::string Type{};
    std::string ID{};
    std::string Fingerprint{};
    // Kept as text, so numbers in the output are not changed by a trip through double.
    RawJSON Output{};
    int64_t ProcessingTimeMs = 0;
    std::string Signature{};
    bool operator==(const Result&) const = default;
};

// Holds no sequence number, so the order of the pieces rests on the order in which the records are
// sent.
struct StreamChunk {
    static constexpr std::string_view kType = "stream_chunk";
    std::string Type{};
    std::string ID{};
    std::string Data{};
    bool operator==(const StreamChunk&) const = default;
};

// Has the fields of Result except Output, since the content goes in StreamChunk records with the
// same ID.
struct StreamEnd {
    static constexpr std::string_view kType = "stream_end";
    std::string Type{};
    std::string ID{};
    std::string Fingerprint{};
    int64_t ProcessingTimeMs = 0;
    std::string Signature{};
    bool operator==(const StreamEnd&) const = default;
};

// Error is the "error" answer to a unit; its `error` key is Message.
struct Error {
    static constexpr std::string_view kType = "error";
    std::string Type{};
    std::string ID{};
    std::string Message{};
    std::string Code{};
    bool operator==(const Error&) const = default;
};

struct EmbeddingRequest {
    static constexpr std::string_view kType = "embedding_request";
    std::string Type{};
    std::string ID{};
    List<std::string> Input{};
    std::string Model{};
    std::string EncodingFormat{};
    bool operator==(const EmbeddingRequest&) const = default;
};

struct EmbeddingResult {
    static constexpr std::string_view kType = "embedding_result";
    std::string Type{};
    std::string ID{};
    // Only the outer list can be null; the inner vectors are plain and know just empty or filled.
    List<std::vector<double>> Embeddings{};
    int64_t PromptTokens = 0;
    std::string Signature{};
    // A string that hides the protocol::Error record inside this struct.
    std::string Error{};
    bool operator==(const EmbeddingResult&) const = default;
};

struct TranscriptionRequest {
    static constexpr std::string_view kType = "transcription_request";
    std::string Type{};
    std::string ID{};
    std::string Audio{};
    std::string Format{};
    std::string Model{};
    std::string Language{};
    // A plain string here, unlike the RawJSON field of the same name in WorkUnitParams, so the two
    // cannot be assigned to each other.
    std::string ResponseFormat{};
    bool operator==(const TranscriptionRequest&) const = default;
};

// Gives a length and not an end: Start 1.5 with Duration 2 ends at 3.5.
struct TranscriptionSegment {
    double Start = 0;
    double Duration = 0;
    std::string Text{};
    bool operator==(const TranscriptionSegment&) const = default;
};

struct TranscriptionResult {
    static constexpr std::string_view kType = "transcription_result";
    std::string Type{};
    std::string ID{};
    // Has no null state, in contrast to Embeddings in EmbeddingResult.
    std::vector<TranscriptionSegment> Segments{};
    std::string Language{};
    std::string Error{};
    std::string Signature{};
    bool operator==(const TranscriptionResult&) const = default;
};

// ---- engine and model records ---------------------------------------------

struct RoleModelEntry {
    std::string Role{};
    std::string Filename{};
    std::string ModelFileHash{};
    std::string DownloadURL{};
    int64_t ContextSize = 0;
    int64_t ParallelSlots = 0;
    int64_t GPULayers = 0;
    std::string EndpointType{};
    bool FlashAttention = false;
    int64_t UBatchSize = 0;
    int64_t BatchSize = 0;
    int64_t MinVRAMMB = 0;
    int64_t KVCacheReserveMB = 0;
    std::vector<Sidecar> Sidecars{};
    bool operator==(const RoleModelEntry&) const = default;

    // Gathers the launch settings and leaves out the file, download and memory fields, which a
    // caller must read from the entry itself.
    LlamaParams Params() const {
        // The values must follow the field order of LlamaParams, with Sidecars last; the strings
        // and vector are copied, so the result does not depend on this entry.
        return {ContextSize, ParallelSlots, GPULayers, EndpointType, FlashAttention, UBatchSize, BatchSize, Sidecars};
    }
};

struct StartEngineEntry {
    std::string Role{};
    std::string ModelPath{};
    // A whole RoleModelEntry and not launch settings yet; those come from calling Params.Params().
    // It has a Role of its own beside the one above.
    RoleModelEntry Params{};
    bool operator==(const StartEngineEntry&) const = default;
};

struct StartEngines {
    static constexpr std::string_view kType = "start_engines";
    std::string Type{};
    std::string AssignedRole{};
    // The elements are complete entries, so each engine brings its own path and settings.
    List<StartEngineEntry> Servers{};
    std::string Signature{};
    bool operator==(const StartEngines&) const = default;
};

struct StopRole {
    static constexpr std::string_view kType = "stop_role";
    std::string Type{};
    std::string Role{};
    bool operator==(const StopRole&) const = default;
};

struct RoleModelUpdate {
    static constexpr std::string_view kType = "role_model_update";
    std::string Type{};
    List<RoleModelEntry> Roles{};
    std::string Signature{};
    bool operator==(const RoleModelUpdate&) const = default;
};

// Describes one model in flat fields, where RoleModelUpdate carries a list of entries.
struct ModelUpdate {
    static constexpr std::string_view kType = "model_update";
    std::string Type{};
    std::string Role{};
    std::string Model{};
    std::string Quantisation{};
    std::string Filename{};
    std::string ModelFileHash{};
    std::string LLMHash{};
    int64_t ContextSize = 0;
    std::string EndpointType{};
    int64_t ParallelSlots = 0;
    int64_t GPULayers = 0;
    bool FlashAttention = false;
    int64_t UBatchSize = 0;
    int64_t BatchSize = 0;
    std::string DownloadURL{};
    std::vector<Sidecar> Sidecars{};
    std::string Signature{};
    bool operator==(const ModelUpdate&) const = default;

    LlamaParams Params() const {
        // EndpointType is declared before ParallelSlots in this struct, but the initializer has to
        // keep the order of LlamaParams. Copying the order of the fields above would be wrong.
        return {ContextSize, ParallelSlots, GPULayers, EndpointType, FlashAttention, UBatchSize, BatchSize, Sidecars};
    }
};

// Keeps the three sources apart; the record itself does not decide which of them wins.
struct RoleAssignment {
    std::string RoleByManager{};
    std::string RoleByAdmin{};
    std::string RoleByUser{};
    bool operator==(const RoleAssignment&) const = default;
};

// Travels inside SyncResponse::Models and so has no Type. The settings are flat, as in
// RoleModelEntry, but there is an LLMHash as well.
struct SyncModel {
    std::string Role{};
    std::string Filename{};
    std::string ModelFileHash{};
    std::string LLMHash{};
    std::string DownloadURL{};
    int64_t MinVRAMMB = 0;
    int64_t KVCacheReserveMB = 0;
    int64_t ContextSize = 0;
    int64_t ParallelSlots = 0;
    int64_t GPULayers = 0;
    std::string EndpointType{};
    bool FlashAttention = false;
    int64_t UBatchSize = 0;
    int64_t BatchSize = 0;
    std::vector<Sidecar> Sidecars{};
    bool operator==(const SyncModel&) const = default;

    LlamaParams Params() const {
        // Must stay in step with the other Params methods: a new field in LlamaParams has to be
        // added to each of them, or it keeps its default without an error.
        return {ContextSize, ParallelSlots, GPULayers, EndpointType, FlashAttention, UBatchSize, BatchSize, Sidecars};
    }
};

struct BinaryUpdate {
    static constexpr std::string_view kType = "binary_update";
    std::string Type{};
    std::string Version{};
    std::string DownloadURL{};
    std::string FallbackURL{};
    std::string SHA256{};
    std::string Signature{};
    bool operator==(const BinaryUpdate&) const = default;
};

// Has the same fields as BinaryUpdate but is a separate type, so kType and overloads can tell the
// two apart.
struct BackendUpdate {
    static constexpr std::string_view kType = "backend_update";
    std::string Type{};
    std::string Version{};
    std::string DownloadURL{};
    std::string FallbackURL{};
    std::string SHA256{};
    std::string Signature{};
    bool operator==(const BackendUpdate&) const = default;
};

// EngineUpdate is a BackendUpdate whose fallback_url is left out when empty.
struct EngineUpdate {
    static constexpr std::string_view kType = "engine_update";
    std::string Type{};
    std::string Version{};
    std::string DownloadURL{};
    std::string FallbackURL{};
    std::string SHA256{};
    std::string Signature{};
    bool operator==(const EngineUpdate&) const = default;
};

// The optional parts are independent of each other, so a reader has to test each one before using
// it.
struct SyncResponse {
    static constexpr std::string_view kType = "sync_response";
    std::string Type{};
    std::string AssignedRole{};
    // The protocol:: prefix is needed because the member has the same name as its type, and a bare
    // name would change meaning within the struct.
    std::optional<protocol::RoleAssignment> RoleAssignment{};
    std::vector<SyncModel> Models{};
    std::optional<protocol::BinaryUpdate> BinaryUpdate{};
    // Holds a BackendUpdate and not the EngineUpdate record of this namespace, so code that picks
    // its handling by type must expect the former.
    std::optional<protocol::BackendUpdate> EngineUpdate{};
    std::string Signature{};
    bool operator==(const SyncResponse&) const = default;
};

// ---- settings and log records ---------------------------------------------

struct LogLevelChange {
    static constexpr std::string_view kType = "log_level_change";
    std::string Type{};
    std::string Level{};
    bool operator==(const LogLevelChange&) const = default;
};

struct GPUBaselineThreshold {
    static constexpr std::string_view kType = "gpu_baseline_threshold";
    std::string Type{};
    int64_t Threshold = 0;
    bool operator==(const GPUBaselineThreshold&) const = default;
};

struct ClusterTopology {
    static constexpr std::string_view kType = "cluster_topology";
    std::string Type{};
    std::string APIURL{};
    std::string GatewayURL{};
    std::string ConsoleURL{};
    bool operator==(const ClusterTopology&) const = default;
};

struct LogStreamingEnabled {
    static constexpr std::string_view kType = "log_streaming_enabled";
    std::string Type{};
    bool Enabled = false;
    bool operator==(const LogStreamingEnabled&) const = default;
};

// Ts is a bare integer without the unset state of Time, and Fields is a string and not RawJSON, so
// structured data must be turned into text before it is stored.
struct LogEntry {
    static constexpr std::string_view kType = "log_entry";
    std::string Type{};
    int64_t Ts = 0;
    std::string Level{};
    std::string Message{};
    std::string Fields{};
    bool operator==(const LogEntry&) const = default;
};

// ChatCompletionRequest is the body posted to a local engine, not a manager message.
struct ChatCompletionRequest {
    // There is no Type or ID in the body, so the caller has to remember which unit a request
    // belongs to.
    std::string Model{};
    List<ChatMessage> Messages{};
    double Temperature = 0;
    int64_t MaxTokens = 0;
    RawJSON ResponseFormat{};
    bool Stream = false;
    bool operator==(const ChatCompletionRequest&) const = default;
};

}  // namespace morvalin::protocol
