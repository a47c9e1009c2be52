/*
 * Gives the worker a lasting Ed25519 key pair kept in its data directory, with the private key
 * sealed by AES-256-GCM. LoadOrCreate picks load or create by whether the sealed file exists. Both
 * go through DeriveKeyFileKey, which turns the machine ID into the file key with Argon2id, so
 * MachineID has to give the same text at each start or the saved key can't be opened. Signing and
 * the fingerprint methods then work on the Identity in memory.
 */
#include "identity/identity.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "build_info.h"
#include "hw/fingerprint.h"
#include "log/logger.h"

namespace morvalin::identity {

using base::Fail;
using base::FailWrap;
using base::Result;
using base::Status;

namespace {

// A key file is the nonce, the cipher text and the tag in that order: a plain text of 64 bytes
// makes 12 + 64 + 16 = 92.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
// Argon2id cost: one pass over 64 MiB with four lanes.
constexpr uint32_t kArgonTime = 1;
constexpr uint32_t kArgonMemoryKiB = 64 * 1024;
// Time, memory and lanes all go into the derived key, so changing one makes existing key files
// fail to open.
constexpr uint32_t kArgonLanes = 4;

constexpr const char* kEncFile = "identity.enc";
constexpr const char* kPubFile = "identity.pub";
constexpr const char* kFingerprintFile = "fingerprint";
constexpr const char* kPemLabel = "ED25519 PUBLIC KEY";

// Both texts are build settings that every key file ever written depends on.
std::string keyFilePassword() { return std::string(MORVALIN_KEYFILE_PASSWORD); }
std::string machineSaltSuffix() { return std::string(MORVALIN_MACHINE_SALT_SUFFIX); }

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// key has to hold 32 bytes: EVP gets just a pointer and reads what AES-256 needs. The result is
// the cipher text with the tag appended.
Result<std::string> seal(std::string_view key, std::string_view nonce, std::string_view plain) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Fail("cipher: out of memory");
    // The order matters: the cipher first, then the nonce length, and only then the key and nonce
    // that depend on both.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1) {
        return Fail("cipher: AES-256-GCM set-up failed");
    }
    std::string out(plain.size() + kTagSize, '\0');
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(plain), static_cast<int>(plain.size())) != 1) {
        return Fail("cipher: encryption failed");
    }
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), bytes(out) + len + fin) != 1) {
        return Fail("cipher: encryption failed");
    }
    // GCM doesn't pad, so len equals the plain size, fin is 0 and the tag ends the buffer.
    out.resize(static_cast<size_t>(len + fin) + kTagSize);
    return out;
}

// open returns the plain text, or an error when the tag does not match.
Result<std::string> open(std::string_view key, std::string_view nonce, std::string_view sealed) {
    // The tag is the last 16 bytes; a shorter text can't hold one, and the subtraction below would
    // wrap around.
    if (sealed.size() < kTagSize) return Fail("cipher: message authentication failed");
    std::string_view cipherText = sealed.substr(0, sealed.size() - kTagSize);
    std::string tag(sealed.substr(sealed.size() - kTagSize));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Fail("cipher: out of memory");
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1) {
        return Fail("cipher: AES-256-GCM set-up failed");
    }
    std::string out(cipherText.size() + kTagSize, '\0');
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(cipherText), static_cast<int>(cipherText.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), bytes(tag)) != 1) {
        return Fail("cipher: message authentication failed");
    }
    int fin = 0;
    // DecryptUpdate writes plain text before the tag has been checked; the check happens here, so
    // out is returned only after this call succeeds.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &fin) != 1) return Fail("cipher: message authentication failed");
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

// The public key file is read first, so a missing or malformed one fails before the costly key
// derivation.
Result<Identity> load(const std::string& encPath, const std::string& pubPath, const std::string& machineIDPath) {
    auto pubText = base::ReadFile(pubPath);
    if (!pubText) return FailWrap("read public key", pubText.error());
    auto block = base::PemDecodeFirst(*pubText);
    if (!block) return Fail("invalid PEM in " + pubPath);

    auto priv = LoadEncrypted(encPath, MachineID(machineIDPath));
    if (!priv) return FailWrap("load private key", priv.error());

    Identity id;
    id.PrivateKey = std::move(*priv);
    id.PublicKey = std::move(block->bytes);
    id.Fingerprint = KeyFingerprint(id.PublicKey);
    log::Info().Str("fingerprint", id.Fingerprint).Msg("identity loaded");
    return id;
}

// The Identity is returned only once all three files are written; an error from a step goes to the
// caller.
Result<Identity> create(const std::string& dataDir, const std::string& encPath, const std::string& pubPath,
                        const std::string& fpPath, const std::string& machineIDPath) {
    log::Info().Str("dir", dataDir).Msg("generating new worker identity");
    auto kp = base::Ed25519Generate();
    if (!kp) return FailWrap("generate keypair", kp.error());

    Identity id;
    id.PrivateKey = std::move(kp->privateKey);
    id.PublicKey = std::move(kp->publicKey);
    id.Fingerprint = KeyFingerprint(id.PublicKey);

    if (auto st = SaveEncrypted(encPath, id.PrivateKey, MachineID(machineIDPath)); !st) {
        return FailWrap("save private key", st.error());
    }
    if (auto st = base::WriteFileAtomic(pubPath, base::PemEncode(kPemLabel, id.PublicKey), 0644); !st) {
        return FailWrap("save public key", st.error());
    }
    if (auto st = base::WriteFileAtomic(fpPath, id.Fingerprint + "\n", 0644); !st) {
        return FailWrap("save fingerprint", st.error());
    }
    log::Info().Str("fingerprint", id.Fingerprint).Msg("identity created");
    return id;
}

}  // namespace

// Builds a signer from the private key for each call; an Ahead that is kept can sign several
// messages with one.
std::string Identity::Sign(std::string_view message) const { return Ahead(PrivateKey).Sign(message); }

std::string Identity::Ahead::Sign(std::string_view message) {
    auto sig = signer_.Sign(message);
    // An empty string means signing failed, so callers have to test for it; an Ed25519 signature
    // is 64 bytes, or 128 hex digits.
    if (!sig) return {};
    return base::HexEncode(*sig);
}

void Identity::SetHardwareFingerprint(std::string_view gpuUUID, std::string_view gpuFamilyCode) {
    // Replaces the key fingerprint in this object alone; the fingerprint file keeps what create
    // wrote.
    Fingerprint = hw::HardwareFingerprint(gpuUUID, gpuFamilyCode);
}

// Hashes the raw key bytes, not the PEM text.
std::string KeyFingerprint(std::string_view publicKey) { return base::Sha256Hex(publicKey); }

// The fallback, for an unreadable or blank file, is host and user joined by a colon, such as
// "box1:worker"; a part that can't be found is left empty, so the result has at least the colon.
std::string MachineID(const std::string& machineIDPath) {
    if (auto content = base::ReadFile(machineIDPath)) {
        std::string id = base::TrimSpace(*content);
        if (!id.empty()) return id;
    }
    char host[256] = {};
    std::string hostname;
    if (::gethostname(host, sizeof host - 1) == 0) hostname = host;
    const char* user = std::getenv("USER");
    if (user == nullptr || *user == '\0') user = std::getenv("USERNAME");
    return hostname + ":" + (user ? user : "");
}

Result<std::string> DeriveKeyFileKey(std::string_view machineID) {
    // Hashing gives Argon2 a salt of fixed length whatever the length of the machine ID, and ties
    // the key to that ID.
    const std::string salt = base::Sha256(std::string(machineID) + machineSaltSuffix());
    const std::string password = keyFilePassword();
    std::string key(kKeySize, '\0');
    int rc = argon2id_hash_raw(kArgonTime, kArgonMemoryKiB, kArgonLanes, password.data(), password.size(),
                               salt.data(), salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) return Fail(std::string("argon2: ") + argon2_error_message(rc));
    return key;
}

Result<std::string> SealKeyFile(std::string_view privateKey, std::string_view key) {
    // The file key is the same at each save under one machine ID, and GCM must not see a nonce
    // twice under one key, so each call draws a new one.
    auto nonce = base::RandomBytes(kNonceSize);
    if (!nonce) return Fail(nonce.error());
    auto sealed = seal(key, *nonce, privateKey);
    if (!sealed) return Fail(sealed.error());
    return *nonce + *sealed;
}

Result<std::string> OpenKeyFile(std::string_view content, std::string_view key) {
    // Content of 12 to 27 bytes passes here and is refused by open for lack of a whole tag.
    if (content.size() < kNonceSize) return Fail("ciphertext too short");
    auto plain = open(key, content.substr(0, kNonceSize), content.substr(kNonceSize));
    if (!plain) {
        return FailWrap("decrypt failed (machine ID changed or identity corrupted — delete identity.enc to regenerate)",
                        plain.error());
    }
    return plain;
}

Status SaveEncrypted(const std::string& path, std::string_view privateKey, std::string_view machineID) {
    auto key = DeriveKeyFileKey(machineID);
    if (!key) return Fail(key.error());
    auto content = SealKeyFile(privateKey, *key);
    if (!content) return Fail(content.error());
    // Written through a temporary and a rename: a half-written key file would
    // lose the worker its identity.
    return base::WriteFileAtomic(path, *content, 0600);
}

Result<std::string> LoadEncrypted(const std::string& path, std::string_view machineID) {
    auto data = base::ReadFile(path);
    if (!data) return Fail(data.error());
    auto key = DeriveKeyFileKey(machineID);
    if (!key) return Fail(key.error());
    return OpenKeyFile(*data, *key);
}

Result<Identity> LoadOrCreate(const std::string& dataDir, const std::string& machineIDPath) {
    if (auto st = base::MkdirAll(dataDir, 0700); !st) return FailWrap("create data dir", st.error());
    const std::string encPath = base::Join(dataDir, kEncFile);
    const std::string pubPath = base::Join(dataDir, kPubFile);
    const std::string fpPath = base::Join(dataDir, kFingerprintFile);
    // Once the sealed file exists, a failure to load is returned and no new pair is made, so an
    // unreadable key isn't silently replaced.
    if (base::Exists(encPath)) return load(encPath, pubPath, machineIDPath);
    return create(dataDir, encPath, pubPath, fpPath, machineIDPath);
}

}  // namespace morvalin::identity
