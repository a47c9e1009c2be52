#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "base/encoding.h"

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

Result<std::string> RandomBytes(size_t n) {
    std::string out(n, '\0');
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

    EVP_PKEY* For(std::string_view s) {
        if (key && CRYPTO_memcmp(seed, s.data(), sizeof seed) == 0) return key.get();
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(s.data()), sizeof seed));
        if (key) std::memcpy(seed, s.data(), sizeof seed);
        return key.get();
    }
};

}  // namespace

Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message) {
    if (privateKey.size() != 64 && privateKey.size() != 32) return Fail("ed25519: bad private key length");
    thread_local SigningKey last;
    EVP_PKEY* key = last.For(privateKey.substr(0, 32));
    if (!key) return Fail("ed25519: bad private key");
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1)
        return Fail("ed25519: sign init failed");
    unsigned char sig[64];
    size_t sigLen = sizeof sig;
    if (EVP_DigestSign(ctx.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        return Fail("ed25519: sign failed");
    return std::string(reinterpret_cast<char*>(sig), sigLen);
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(publicKey.data()), 32));
    if (!key) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace morvalin::base
