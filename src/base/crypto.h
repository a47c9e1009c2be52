#pragma once
// Cryptographic primitives on OpenSSL: SHA-256, Ed25519 and a secure random source.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvalin::base {

// Sha256 returns the 32-byte digest; Sha256Hex its lower-case hex form.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Sha256Stream digests data handed over in parts. Its state part way can be
// saved and taken up again later (a download cut and resumed goes on from
// the bytes already digested instead of reading them again).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    // Ok is false when the digest could not be started.
    bool Ok() const { return ok_; }
    void Update(const void* data, size_t n);
    // FinishHex ends the digest: its lower-case hex form, empty on failure.
    std::string FinishHex();
    // SaveState answers the state after the bytes digested so far, opaque
    // and for this build only; empty when the digest has failed or finished.
    std::string SaveState() const;
    // RestoreState takes up a state from SaveState after `bytes` bytes, in
    // place of what this stream holds; false (and the stream as it was) when
    // the state is not one of a SHA-256 after exactly that many bytes.
    bool RestoreState(std::string_view state, uint64_t bytes);

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
    bool ok_ = false;
};

// HashFile streams a file through SHA-256 and returns the lower-case hex digest.
// Errors: "open <path>: <reason>", "hash <path>: <reason>".
Result<std::string> HashFile(const std::string& path);

// RandomBytes draws n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);

struct Ed25519KeyPair {
    std::string privateKey;  // 64 bytes: 32-byte seed followed by the 32-byte public key
    std::string publicKey;   // 32 bytes
};

Result<Ed25519KeyPair> Ed25519Generate();
// Ed25519Sign signs with a 64-byte private key (or a 32-byte seed); returns 64 bytes.
Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message);
// Ed25519Signer is one signature made ready ahead: the set-up (the
// algorithm's look-up in the library, the key's context) is done when it is
// made, so that Sign costs only the signing itself. Sign may be called once.
class Ed25519Signer {
public:
    // privateKey as Ed25519Sign takes it.
    explicit Ed25519Signer(std::string_view privateKey);
    ~Ed25519Signer();
    Ed25519Signer(const Ed25519Signer&) = delete;
    Ed25519Signer& operator=(const Ed25519Signer&) = delete;
    // Sign returns 64 bytes; errors as Ed25519Sign's, and "ed25519: signer
    // already used" on a second call.
    Result<std::string> Sign(std::string_view message);

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
    std::string err_;  // why the set-up failed
};
// Ed25519Verify checks a 64-byte signature with a 32-byte public key.
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// ConstantTimeEqual compares without leaking where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace morvalin::base
