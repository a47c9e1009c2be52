/*
 * Checks how a worker's signing key pair is made, stored encrypted under a key derived from the
 * machine ID, and read back. Most tests build a data directory and machine ID files inside a
 * TempDir, call LoadOrCreate or the lower-level SaveEncrypted and LoadEncrypted, and compare the
 * result with the bytes on disk and the captured log. The first LoadOrCreate on a directory has to
 * come before the steps that reload or damage it, since it writes the files they use. Environment
 * variables are shared by the whole process, so the test that changes them restores them through
 * EnvGuard.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "hw/fingerprint.h"
#include "identity/identity.h"
#include "log/logger.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace morvalin;
using identity::Identity;

namespace {

using morvalin::testing::LogCapture;
using morvalin::testing::TempDir;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    // A failed stat is recorded without ending the helper; st starts zeroed, so the caller then
    // compares against mode 0.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type but keeps set-uid, set-gid and sticky with the permissions, so
    // a regular file's 0100600 comes back as 0600.
    return st.st_mode & 07777;
}

std::string readAll(const std::string& path) { return base::ReadFile(path).value(); }

// Puts one environment variable back at the end of the scope, even when an ASSERT leaves the test
// early. The old value is copied, because a later setenv may invalidate what getenv returned.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Held as a pointer and read again in the destructor, so the name must outlive the guard;
    // string literals do.
    const char* name_;
    // No value means the variable was unset, which the destructor restores with unsetenv rather
    // than with an empty string.
    std::optional<std::string> old_;
};

}  // namespace

TEST(Identity, FirstStartCreatesFilesAndSecondStartLoadsTheSameKey) {
    TempDir tmp;
    ASSERT_TRUE(base::WriteFile(tmp / "machine-id", "  0123abcd\n", 0644));
    // The parents a and b do not exist either, so LoadOrCreate has to create the whole path.
    const std::string dataDir = tmp / "a/b/data";
    LogCapture logs;

    auto created = identity::LoadOrCreate(dataDir, tmp / "machine-id");
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(modeOf(dataDir), 0700u);
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dataDir)) names.insert(e.path().filename().string());
    // Comparing the whole set also catches a temporary file left behind by the save.
    EXPECT_EQ(names, (std::set<std::string>{"identity.enc", "identity.pub", "fingerprint"}));
    EXPECT_EQ(modeOf(dataDir + "/identity.enc"), 0600u);
    EXPECT_EQ(modeOf(dataDir + "/identity.pub"), 0644u);
    EXPECT_EQ(modeOf(dataDir + "/fingerprint"), 0644u);
    // 92 bytes are a 12-byte nonce, the 64-byte private key and 16 bytes of authentication tag.
    EXPECT_EQ(readAll(dataDir + "/identity.enc").size(), 92u);

    EXPECT_EQ(created->PrivateKey.size(), 64u);
    EXPECT_EQ(created->PublicKey.size(), 32u);
    // An Ed25519 private key in this form is the 32-byte seed followed by the 32-byte public key.
    EXPECT_EQ(created->PrivateKey.substr(32), created->PublicKey);
    EXPECT_EQ(created->Fingerprint, base::Sha256Hex(created->PublicKey));
    EXPECT_EQ(readAll(dataDir + "/fingerprint"), created->Fingerprint + "\n");
    auto pem = base::PemDecodeFirst(readAll(dataDir + "/identity.pub"));
    ASSERT_TRUE(pem);
    EXPECT_EQ(pem->type, "ED25519 PUBLIC KEY");
    EXPECT_EQ(pem->bytes, created->PublicKey);

    auto gen = logs.cap->Find("generating new worker identity");
    ASSERT_TRUE(gen);
    EXPECT_EQ(gen->fields["dir"], dataDir);
    auto made = logs.cap->Find("identity created");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->fields["fingerprint"], created->Fingerprint);
    EXPECT_FALSE(logs.cap->Find("identity loaded"));

    // Without this the entries of the first start would still be found, and the check that no new
    // identity was generated would fail.
    logs.cap->Clear();
    auto loaded = identity::LoadOrCreate(dataDir, tmp / "machine-id");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->PrivateKey, created->PrivateKey);
    EXPECT_EQ(loaded->PublicKey, created->PublicKey);
    EXPECT_EQ(loaded->Fingerprint, created->Fingerprint);
    auto ld = logs.cap->Find("identity loaded");
    ASSERT_TRUE(ld);
    EXPECT_EQ(ld->fields["fingerprint"], created->Fingerprint);
    EXPECT_FALSE(logs.cap->Find("generating new worker identity"));

    // Signatures are hex of 64 bytes that verify, the empty message included.
    for (std::string msg : {"", "unit-1:output:42"}) {
        std::string sig = loaded->Sign(msg);
        ASSERT_EQ(sig.size(), 128u);
        EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos) << sig;
        EXPECT_TRUE(base::Ed25519Verify(loaded->PublicKey, msg, base::HexDecode(sig).value()));
        // One extra character must break the signature; otherwise a verifier that accepts
        // everything would pass the line above.
        EXPECT_FALSE(base::Ed25519Verify(loaded->PublicKey, msg + "x", base::HexDecode(sig).value()));
    }

    // The hardware fingerprint replaces the in-memory one; the file keeps the key fingerprint.
    loaded->SetHardwareFingerprint("GPU-1234", "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(loaded->Fingerprint, hw::HardwareFingerprint("GPU-1234", "NVIDIA GeForce RTX 4090"));
    EXPECT_NE(loaded->Fingerprint, created->Fingerprint);
    EXPECT_EQ(readAll(dataDir + "/fingerprint"), created->Fingerprint + "\n");
}

TEST(Identity, EachSaveUsesAFreshNonceAndDecryptsToTheSameKey) {
    TempDir tmp;
    auto kp = base::Ed25519Generate().value();
    // Here the machine ID text itself is passed, whereas LoadOrCreate takes the path of a file
    // that holds it.
    ASSERT_TRUE(identity::SaveEncrypted(tmp / "one", kp.privateKey, "machine-a"));
    ASSERT_TRUE(identity::SaveEncrypted(tmp / "two", kp.privateKey, "machine-a"));
    std::string one = readAll(tmp / "one"), two = readAll(tmp / "two");
    EXPECT_EQ(one.size(), 92u);
    // The nonce is stored as the first 12 bytes. Key and machine ID are the same in both saves, so
    // a repeated nonce would mean the cipher runs twice with the same inputs.
    EXPECT_NE(one.substr(0, 12), two.substr(0, 12));
    EXPECT_NE(one, two);
    EXPECT_EQ(identity::LoadEncrypted(tmp / "one", "machine-a").value(), kp.privateKey);
    EXPECT_EQ(identity::LoadEncrypted(tmp / "two", "machine-a").value(), kp.privateKey);
}

TEST(Identity, LoadFailuresNameTheirCause) {
    TempDir tmp;
    ASSERT_TRUE(base::WriteFile(tmp / "machine-id", "machine-a\n", 0644));
    ASSERT_TRUE(base::WriteFile(tmp / "other-machine-id", "machine-b\n", 0644));
    // One valid identity is made once and copied for each case, so the damage done by one case
    // cannot reach the next.
    const std::string good = tmp / "good";
    ASSERT_TRUE(identity::LoadOrCreate(good, tmp / "machine-id"));
    const std::string enc = readAll(good + "/identity.enc");
    const std::string decryptFailed =
        "load private key: decrypt failed (machine ID changed or identity corrupted — delete identity.enc to "
        "regenerate): cipher: message authentication failed";

    struct Case {
        std::string name;
        std::function<void(const std::string& dir)> damage;
        // Name of a file under tmp, not the ID itself.
        std::string machineID;
        std::function<std::string(const std::string& dir)> want;  // exact error text
    };
    // 11 bytes cannot hold the nonce and are refused by length; 12 bytes pass that check but leave
    // nothing to authenticate, so they end in the same error as a flipped bit or a foreign machine
    // ID.
    std::vector<Case> cases = {
        {"enc of 11 bytes", [&](auto& d) { ASSERT_TRUE(base::WriteFile(d + "/identity.enc", enc.substr(0, 11), 0600)); },
         "machine-id", [](auto&) { return std::string("load private key: ciphertext too short"); }},
        {"enc with nonce only", [&](auto& d) { ASSERT_TRUE(base::WriteFile(d + "/identity.enc", enc.substr(0, 12), 0600)); },
         "machine-id", [&](auto&) { return decryptFailed; }},
        {"one flipped byte",
         [&](auto& d) {
             std::string bad = enc;
             bad[40] ^= 0x01;
             ASSERT_TRUE(base::WriteFile(d + "/identity.enc", bad, 0600));
         },
         "machine-id", [&](auto&) { return decryptFailed; }},
        {"other machine", [](auto&) {}, "other-machine-id", [&](auto&) { return decryptFailed; }},
        {"pub without PEM", [](auto& d) { ASSERT_TRUE(base::WriteFile(d + "/identity.pub", "not a pem\n", 0644)); },
         "machine-id", [](auto& d) { return "invalid PEM in " + d + "/identity.pub"; }},
        {"pub missing", [](auto& d) { fs::remove(d + "/identity.pub"); }, "machine-id",
         [](auto& d) { return "read public key: open " + d + "/identity.pub: no such file or directory"; }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case number is the distance of c from the start of the vector, which needs c to be a
        // reference; the third case gets "case-2".
        const std::string dir = tmp / ("case-" + std::to_string(&c - cases.data()));
        // Without the recursive option fs::copy still copies the files directly inside the
        // directory, and an identity has no subdirectories.
        fs::copy(good, dir);
        c.damage(dir);
        // Read after the damage, so the last check compares with the damaged bytes and not with
        // the good ones.
        const std::string before = readAll(dir + "/identity.enc");
        auto r = identity::LoadOrCreate(dir, tmp / c.machineID);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want(dir));
        // A failed load never regenerates over the existing key file.
        EXPECT_EQ(readAll(dir + "/identity.enc"), before);
    }
}

TEST(Identity, MachineIDFallsBackToHostAndUser) {
    TempDir tmp;
    EnvGuard user("USER"), username("USERNAME");
    char host[256] = {};
    // One byte less than the zeroed buffer, so the name is terminated even if it gets cut.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    ::setenv("USER", "alice", 1);
    ::setenv("USERNAME", "bob", 1);

    ASSERT_TRUE(base::WriteFile(tmp / "id", "\t abc123 \n", 0644));
    EXPECT_EQ(identity::MachineID(tmp / "id"), "abc123");

    ASSERT_TRUE(base::WriteFile(tmp / "blank", " \n\t\n", 0644));
    // A file with nothing but whitespace counts as no ID, just like a missing one, and USER wins
    // over USERNAME.
    EXPECT_EQ(identity::MachineID(tmp / "blank"), std::string(host) + ":alice");
    EXPECT_EQ(identity::MachineID(tmp / "missing"), std::string(host) + ":alice");

    ::setenv("USER", "", 1);
    // An empty USER is treated as unset, so USERNAME is next.
    EXPECT_EQ(identity::MachineID(tmp / "missing"), std::string(host) + ":bob");
    ::unsetenv("USER");
    ::unsetenv("USERNAME");
    // With neither variable the colon stays, so the result is still host plus separator.
    EXPECT_EQ(identity::MachineID(tmp / "blank"), std::string(host) + ":");
}

// Every key file ever written depends on the derivation (password, salt
// suffix, Argon2id cost): this pins its output so a change cannot slip in.
TEST(Identity, KeyFileKeyDerivationIsStable) {
    auto key = identity::DeriveKeyFileKey("machine-a");
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(base::HexEncode(*key), "af15e49b70119155178faae4101695846b41718120e9b717ade9b684f3858ee4");
}
