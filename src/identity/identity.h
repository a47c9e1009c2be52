#pragma once
// The worker's Ed25519 key pair. It is created on first start and kept in the
// data directory; the private key is stored encrypted under a key derived from
// the machine identifier, so the key file only opens on the machine that
// wrote it.
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace morvalin::identity {

inline constexpr const char* kDefaultMachineIDPath = "/etc/machine-id";

struct Identity {
    std::string PrivateKey;   // 64 bytes: seed followed by the public key
    std::string PublicKey;    // 32 raw bytes
    std::string Fingerprint;  // 64 lower-case hex characters

    // Sign returns the Ed25519 signature of message as 128 lower-case hex
    // characters. Safe to call from any number of threads once loaded. It
    // only fails (empty text) on a malformed private key.
    std::string Sign(std::string_view message) const;

    // SignAhead is Sign in two steps: the set-up now, off the way of the
    // answer that the signature will go with, and the signing itself when
    // the message is known (once).
    class Ahead {
    public:
        explicit Ahead(std::string_view privateKey) : signer_(privateKey) {}
        std::string Sign(std::string_view message);

    private:
        base::Ed25519Signer signer_;
    };
    std::unique_ptr<Ahead> SignAhead() const { return std::make_unique<Ahead>(PrivateKey); }

    // SetHardwareFingerprint makes Fingerprint the hardware fingerprint of the
    // GPU identifier and family. The "fingerprint" file keeps the key fingerprint.
    void SetHardwareFingerprint(std::string_view gpuUUID, std::string_view gpuFamilyCode);
};

// LoadOrCreate loads the identity from dataDir, or creates and saves a new one
// when "identity.enc" does not exist there. machineIDPath is read for the
// key-file key (tests point it elsewhere).
base::Result<Identity> LoadOrCreate(const std::string& dataDir,
                                    const std::string& machineIDPath = kDefaultMachineIDPath);

// KeyFingerprint is SHA-256 of the raw public key in lower-case hex.
std::string KeyFingerprint(std::string_view publicKey);

// MachineID is the trimmed content of machineIDPath; when that is unreadable
// or blank, the host name, ":" and USER (or USERNAME when USER is empty).
std::string MachineID(const std::string& machineIDPath = kDefaultMachineIDPath);

// DeriveKeyFileKey turns a machine identifier into the 32-byte AES key of
// "identity.enc" (Argon2id over the built-in password with a machine salt).
base::Result<std::string> DeriveKeyFileKey(std::string_view machineID);

// SealKeyFile is the content of "identity.enc" for privateKey under the
// key-file key: a fresh 12-byte nonce, the AES-256-GCM ciphertext and its tag.
base::Result<std::string> SealKeyFile(std::string_view privateKey, std::string_view key);
// OpenKeyFile opens content written by SealKeyFile under the same key.
base::Result<std::string> OpenKeyFile(std::string_view content, std::string_view key);
// SaveEncrypted writes nonce (12) + AES-256-GCM ciphertext + tag (16) to path
// with mode 0600, with a fresh nonce on every call.
base::Status SaveEncrypted(const std::string& path, std::string_view privateKey, std::string_view machineID);
// LoadEncrypted reads and opens a file written by SaveEncrypted.
base::Result<std::string> LoadEncrypted(const std::string& path, std::string_view machineID);

}  // namespace morvalin::identity
