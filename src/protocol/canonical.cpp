/*
 * Hashes model files behind their writer, builds the texts that push signatures cover, and checks
 * those signatures. In FileHasher the writer raises written_, the thread in run raises hashed_
 * towards it, and one condition variable serves both directions. Finish and Stop wait for the
 * thread to catch up or fail, join it, and then read its results without the lock. The Canonical
 * functions join fields with colons, and VerifyPushSig tests such a text against the pinned key.
 */
#include "protocol/canonical.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "log/logger.h"

namespace morvalin::protocol {

namespace {

constexpr size_t kReadBuffer = 1 << 20;

// byRole lists the entries of a message sorted by role, leaving the message as it is.
template <class T>
std::vector<const T*> byRole(const std::vector<T>& list) {
    // The pointers refer into list and hold only while it lives unchanged. The stable sort keeps
    // entries with equal roles in message order, so the same message gives the same text.
    std::vector<const T*> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(&e);
    std::stable_sort(out.begin(), out.end(), [](const T* a, const T* b) { return a->Role < b->Role; });
    return out;
}

}  // namespace

FileHasher::FileHasher(int fd) : fd_(fd) {
    thread_ = std::thread([this] { run(); });
}

FileHasher::FileHasher(int fd, std::string_view state, int64_t bytes) : fd_(fd) {
    if (bytes > 0 && sha_.RestoreState(state, static_cast<uint64_t>(bytes))) {
        resumedAt_ = bytes;
        std::lock_guard lk(mu_);
        // Both counts start at the restored point, so the thread sleeps until Written reports
        // more. With 4096 bytes restored, the first read is at offset 4096.
        hashed_ = written_ = bytes;
    }
    thread_ = std::thread([this] { run(); });
}

FileHasher::~FileHasher() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void FileHasher::Written(int64_t end) {
    {
        std::lock_guard lk(mu_);
        // written_ only grows; a repeated or smaller end changes nothing.
        if (end <= written_) return;
        written_ = end;
    }
    cv_.notify_all();
}

void FileHasher::run() {
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kReadBuffer]);
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&]() REQUIRES(mu_) { return stop_ || hashed_ < written_; });
        if (stop_) return;  // dropped, or finished
        const int64_t at = hashed_;
        const size_t want = static_cast<size_t>(std::min<int64_t>(written_ - at, kReadBuffer));
        // Reading and hashing go on without the lock, so Written is not held up by the disk. sha_
        // needs no lock, as no other thread touches it before the join.
        lk.unlock();
        // pread takes its own offset and leaves the descriptor's file position alone, which a
        // writer on the same descriptor may depend on.
        ssize_t n = ::pread(fd_, buf.get(), want, at);
        while (n < 0 && errno == EINTR) n = ::pread(fd_, buf.get(), want, at);
        const int readErr = n < 0 ? errno : n == 0 ? -1 : 0;
        if (n > 0) sha_.Update(buf.get(), static_cast<size_t>(n));
        lk.lock();
        if (readErr != 0) {
            err_ = readErr;
            cv_.notify_all();
            return;
        }
        // A short read is no error: hashed_ advances by what came, and the next round asks for the
        // rest.
        hashed_ = at + n;
        if (hashed_ >= written_) cv_.notify_all();
        if (stop_) return;
    }
}

base::Result<std::string> FileHasher::Finish(int64_t size, const std::string& path) {
    Written(size);
    {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&]() REQUIRES(mu_) { return hashed_ >= size || err_ != 0; });
        // stop_ may be set only after the wait, because run tests it before reading and would
        // leave the remaining bytes unhashed.
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (err_ == -1) return base::Fail("hash " + path + ": file ends early");
    if (err_ != 0) return base::Fail("hash " + path + ": " + base::ErrnoText(err_));
    if (hashed_ != size) return base::Fail("hash " + path + ": file ends early");
    auto hex = sha_.FinishHex();
    if (hex.empty()) return base::Fail("hash " + path + ": cannot finish SHA-256");
    return hex;
}

int64_t FileHasher::Stop(std::string& state) {
    {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&]() REQUIRES(mu_) { return hashed_ >= written_ || err_ != 0; });
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    state.clear();
    if (err_ != 0 || hashed_ <= 0) return 0;
    state = sha_.SaveState();
    // Count and state go together: without a saved state the answer is 0, so the caller starts
    // from the first byte.
    return state.empty() ? 0 : hashed_;
}

std::string ComputeLLMHash(std::string_view role, std::string_view fileHash) {
    std::string text;
    text.reserve(role.size() + 1 + fileHash.size());
    text.append(role).append(":").append(fileHash);
    return base::Sha256Hex(text);
}

std::string CanonicalSyncResponse(std::string_view assignedRole, const std::vector<SyncModel>& models) {
    std::string out = "sync_response:";
    out += assignedRole;
    // For role "x" and models of roles "b" and "a" the text begins "sync_response:x:a:" and the
    // entry for "b" follows. Order and separators are part of the signed bytes, so changing either
    // makes signatures fail.
    for (const SyncModel* m : byRole(models)) {
        out += ':' + m->Role + ':' + m->Filename + ':' + m->ModelFileHash + ':' + m->LLMHash;
    }
    return out;
}

std::string CanonicalRoleModelUpdate(const RoleModelUpdate& msg) {
    std::string out = "role_model_update";
    for (const RoleModelEntry* e : byRole<RoleModelEntry>(msg.Roles)) {
        out += ':' + e->Role + ':' + e->Filename + ':' + e->ModelFileHash;
    }
    return out;
}

std::string CanonicalStartEngines(const StartEngines& msg) {
    std::string out = "start_engines:" + msg.AssignedRole;
    for (const StartEngineEntry* e : byRole<StartEngineEntry>(msg.Servers)) {
        out += ':' + e->Role + ':' + e->Params.Filename;
    }
    return out;
}

std::string CanonicalModelUpdate(const ModelUpdate& msg) {
    return "model_update:" + msg.Role + ":" + msg.Filename + ":" + msg.ModelFileHash + ":" + msg.LLMHash;
}

std::string CanonicalUpdate(std::string_view typeName, std::string_view version, std::string_view sha256) {
    std::string out(typeName);
    out.append(":").append(version).append(":").append(sha256);
    return out;
}

bool VerifyPushSig(std::string_view canonical, std::string_view signatureHex, std::string_view typeName,
                   const std::optional<std::string>& pinnedKey) {
    if (!pinnedKey) return true;
    if (signatureHex.empty()) {
        log::Warn().Str("type", typeName).Msg("push message has no signature — rejecting");
        return false;
    }
    // The signature is 128 hex digits for 64 bytes, while the pinned key is held as 32 raw bytes.
    // The sizes are tested before Ed25519Verify is called.
    auto sig = base::HexDecode(signatureHex);
    // A key or signature of the wrong length is a failed check, never a fault.
    bool ok = sig && sig->size() == 64 && pinnedKey->size() == 32 &&
              base::Ed25519Verify(*pinnedKey, canonical, *sig);
    if (!ok) {
        log::Warn().Str("type", typeName).Msg("push message signature invalid — rejecting");
        return false;
    }
    return true;
}

}  // namespace morvalin::protocol
