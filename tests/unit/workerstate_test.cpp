#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "log/logger.h"
#include "workerstate/workerstate.h"
#include "support/captured_log.h"

namespace morvalin::workerstate {
namespace {

namespace fs = std::filesystem;

class WorkerStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wstate-XXXXXX";
        dir = ::mkdtemp(tmpl);
        auto kp = base::Ed25519Generate();
        ASSERT_TRUE(kp);
        key = kp->privateKey;
        captured = std::make_shared<testing::CapturedLog>();
        log::SetOutputs({captured});
    }
    void TearDown() override {
        log::SetOutputs({});
        fs::remove_all(dir);
    }
    std::string file(const char* name) const { return base::Join(dir, name); }
    std::string read(const char* name) const { return base::ReadFile(file(name)).value_or("<missing>"); }
    std::unique_ptr<Store> open(std::optional<std::string> k) {
        auto s = Store::Load(dir, std::move(k));
        EXPECT_TRUE(s) << s.error().message;
        return s ? std::move(*s) : nullptr;
    }
    int warnings() {
        int n = 0;
        for (const auto& e : captured->With("worker-state.yaml signature invalid — resetting to empty state"))
            if (e.level == log::Level::Warn && e.fields.value("path", "") == file(kStateFile)) ++n;
        return n;
    }

    std::string dir;
    std::string key;
    std::shared_ptr<testing::CapturedLog> captured;
};

TEST_F(WorkerStateTest, MissingFileGivesEmptyStoreWithoutWarning) {
    auto s = open(key);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Get(), Persisted{});
    EXPECT_EQ(warnings(), 0);
    // Loading alone writes nothing; the file appears with the first save.
    EXPECT_FALSE(base::Exists(file(kStateFile)));
}

TEST_F(WorkerStateTest, SignedRoundTripRestoresEverySetterAndUsesMode0600) {
    LlamaParams params{4096, 2, 99, "embedding", true, 512, 2048, {{"mm.gguf", "http://x/mm", "--mmproj"}}};
    {
        // This store ends with the inner block, so everything checked afterwards comes from the
        // files.
        auto s = open(key);
        s->SetManagerURL("wss://m.example/ws/worker");
        s->SetManagerPublicKey("cHVi");
        s->SetModel("inference", "/m/a.gguf", "abc", params);
        // The second engine has an empty hash, zero sizes and zero parameters. Such values are
        // left out of the YAML, so it shows that they come back as defaults.
        s->SetDesiredEngines({{"inference", "a.gguf", "abc", 4000, 500, params}, {"embedding", "e.gguf", "", 0, 0, {}}});
        s->SetBackendVersion("b5000");
        s->SetLogLevel("debug");
        s->SetFleetGPUBaseline(12);
        s->SetUserGPUBaseline(7);
        s->SetPreventSleep(true);
    }
    const std::string yaml = read(kStateFile);
    const std::string sigHex = read(kSigFile);
    // An Ed25519 signature has 64 bytes, which makes 128 hex digits.
    ASSERT_EQ(sigHex.size(), 128u);
    auto sig = base::HexDecode(sigHex);
    ASSERT_TRUE(sig);
    // The private key string holds the 32-byte seed followed by the 32-byte public key, so
    // substr(32) is the public half. The signature covers the exact bytes of the YAML file, and
    // any rewriting of that file breaks it.
    EXPECT_TRUE(base::Ed25519Verify(key.substr(32), yaml, *sig));
    struct stat st {};
    ASSERT_EQ(::stat(file(kStateFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file(kSigFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(base::Exists(file(kStateFile) + ".tmp"));

    auto s = open(key);
    Persisted p = s->Get();
    EXPECT_EQ(p.ManagerURL, "wss://m.example/ws/worker");
    EXPECT_EQ(p.ManagerPublicKey, "cHVi");
    EXPECT_EQ(s->GetModel("inference"), (RoleModel{"/m/a.gguf", "abc", params}));
    // A desired engine for a role does not create a model entry for it.
    EXPECT_FALSE(s->GetModel("embedding"));
    ASSERT_EQ(s->DesiredEngines().size(), 2u);
    EXPECT_EQ(s->DesiredEngines()[0], (DesiredEngine{"inference", "a.gguf", "abc", 4000, 500, params}));
    EXPECT_EQ(s->DesiredEngines()[1], (DesiredEngine{"embedding", "e.gguf", "", 0, 0, {}}));
    EXPECT_EQ(p.BackendVersion, "b5000");
    EXPECT_EQ(p.LogLevel, "debug");
    EXPECT_EQ(p.FleetGPUBaseline, 12);
    EXPECT_EQ(p.UserGPUBaseline, 7);
    EXPECT_TRUE(p.PreventSleep);
    EXPECT_TRUE(p.UpdatedAt);
    EXPECT_EQ(warnings(), 0);
}

TEST_F(WorkerStateTest, KeysAreWrittenInOrderAndEmptyValuesLeftOut) {
    auto s = open(key);
    // "zeta" is set before "alpha", yet the file must list alpha first: roles are ordered by name,
    // not by time of insertion.
    s->SetModel("zeta", "/m/z.gguf", "h1", {});
    LlamaParams flashOnly;
    // One true flag is enough to make the parameters count as not zero, so they are written for
    // this role.
    flashOnly.FlashAttention = true;
    s->SetModel("alpha", "/m/a.gguf", "h2", flashOnly);
    s->SetDesiredEngines({});
    s->SetManagerURL("ws://m/ws/worker");
    s->SetLogLevel("info");
    const std::string y = read(kStateFile);

    // The fields still at zero inside alpha's parameters, such as ubatch_size and sidecars, are
    // left out too, not just empty top-level keys.
    for (const char* absent : {"desired_engines", "role:", "model_path", "backend_version", "manager_public_key",
                               "fleet_gpu_baseline", "user_gpu_baseline", "prevent_sleep", "ubatch_size", "sidecars"})
        EXPECT_EQ(y.find(absent), std::string::npos) << absent << "\n" << y;
    // Only the role whose parameters are not all zero keeps them.
    EXPECT_EQ(y.find("llama_params"), y.rfind("llama_params")) << y;
    // With the single llama_params lying after "alpha:" and before "zeta:", the block can only
    // belong to alpha.
    EXPECT_LT(y.find("alpha:"), y.find("llama_params"));
    EXPECT_LT(y.find("llama_params"), y.find("zeta:"));
    EXPECT_NE(y.find("flash_attention: true"), std::string::npos) << y;

    const std::vector<std::string> order = {"manager_url:", "models:", "log_level:", "updated_at:"};
    size_t last = 0;
    for (const auto& k : order) {
        size_t at = y.find(k);
        ASSERT_NE(at, std::string::npos) << k << "\n" << y;
        // last is the offset of the key before, so the search positions may never step backwards.
        EXPECT_GE(at, last) << k << "\n" << y;
        last = at;
    }
}

TEST_F(WorkerStateTest, UpdatedAtIsFractionalLocalTimeAndChangesOnEverySave) {
    auto s = open(key);
    s->SetPreventSleep(false);
    // Read through a fresh store, because the one that saved does not take the new time into its
    // own record.
    auto first = open(key)->Get().UpdatedAt;
    const std::string y1 = read(kStateFile);
    s->SetPreventSleep(false);  // changes nothing but still saves
    auto second = open(key)->Get().UpdatedAt;
    ASSERT_TRUE(first && second);
    // The two saves are normally far less than a second apart, so this holds only while the time
    // is stored with a fraction.
    EXPECT_NE(*first, *second);
    EXPECT_NE(y1, read(kStateFile));
    // The in-memory record keeps the value it was loaded with.
    EXPECT_FALSE(s->Get().UpdatedAt);
    // updated_at is the last key in the file, so a dot found from here on belongs to the time.
    const std::string line = y1.substr(y1.find("updated_at:"));
    EXPECT_NE(line.find('.'), std::string::npos) << line;
}

TEST_F(WorkerStateTest, TamperedFileWarnsAndLoadsEmpty) {
    // The temporary store lives until the end of this statement; that is enough, since the setter
    // saves before it returns.
    open(key)->SetManagerURL("wss://good/ws/worker");
    std::string y = read(kStateFile);
    // "good" becomes "hood". The YAML still parses, so nothing but the signature can reveal the
    // change.
    y[y.find("good")] = 'h';
    ASSERT_TRUE(base::WriteFile(file(kStateFile), y, 0600));

    auto s = open(key);
    EXPECT_EQ(s->Get(), Persisted{});
    EXPECT_EQ(warnings(), 1);
    // The files stay until the next save.
    EXPECT_EQ(read(kStateFile), y);
}

TEST_F(WorkerStateTest, AKillBetweenTheTwoRenamesLosesNeitherTheStateNorThePinnedKey) {
    // A save puts both ".tmp" files in place before it renames either; a
    // kill after the YAML's rename leaves the new YAML with the old signature
    // and the new one still pending. The next start finishes the save.
    open(key)->SetManagerPublicKey("pinned-key-1");
    const std::string oldSig = read(kSigFile);
    open(key)->SetManagerPublicKey("pinned-key-2");
    const std::string newSig = read(kSigFile);
    // Rebuilds the interrupted state by hand: the YAML already holds pinned-key-2, the signature
    // in place is still the one for pinned-key-1, and the matching one waits under its temporary
    // name.
    ASSERT_TRUE(base::WriteFile(file(kSigFile), oldSig, 0600));
    ASSERT_TRUE(base::WriteFile(file(kSigFile) + ".tmp", newSig, 0600));

    auto s = open(key);
    EXPECT_EQ(s->Get().ManagerPublicKey, "pinned-key-2");
    EXPECT_EQ(warnings(), 0);
    // Loading does not just accept the pending signature but moves it into place, so the next
    // start finds an ordinary matching pair.
    EXPECT_EQ(read(kSigFile), newSig);
    EXPECT_FALSE(base::Exists(file(kSigFile) + ".tmp"));

    // A pending signature that does not match the YAML rescues nothing.
    std::string y = read(kStateFile);
    // The YAML now says "Pinned-key-2", which neither the signature in place nor the pending one
    // covers.
    y[y.find("pinned-key-2")] = 'P';
    ASSERT_TRUE(base::WriteFile(file(kStateFile), y, 0600));
    ASSERT_TRUE(base::WriteFile(file(kSigFile) + ".tmp", newSig, 0600));
    EXPECT_EQ(open(key)->Get(), Persisted{});
    // One warning in total, from this last load; the rescued load above gave none.
    EXPECT_EQ(warnings(), 1);
}

TEST_F(WorkerStateTest, SignatureThatIsNotHexOrFromAnotherKeyIsRejected) {
    open(key)->SetLogLevel("warn");
    // "zz" contains no hex digits, so it fails in decoding before any key is used.
    ASSERT_TRUE(base::WriteFile(file(kSigFile), "zz", 0600));
    EXPECT_EQ(open(key)->Get().LogLevel, "");
    auto other = base::Ed25519Generate();
    ASSERT_TRUE(other);
    open(other->privateKey)->SetLogLevel("warn");  // also warns: the "zz" file is still there
    // The pair on disk is now consistent, but signed by the other key, so this store must still
    // refuse it.
    EXPECT_EQ(open(key)->Get().LogLevel, "");
    // One warning each for: the "zz" file under the first key, the same file under the other key,
    // and the other key's signature under the first.
    EXPECT_EQ(warnings(), 3);
}

TEST_F(WorkerStateTest, UnsignedFileLoadsUncheckedAndFirstSaveSignsIt) {
    // There is no signature file at all here. That is accepted, unlike a signature file that is
    // present but does not match.
    ASSERT_TRUE(base::WriteFile(file(kStateFile), "manager_url: ws://plain/ws/worker\nlog_level: trace\n", 0600));
    auto s = open(key);
    EXPECT_EQ(s->Get().ManagerURL, "ws://plain/ws/worker");
    EXPECT_EQ(warnings(), 0);
    EXPECT_FALSE(base::Exists(file(kSigFile)));
    s->SetUserGPUBaseline(3);
    EXPECT_TRUE(base::Exists(file(kSigFile)));
    // The save was for another field. That the log level is still there, now under a signature,
    // shows that the unchecked values were carried over.
    EXPECT_EQ(open(key)->Get().LogLevel, "trace");
}

TEST_F(WorkerStateTest, KeylessStoreNeverChecksOrWritesSignature) {
    open(key)->SetManagerURL("wss://a/ws/worker");
    // "00" decodes to a single byte and can never be a valid signature; a store with a key would
    // reset here.
    ASSERT_TRUE(base::WriteFile(file(kSigFile), "00", 0600));
    auto s = open(std::nullopt);
    EXPECT_EQ(s->Get().ManagerURL, "wss://a/ws/worker");
    // Removed so that the check after the next save shows whether a store without a key writes a
    // signature of its own.
    fs::remove(file(kSigFile));
    s->SetManagerURL("wss://b/ws/worker");
    EXPECT_FALSE(base::Exists(file(kSigFile)));
    EXPECT_NE(read(kStateFile).find("wss://b/ws/worker"), std::string::npos);
    EXPECT_EQ(warnings(), 0);
}

TEST_F(WorkerStateTest, SingleRoleFormIsMigrated) {
    ASSERT_TRUE(base::WriteFile(file(kStateFile),
                                "role: embedding\nmodel_path: /m/a.gguf\nmodel_file_hash: ff\n"
                                "llama_params:\n  context_size: 2048\n  flash_attention: true\n",
                                0600));
    auto s = open(key);
    Persisted p = s->Get();
    // The four single-role fields become one entry in Models, under the name that role held.
    ASSERT_EQ(p.Models.size(), 1u);
    EXPECT_EQ(p.Models["embedding"].Path, "/m/a.gguf");
    EXPECT_EQ(p.Models["embedding"].FileHash, "ff");
    EXPECT_EQ(p.Models["embedding"].Params.ContextSize, 2048);
    EXPECT_TRUE(p.Models["embedding"].Params.FlashAttention);
    // The old fields must be emptied after the move, otherwise the next save would write both
    // forms side by side.
    EXPECT_TRUE(p.Role.empty() && p.ModelPath.empty() && p.ModelFileHash.empty() && p.LegacyParams.IsZero());
    s->SetLogLevel("info");
    const std::string y = read(kStateFile);
    EXPECT_EQ(y.find("model_path"), std::string::npos) << y;
    EXPECT_NE(y.find("models:"), std::string::npos) << y;
}

TEST_F(WorkerStateTest, SingleRoleFieldsStayWhenModelsTableExistsOrPathMissing) {
    // An existing models table wins: the single-role fields are not merged into it and stay as
    // they were read.
    ASSERT_TRUE(base::WriteFile(file(kStateFile), "models:\n  tester:\n    path: /m/t.gguf\n    file_hash: aa\nrole: embedding\nmodel_path: /m/a.gguf\n", 0600));
    Persisted p = open(key)->Get();
    EXPECT_EQ(p.Models.size(), 1u);
    EXPECT_EQ(p.Role, "embedding");
    // A role without a model path describes no model, so there is nothing to move.
    ASSERT_TRUE(base::WriteFile(file(kStateFile), "role: embedding\n", 0600));
    p = open(key)->Get();
    EXPECT_TRUE(p.Models.empty());
    EXPECT_EQ(p.Role, "embedding");
}

TEST_F(WorkerStateTest, RemoveDesiredEngineDropsEveryEntryOfTheRoleKeepingOrder) {
    auto s = open(key);
    auto eng = [](const char* role, const char* file) { return DesiredEngine{role, file, "", 0, 0, {}}; };
    // Role "a" stands first and third, with another role between, so removal must go through the
    // whole list and not stop at the first match. Files "2" and "4" remain, in that order.
    s->SetDesiredEngines({eng("a", "1"), eng("b", "2"), eng("a", "3"), eng("c", "4")});
    s->RemoveDesiredEngine("a");
    // A new store reads the list, which shows that the removal was saved.
    auto left = open(key)->DesiredEngines();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].Filename, "2");
    EXPECT_EQ(left[1].Filename, "4");
    s->RemoveDesiredEngine("b");
    s->RemoveDesiredEngine("c");
    // Once the last engine is gone the key disappears from the file instead of staying as an empty
    // list.
    EXPECT_EQ(read(kStateFile).find("desired_engines"), std::string::npos);
}

TEST_F(WorkerStateTest, ReadersReturnCopies) {
    auto s = open(key);
    s->SetModel("r", "/p", "h", {});
    auto models = s->AllModels();
    models["r"].Path = "/changed";
    models["x"] = {};
    auto engines = s->DesiredEngines();
    engines.push_back({});
    EXPECT_EQ(s->GetModel("r")->Path, "/p");
    EXPECT_EQ(s->AllModels().size(), 1u);
    EXPECT_TRUE(s->DesiredEngines().empty());
}

TEST_F(WorkerStateTest, MalformedYamlLoadsEmptyWithoutError) {
    // No signature file exists in this test, so the text gets past the check and reaches the YAML
    // parser.
    ASSERT_TRUE(base::WriteFile(file(kStateFile), "manager_url: [unclosed\n", 0600));
    auto s = open(key);
    EXPECT_EQ(s->Get(), Persisted{});
    ASSERT_TRUE(base::WriteFile(file(kStateFile), "manager_url: ws://ok\nfleet_gpu_baseline: notanumber\n", 0600));
    Persisted p = open(key)->Get();
    EXPECT_EQ(p.ManagerURL, "ws://ok");
    // A value of the wrong type costs just its own field, which falls back to 0, while the URL
    // beside it is kept. Broken syntax, as above, loses everything.
    EXPECT_EQ(p.FleetGPUBaseline, 0);
}

TEST_F(WorkerStateTest, TextThatIsNotUTF8IsLeftOutSoThatASaveStoresWhatWasRead) {
    // YAML cannot write such bytes back: kept, they would change on the next save.
    // stray continuation, bad lead byte, cut short, overlong, surrogate, past U+10FFFF
    for (const char* bad : {"\x80", "ws://a/\xff\x05", "\xc3", "\xe2\x80", "\xc0\xaf", "\xe0\x80\xaf",
                            "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe8\x03"}) {
        ASSERT_TRUE(base::WriteFile(file(kStateFile), std::string("manager_url: ") + bad + "\n", 0600));
        EXPECT_EQ(open(key)->Get().ManagerURL, "") << bad;
    }
    // Well-formed sequences of two, three and four bytes must come back unchanged, so the filter
    // cannot simply drop everything outside ASCII.
    for (const char* good : {"\xc3\xa9t\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
        ASSERT_TRUE(base::WriteFile(file(kStateFile), std::string("manager_url: \"") + good + "\"\n", 0600));
        EXPECT_EQ(open(key)->Get().ManagerURL, good) << good;
    }
    // A role named by such bytes is left out as a whole; one field of a role alone.
    ASSERT_TRUE(base::WriteFile(file(kStateFile), "role: ok\nmodels: {\xe8\x03: {path: /m/a.gguf}, chat: {path: /m/\xc0\xaf}}\n",
                                0600));
    auto s = open(key);
    const Persisted p = s->Get();
    EXPECT_EQ(p.Role, "ok");
    ASSERT_EQ(p.Models.size(), 1u);
    // The role "chat" keeps its entry with an empty path, whereas the role with the unusable name
    // has none.
    EXPECT_EQ(p.Models.at("chat").Path, "");
    s->SetUserGPUBaseline(3);
    Persisted again = open(key)->Get();
    EXPECT_EQ(again.UserGPUBaseline, 3);
    // Baseline and save time are the two fields the save was meant to change. With both set back,
    // the comparison shows that everything else was stored exactly as it was first read.
    again.UserGPUBaseline = 0;
    again.UpdatedAt = p.UpdatedAt;
    EXPECT_EQ(again, p);
}

TEST(WorkerStateYAML, TextWithControlCharactersReadsBackAsItWasWritten) {
    // Written plain, a lone carriage return came back as a line break: the
    // role "\r" read back as no role, and the next save lost it.
    for (const std::string text : {"\r", "a\rb", "\r\n", "x\x01y", "tab\t", "line\n", "del\x7f", " lead"}) {
        // The same text goes into every kind of place: a top-level value, a map key, nested values
        // and list items. Encoding and decoding are called directly, without a store or a
        // signature.
        Persisted p;
        p.ManagerURL = text;
        p.Models[text] = RoleModel{text, text, {}};
        p.Models[text].Params.EndpointType = text;
        p.Models[text].Params.Sidecars.push_back({text, text, text});
        DesiredEngine e;
        e.Role = text;
        e.Filename = text;
        e.FileHash = text;
        p.DesiredEngines.push_back(e);
        // A fixed time, so that the whole record can be compared after decoding.
        p.UpdatedAt = base::TimePoint{};
        auto encoded = EncodeYAML(p);
        ASSERT_TRUE(encoded) << text;
        EXPECT_EQ(DecodeYAML(*encoded), p) << *encoded;
    }
}

TEST_F(WorkerStateTest, UnreadableStateFileIsAnError) {
    ASSERT_TRUE(base::MkdirAll(file(kStateFile), 0700));  // a directory cannot be read as a file
    auto s = Store::Load(dir, key);
    ASSERT_FALSE(s);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    // Unlike malformed YAML, which loads as empty, a file that cannot be read makes Load fail.
    EXPECT_EQ(s.error().message.rfind("read worker state: ", 0), 0u) << s.error().message;
}

TEST_F(WorkerStateTest, ClosedStoreKeepsChangesInMemoryAndTheFilesIntact) {
    auto s = open(key);
    s->SetLogLevel("debug");
    // After Close a setter still changes memory but no longer writes, so the files keep the last
    // state saved before it.
    s->Close();
    s->SetLogLevel("error");
    EXPECT_EQ(s->Get().LogLevel, "error");
    auto again = open(key);
    EXPECT_EQ(again->Get().LogLevel, "debug");
}

TEST_F(WorkerStateTest, SaveFailureIsSilentAndMemoryStaysAuthoritative) {
    // Empty builds a store without reading anything. Its directory does not exist, so the save
    // cannot succeed, and the setter gives the caller no sign of that.
    auto s = Store::Empty(base::Join(dir, "absent"), key);
    s->SetLogLevel("error");
    EXPECT_EQ(s->Get().LogLevel, "error");
    // A failed save must not create the directory either.
    EXPECT_FALSE(base::Exists(base::Join(dir, "absent")));
}

}  // namespace
}  // namespace morvalin::workerstate
