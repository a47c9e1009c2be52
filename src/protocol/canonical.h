#pragma once
// Hashes that identify a model on the wire, the canonical texts the manager
// signs for its pushes, and the check of a push signature.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "protocol/messages.h"

namespace morvalin::protocol {

// FileHasher hashes a file while it is being written. A thread of its own
// reads the file back from its first byte, just behind the writer: what is
// on disk already first (the part of a resumed download), then each part as
// Written reports it final. Reading back keeps the writer from ever waiting
// for the hash, and the bytes hashed are those in the file. A hasher stopped
// part way hands over its state, and a later one can go on from there.
class FileHasher {
public:
    // fd must be open for reading; it stays the caller's (not closed here).
    explicit FileHasher(int fd);
    // This one takes up a saved state (Sha256Stream::SaveState) of the
    // file's first `bytes` bytes and reads on from there; when the state
    // does not restore, it reads from the first byte. ResumedAt tells which.
    FileHasher(int fd, std::string_view state, int64_t bytes);
    // Stops the thread; a hash not finished is dropped.
    ~FileHasher();
    FileHasher(const FileHasher&) = delete;
    FileHasher& operator=(const FileHasher&) = delete;

    // Written: the file's first `end` bytes are written and stay as they are.
    void Written(int64_t end);
    // Finish waits until the first `size` bytes are hashed and answers their
    // lower-case hex SHA-256. Errors as base::HashFile's, with "hash <path>: file
    // ends early" when the file is shorter than size.
    // Finish reads the results once the hashing thread has been joined.
    base::Result<std::string> Finish(int64_t size, const std::string& path) NO_THREAD_SAFETY_ANALYSIS;
    // Stop hashes what Written reported and ends: the number of the file's
    // first bytes hashed, with the state after them in state; 0 (and state
    // empty) when nothing was hashed or reading failed. Finish and Stop are
    // each the last call.
    int64_t Stop(std::string& state) NO_THREAD_SAFETY_ANALYSIS;
    // ResumedAt: the byte the hashing took up from a saved state, 0 when it
    // started from the first byte.
    int64_t ResumedAt() const { return resumedAt_; }

private:
    void run();

    int fd_;
    base::Sha256Stream sha_;  // the hashing thread's, until Finish has joined it
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t written_ GUARDED_BY(mu_) = 0;
    int64_t hashed_ GUARDED_BY(mu_) = 0;
    bool stop_ GUARDED_BY(mu_) = false;
    int err_ GUARDED_BY(mu_) = 0;  // errno of a failed read, -1 for an early end
    int64_t resumedAt_ = 0;
    std::thread thread_;
};

// ComputeLLMHash binds a model file to a role: hex SHA-256 of role + ":" + fileHash.
std::string ComputeLLMHash(std::string_view role, std::string_view fileHash);

// The canonical texts. Values go in as they are; lists are taken in ascending
// byte order of their role without reordering the message itself.
std::string CanonicalSyncResponse(std::string_view assignedRole, const std::vector<SyncModel>& models);
std::string CanonicalRoleModelUpdate(const RoleModelUpdate& msg);
std::string CanonicalStartEngines(const StartEngines& msg);
std::string CanonicalModelUpdate(const ModelUpdate& msg);
// CanonicalUpdate is typeName + ":" + version + ":" + sha256, for the
// "binary_update", "backend_update" and "engine_update" pushes.
std::string CanonicalUpdate(std::string_view typeName, std::string_view version, std::string_view sha256);

// VerifyPushSig decides whether a push may be acted on. Without a pinned
// manager key every push is accepted. Otherwise the signature must be the hex
// text (either case) of an Ed25519 signature of the canonical bytes under the
// pinned key; a rejection is logged as a warning with the key "type".
bool VerifyPushSig(std::string_view canonical, std::string_view signatureHex, std::string_view typeName,
                   const std::optional<std::string>& pinnedKey);

}  // namespace morvalin::protocol
