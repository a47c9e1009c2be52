/*
 * Checks how the worker's data collection consent is stored in a JSON file and reported to the
 * manager over HTTP. Each test gets a temporary directory and builds managers on it; building a
 * second one on the same directory acts as a restart and shows what was really saved. A local HTTP
 * server records the requests, so that their headers, body and key order can be compared. The
 * failure tests rest on one order: a change is saved first and sent afterwards.
 */
#include "consent/consent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "log/logger.h"
#include "support/captured_log.h"
#include "support/test_http_server.h"

namespace morvalin::consent {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::TestHttpServer;

// ordered_json keeps the keys in the order of the parsed text, so the result shows the order on
// the wire. The default json type would sort them and hide a wrong order.
std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
}

hw::Info inventory() {
    hw::Info i;
    i.OS = "linux";
    i.OSVer = "6.1.0";
    i.GPU = "NVIDIA RTX 4090";
    i.VRAMMB = 24564;
    i.CPU = "AMD Ryzen 9";
    i.CPUCores = 16;
    i.RAMMB = 64000;
    // Filled in so that the sync test can prove that this value is left out of the request.
    i.GPUUUID = "GPU-uuid";
    i.GPUFamilyCode = "NVIDIA RTX 4090";
    return i;
}

class ConsentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/consent-XXXXXX";
        root = ::mkdtemp(tmpl);
        dir = root + "/data";  // created on first save
        captured = std::make_shared<testing::CapturedLog>();
        log::SetOutputs({captured});
    }
    void TearDown() override {
        // The outputs are cleared first, so the logger no longer holds this test's capture when
        // the next test begins.
        log::SetOutputs({});
        std::filesystem::remove_all(root);
    }
    std::string file() const { return dir + "/consent.json"; }
    // Reads whatever consent file is in the directory at that moment. Tests pass an empty URL when
    // they only want to look at the saved state.
    std::unique_ptr<Manager> make(const std::string& url, bool autoApprove = false) {
        return std::make_unique<Manager>(dir, url, "wk-secret", "fp-1", autoApprove, inventory());
    }
    void writeFile(const std::string& text) {
        ASSERT_TRUE(base::MkdirAll(dir, 0700));
        ASSERT_TRUE(base::WriteFile(file(), text, 0600));
    }
    static mode_t modeOf(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // The mask keeps the nine permission bits and drops the file type, so the result compares
        // directly with 0600 or 0700.
        return st.st_mode & 0777;
    }

    std::string root, dir;
    std::shared_ptr<testing::CapturedLog> captured;
};

TEST_F(ConsentTest, LoadsPartialFileAndIgnoresBrokenOnes) {
    struct Case {
        const char* text;
        State want;
    };
    // Fields missing from the file stay false and unknown ones are ignored. A value of the wrong
    // type or a top level that is not an object discards the whole file, which leaves nothing
    // accepted.
    for (const Case& c : {
             Case{R"({"accepted":true})", State{.Accepted = true}},
             Case{R"({"accepted":true,"log_streaming":true,"extra":1})", State{.Accepted = true, .LogStreaming = true}},
             Case{"not json", State{}},
             Case{R"({"accepted":"yes"})", State{}},
             Case{"[true]", State{}},
         }) {
        SCOPED_TRACE(c.text);
        writeFile(c.text);
        auto m = make("");
        EXPECT_EQ(m->GetState(), c.want);
        EXPECT_EQ(m->IsAccepted(), c.want.Accepted);
    }
}

TEST_F(ConsentTest, AutoApproveWritesFileOnlyWhenNotAccepted) {
    auto m = make("", true);
    EXPECT_TRUE(m->IsAccepted());
    EXPECT_EQ(m->GetState(), (State{.Accepted = true, .HardwareStats = true, .ConfigPreferences = true}));
    // Auto-approval grants everything except log streaming, which stays false. The comparison is
    // byte for byte, so indentation, key order and the missing final newline are all part of it.
    EXPECT_EQ(*base::ReadFile(file()),
              "{\n  \"accepted\": true,\n  \"hardware_stats\": true,\n  \"config_preferences\": true,\n"
              "  \"log_streaming\": false\n}");
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_TRUE(captured->Has("auto-approve enabled — accepting data collection terms"));

    // An accepted file is left exactly as it is.
    writeFile(R"({"accepted":true,"log_streaming":true})");
    // Auto-approval is on again, but the file already says accepted. Writing it anew would switch
    // on the two options the user had left out and reformat the text.
    auto again = make("", true);
    EXPECT_EQ(again->GetState(), (State{.Accepted = true, .LogStreaming = true}));
    EXPECT_EQ(*base::ReadFile(file()), R"({"accepted":true,"log_streaming":true})");
}

TEST_F(ConsentTest, SyncSendsBodyInManagerOrderWithHardware) {
    TestHttpServer srv([](const HttpRequest&) { return HttpReply{}; });
    auto m = make(srv.URL());
    m->SetGPUDriverInfo("nvidia", "550.54");
    // This figure replaces the detected 24564 MB, so the request is expected to report 12000.
    m->Hardware().SetSchedulableVRAMMB(12000);
    // Each change sends one request, so this call and the next produce the two requests counted
    // below.
    ASSERT_TRUE(m->SetLogStreaming(true));
    ASSERT_TRUE(m->Accept(true, false));  // turns log streaming off again

    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto& r = reqs[1];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/consent");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer wk-secret");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    auto body = nlohmann::ordered_json::parse(r.body);
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"accepted", "config_preferences", "fingerprint", "hardware",
                                                      "hardware_stats", "log_streaming"}));
    EXPECT_EQ(keysOf(body["hardware"]),
              (std::vector<std::string>{"cpu", "cpu_cores", "gpu", "gpu_driver", "gpu_driver_version", "os",
                                        "os_version", "ram_mb", "vram_mb"}));
    EXPECT_EQ(body["accepted"], true);
    EXPECT_EQ(body["config_preferences"], false);
    EXPECT_EQ(body["hardware_stats"], true);
    EXPECT_EQ(body["log_streaming"], false);
    EXPECT_EQ(body["fingerprint"], "fp-1");
    EXPECT_EQ(body["hardware"]["gpu_driver"], "nvidia");
    EXPECT_EQ(body["hardware"]["gpu_driver_version"], "550.54");
    EXPECT_EQ(body["hardware"]["vram_mb"], 12000);
    EXPECT_EQ(body["hardware"]["cpu_cores"], 16);
    EXPECT_EQ(body["hardware"].dump().find("GPU-uuid"), std::string::npos);

    // The first request carried the earlier state, log streaming on.
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["log_streaming"], true);
    EXPECT_EQ(make("")->GetState(), (State{.Accepted = true, .HardwareStats = true}));
}

TEST_F(ConsentTest, FailedSyncKeepsLocalChange) {
    TestHttpServer srv([](const HttpRequest&) {
        HttpReply r;
        r.status = 403;
        r.body = "worker key revoked";
        return r;
    });
    auto m = make(srv.URL());
    // The manager answers 403, so Accept returns an error, yet the choice is already on disk. A
    // caller must not read the error as a sign that nothing changed.
    auto st = m->Accept(true, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "manager returned 403: worker key revoked");
    EXPECT_TRUE(make("")->IsAccepted());

    auto revoked = m->Revoke();
    ASSERT_FALSE(revoked);
    // The refusal must not keep consent alive: the saved state is back to all false although the
    // manager never agreed.
    EXPECT_EQ(make("")->GetState(), State{});
}

TEST_F(ConsentTest, TransportFailureAndSetupMode) {
    // Nothing is expected to listen on port 1, so the connection fails before there is any HTTP
    // status. That gives the "sync consent" prefix and not the "manager returned" text.
    auto down = make("http://127.0.0.1:1");
    auto st = down->SyncWithManager();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("sync consent: ")) << st.error().message;
    EXPECT_TRUE(captured->Has("failed to sync consent with manager"));

    // Setup mode has no manager URL: the request cannot even be built.
    auto setup = make("");
    auto st2 = setup->SyncWithManager();
    ASSERT_FALSE(st2);
    EXPECT_TRUE(st2.error().message.starts_with("create request: ")) << st2.error().message;
}

}  // namespace
}  // namespace morvalin::consent
