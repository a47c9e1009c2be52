#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/encoding.h"
#include "base/files.h"

namespace morvalin::base {

namespace {
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
}  // namespace

std::string Sha256(std::string_view data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), 32);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

// The stream digests with the low-level SHA-256 of OpenSSL: its context is a
// plain struct whose bytes can be saved and restored, which the EVP interface
// offers no way to do. OpenSSL 3 marks that interface deprecated but keeps
// it, and it runs the same block code as EVP's SHA-256; the warnings are
// silenced for these functions only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct Sha256Stream::Ctx {
    SHA256_CTX sha {};
};

namespace {
// The saved form: a tag naming the form, then the context's bytes (whose
// number the length of the whole checks).
constexpr char kStateTag[] = "sha256-ctx-v1:";
constexpr size_t kStateTagLen = sizeof(kStateTag) - 1;
}  // namespace

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) { ok_ = SHA256_Init(&ctx_->sha) == 1; }

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(const void* data, size_t n) {
    if (ok_ && n > 0) ok_ = SHA256_Update(&ctx_->sha, data, n) == 1;
}

std::string Sha256Stream::FinishHex() {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (!ok_ || SHA256_Final(digest, &ctx_->sha) != 1) return "";
    ok_ = false;  // finished: no further part joins this digest
    return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string Sha256Stream::SaveState() const {
    if (!ok_) return "";
    std::string out(kStateTagLen + sizeof(SHA256_CTX), '\0');
    std::memcpy(out.data(), kStateTag, kStateTagLen);
    std::memcpy(out.data() + kStateTagLen, &ctx_->sha, sizeof(SHA256_CTX));
    return out;
}

bool Sha256Stream::RestoreState(std::string_view state, uint64_t bytes) {
    if (!state.starts_with(std::string_view(kStateTag, kStateTagLen)) ||
        state.size() != kStateTagLen + sizeof(SHA256_CTX))
        return false;
    SHA256_CTX c;
    std::memcpy(&c, state.data() + kStateTagLen, sizeof c);
    // The context must be one of SHA-256 (not SHA-224) after exactly `bytes`
    // bytes: its bit count and the bytes waiting for a whole block say so.
    const uint64_t bits = (static_cast<uint64_t>(c.Nh) << 32) | c.Nl;
    if (c.md_len != SHA256_DIGEST_LENGTH || bytes > (UINT64_MAX >> 3) || bits != bytes * 8 ||
        c.num != bytes % SHA256_CBLOCK)
        return false;
    ctx_->sha = c;
    ok_ = true;
    return true;
}

#pragma GCC diagnostic pop

Result<std::string> HashFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The error text is built before Closer exists; on the later returns it is built before
    // Closer's destructor runs, so close cannot disturb the errno being reported.
    if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256Stream sha;
    if (!sha.Ok()) return Fail("hash " + path + ": cannot start SHA-256");
    constexpr size_t kReadBuffer = 1 << 20;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kReadBuffer]);
    for (;;) {
        ssize_t n = ::read(fd, buf.get(), kReadBuffer);
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing was lost, so read again.
            if (errno == EINTR) continue;
            return Fail("hash " + path + ": " + ErrnoText(errno));
        }
        if (n == 0) break;
        // A short read is normal, so only the n bytes received are hashed; n == 0 above is the end
        // of the file.
        sha.Update(buf.get(), static_cast<size_t>(n));
    }
    auto hex = sha.FinishHex();
    if (hex.empty()) return Fail("hash " + path + ": cannot finish SHA-256");
    return hex;
}

Result<std::string> RandomBytes(size_t n) {
    std::string out(n, '\0');
    // For n == 0 the random source is not asked and the result is an empty string.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        return Fail("random source failed");
    return out;
}

Result<Ed25519KeyPair> Ed25519Generate() {
    auto seed = RandomBytes(32);
    if (!seed) return Fail(seed.error());
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(seed->data()), 32));
    if (!key) return Fail("ed25519: key generation failed");
    unsigned char pub[32];
    size_t pubLen = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key.get(), pub, &pubLen) != 1 || pubLen != 32)
        return Fail("ed25519: public key unavailable");
    Ed25519KeyPair kp;
    kp.publicKey.assign(reinterpret_cast<char*>(pub), 32);
    // 32 bytes of seed plus 32 of public key give the 64-byte form. Ed25519Signer reads only the
    // first half, so the seed must come first.
    kp.privateKey = *seed + kp.publicKey;
    return kp;
}

namespace {

// SigningKey is the key object a thread signed with last. Making one derives
// the public key from the seed, which costs as much as a signature: a worker
// signs every answer with the same key, so each thread keeps its last one.
struct SigningKey {
    unsigned char seed[32] = {};
    PkeyPtr key;
    ~SigningKey() { OPENSSL_cleanse(seed, sizeof seed); }

    // s must hold at least 32 bytes, as both the comparison and the key creation read that many.
    // The returned pointer is borrowed: a later call with another seed, or the end of the thread,
    // releases this object's hold on the key.
    EVP_PKEY* For(std::string_view s) {
        // seed describes a key only while key is set, so that test comes first. After a failed
        // creation key is null, and the next call tries again instead of matching an old seed.
        if (key && CRYPTO_memcmp(seed, s.data(), sizeof seed) == 0) return key.get();
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(s.data()), sizeof seed));
        if (key) std::memcpy(seed, s.data(), sizeof seed);
        return key.get();
    }
};

}  // namespace

struct Ed25519Signer::Ctx {
    explicit Ctx(EVP_MD_CTX* m) : md(m) {}
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
    ~Ctx() { EVP_MD_CTX_free(md); }
    EVP_MD_CTX* md;
};

Ed25519Signer::Ed25519Signer(std::string_view privateKey) {
    if (privateKey.size() != 64 && privateKey.size() != 32) {
        err_ = "ed25519: bad private key length";
        return;
    }
    thread_local SigningKey last;
    // Both accepted lengths reduce to the 32-byte seed; the public half of a 64-byte key is not
    // read.
    EVP_PKEY* key = last.For(privateKey.substr(0, 32));
    if (!key) {
        err_ = "ed25519: bad private key";
        return;
    }
    MdCtxPtr md(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing. The context takes its own reference
    // on the key, so this signer stays usable when the thread's cached key is replaced.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key) != 1) {
        err_ = "ed25519: sign init failed";
        return;
    }
    ctx_ = std::make_unique<Ctx>(md.release());
}

Ed25519Signer::~Ed25519Signer() = default;

Result<std::string> Ed25519Signer::Sign(std::string_view message) {
    // Checked before ctx_, which is also null after a failed set-up; the other order would report
    // such a signer as already used.
    if (!err_.empty()) return Fail(err_);
    if (!ctx_) return Fail("ed25519: signer already used");
    // Moving the context out uses up the signer even if signing fails below, and frees the context
    // on return.
    auto ctx = std::move(ctx_);
    unsigned char sig[64];
    size_t sigLen = sizeof sig;
    if (EVP_DigestSign(ctx->md, sig, &sigLen, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        return Fail("ed25519: sign failed");
    return std::string(reinterpret_cast<char*>(sig), sigLen);
}

Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message) {
    return Ed25519Signer(privateKey).Sign(message);
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    // The lengths are checked first because the calls below get bare pointers and read 32 and 64
    // bytes through them.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(publicKey.data()), 32));
    if (!key) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Only 1 means a valid signature; a mismatch gives 0 and other errors may be negative, so a
    // plain truth test would accept some failures.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must return
    // here. Only the contents are compared in constant time, not the lengths.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace morvalin::base
