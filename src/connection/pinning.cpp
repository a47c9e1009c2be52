// Pinning of the manager's public key: pinned on first contact, compared in
// constant time afterwards, and replaced only after a proof fetched over TLS
// from the manager's own host.
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "connection/connection.h"
#include "httpc/httpc.h"
#include "log/logger.h"

namespace morvalin::connection {
namespace {

// Shortens a key for log lines to its first 16 base64 characters. substr clamps the length, so a
// shorter text is taken whole.
std::string shortKey(const std::string& b64) { return b64.substr(0, 16) + "..."; }

// queryEscape escapes a text for a URL query value.
std::string queryEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned char so that values above 127 stay non-negative, which both
    // isalnum and the index into hex need.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            // A base64 nonce can hold '+', which a server would decode as a space. Here 0x2B
            // splits into 2 and 11 and goes out as "%2B".
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A missing or null field yields an empty text, not an error; only a value of another type fails
// here. tryRekey's later checks have to reject the empty text.
base::Result<std::string> stringField(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return base::Fail(std::string("field ") + key + " is not a string");
    return it->get<std::string>();
}

}  // namespace

// Replaces any earlier pin without asking for a proof. An invalid key leaves the earlier pin as it
// was.
void Connection::SetManagerPublicKey(const std::string& b64) {
    auto key = base::Base64Decode(b64);
    if (!key || key->size() != 32) {
        log::Warn().Str("key", b64).Msg("SetManagerPublicKey: invalid key — ignoring");
        return;
    }
    std::unique_lock lk(managerPubKeyMu_);
    managerPubKey_ = std::move(*key);
}

std::optional<std::string> Connection::ManagerPublicKey() const {
    std::shared_lock lk(managerPubKeyMu_);
    return managerPubKey_;
}

std::string Connection::NewManagerPublicKeyB64() const {
    std::shared_lock lk(managerPubKeyMu_);
    return managerPubKey_ ? base::Base64Encode(*managerPubKey_) : std::string();
}

// The first key is stored, an equal key passes, and a different one is accepted only if tryRekey
// proves it. On failure the old pin stays in place.
base::Status Connection::pinOrVerifyManagerKey(const std::string& headerB64) {
    auto key = base::Base64Decode(headerB64);
    if (!key || key->size() != 32) return base::Fail("invalid manager public key in response header");
    {
        // The lock is exclusive from the start because testing for a pin and setting it must be
        // one step; otherwise two first contacts could each store their own key.
        std::unique_lock lk(managerPubKeyMu_);
        if (!managerPubKey_) {
            managerPubKey_ = *key;
            lk.unlock();
            log::Info().Str("pubkey", shortKey(headerB64)).Msg("manager public key pinned (TOFU)");
            return base::Ok();
        }
        if (base::ConstantTimeEqual(*managerPubKey_, *key)) {
            lk.unlock();
            log::Debug().Str("pubkey", shortKey(headerB64)).Msg("manager public key verified (matches pinned)");
            return base::Ok();
        }
    }
    // The lock has been released by now, so readers of the key don't wait for an HTTPS request
    // that may take up to 10 seconds.
    if (auto st = tryRekey(*key); !st) {
        log::Warn().Err(st.error()).Msg("manager key mismatch: TLS re-keying failed");
        return base::Fail(
            "manager public key mismatch: server presented a different public key than the one pinned at first "
            "connect");
    }
    std::unique_lock lk(managerPubKeyMu_);
    managerPubKey_ = *key;
    return base::Ok();
}

// Only decides whether key is proven and leaves managerPubKey_ alone; the caller stores the key
// after Ok. TLS ties the answer to the host, and the signature ties it to the key and to this
// request.
base::Status Connection::tryRekey(const std::string& key) {
    auto u = boost::urls::parse_uri(url_);
    if (!u) return base::FailWrap("could not parse manager URL", base::Error(u.error().message()));
    if (u->scheme() != "wss") {
        return base::Fail("re-keying requires a TLS connection (wss://); plain ws:// provides no trust anchor");
    }
    // A fresh nonce for each attempt keeps a recorded earlier proof from being accepted again.
    auto nonce = base::RandomBytes(32);
    if (!nonce) return base::FailWrap("could not generate nonce", nonce.error());
    std::string nonceB64 = base::Base64Encode(*nonce);
    std::string host(u->encoded_host_and_port());

    httpc::Request req;
    req.url = "https://" + host + "/.well-known/manager-pubkey-proof?nonce=" + queryEscape(nonceB64);
    req.timeout = std::chrono::seconds(10);
    if (caBundle_) req.trust = httpc::Trust{caBundle_, true};
    auto resp = httpc::Do(req);
    if (!resp) return base::FailWrap("could not reach proof endpoint", resp.error());
    if (resp->status != 200) return base::Fail("proof endpoint returned HTTP " + std::to_string(resp->status));

    std::string pubB64, gotNonce, sigB64;
    try {
        auto j = nlohmann::json::parse(resp->body);
        if (!j.is_object()) return base::Fail("invalid proof response: not a JSON object");
        auto a = stringField(j, "public_key"), b = stringField(j, "nonce"), c = stringField(j, "signature");
        // Each result is checked before the dereferences below, which need a value.
        for (auto* r : {&a, &b, &c}) {
            if (!*r) return base::FailWrap("invalid proof response", r->error());
        }
        pubB64 = *a;
        gotNonce = *b;
        sigB64 = *c;
    } catch (const std::exception& e) {
        return base::FailWrap("invalid proof response", base::Error(e.what()));
    }

    // The nonce is compared as base64 text, so the server must echo it exactly as sent, padding
    // included.
    if (gotNonce != nonceB64) return base::Fail("proof nonce mismatch");
    auto pub = base::Base64Decode(pubB64);
    if (!pub || pub->size() != 32) return base::Fail("invalid public key in proof response");
    // Without this check, a valid proof for some other key would vouch for the one presented on
    // the WebSocket.
    if (!base::ConstantTimeEqual(*pub, key)) return base::Fail("proof public key does not match WebSocket-presented key");
    auto sig = base::Base64Decode(sigB64);
    if (!sig || sig->size() != 64) return base::Fail("invalid signature in proof response");
    // The signed message is 64 raw bytes, the 32 of the nonce followed by the 32 of the key, not
    // their base64 forms. Verifying with the key itself shows that the host can sign with its
    // private half.
    if (!base::Ed25519Verify(*pub, *nonce + *pub, *sig)) return base::Fail("proof signature verification failed");

    log::Info().Str("pubkey", shortKey(pubB64)).Str("host", host).Msg("manager public key re-pinned via TLS-anchored proof");
    return base::Ok();
}

}  // namespace morvalin::connection
