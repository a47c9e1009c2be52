#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "backend/args.h"
#include "base/files.h"

using namespace morvalin;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

fs::path freshDir(const std::string& name) {
    auto d = fs::path(::testing::TempDir()) / ("backend_" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

Args base6(const std::string& model, int ctx = 0, int par = 0, int ngl = 0) {
    return {"--host", "127.0.0.1", "--port", "9877", "--model", model, "--ctx-size", std::to_string(ctx),
            "--parallel", std::to_string(par), "--n-gpu-layers", std::to_string(ngl)};
}

Args cat(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(BuildArgs, NonAudioCases) {
    const std::string model = "/m/model.gguf";
    backend::LlamaParams zero;
    backend::LlamaParams tuned;
    tuned.ContextSize = 8192;
    tuned.ParallelSlots = 4;
    tuned.GPULayers = 99;
    tuned.FlashAttention = true;
    tuned.BatchSize = 512;
    tuned.UBatchSize = 1024;
    backend::LlamaParams batchOnly;
    batchOnly.BatchSize = 2048;
    backend::LlamaParams emb;
    emb.EndpointType = "embedding";
    backend::LlamaParams embs;
    embs.EndpointType = "embeddings";
    backend::LlamaParams capital;
    capital.EndpointType = "Embedding";
    backend::LlamaParams sidecars;
    sidecars.Sidecars = {{"proj.gguf", "http://x/proj", "--mmproj"},
                         {"noflag.bin", "http://x/nf", ""},
                         {"", "", "--lora"},
                         {"lora.gguf", "", "--lora"}};

    struct Case {
        const char* name;
        backend::LlamaParams params;
        Args want;
    } cases[] = {
        {"all zero", zero, cat(base6(model), {"--metrics"})},
        {"micro-batch raises batch", tuned,
         cat(base6(model, 8192, 4, 99),
             {"--flash-attn", "--batch-size", "1024", "--ubatch-size", "1024", "--metrics"})},
        {"batch without micro-batch", batchOnly, cat(base6(model), {"--batch-size", "2048", "--metrics"})},
        {"embedding", emb, cat(base6(model), {"--embeddings", "--metrics"})},
        {"embeddings", embs, cat(base6(model), {"--embeddings", "--metrics"})},
        {"letter case matters", capital, cat(base6(model), {"--metrics"})},
        {"sidecars need flag and file", sidecars,
         cat(base6(model), {"--mmproj", "/m/proj.gguf", "--lora", "/m/lora.gguf", "--metrics"})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backend::BuildArgs("9877", model, c.params), c.want) << c.name;
    }
}

TEST(BuildArgs, AudioAddsProjectorAndTemplate) {
    auto models = freshDir("audio_models");
    auto tmp = freshDir("audio_tmp");
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const std::string model = (models / "voice.gguf").string();
    const std::string tpl = (tmp / "voxtral-chat-template.jinja").string();
    backend::LlamaParams audio;
    audio.EndpointType = "audio";

    // No projector in the directory: template flags only.
    EXPECT_EQ(backend::BuildArgs("9877", model, audio),
              cat(base6(model), {"--jinja", "--chat-template-file", tpl, "--metrics"}));
    auto written = base::ReadFile(tpl);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, backend::kTranscriptionChatTemplate);
    struct stat st {};
    ASSERT_EQ(::stat(tpl.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The first projector in sorted order is used.
    for (auto n : {"mmproj-b.gguf", "mmproj-a.gguf", "mmproj-c.bin", "xmmproj-0.gguf"})
        ASSERT_TRUE(base::WriteFile((models / n).string(), "p", 0644));
    EXPECT_EQ(backend::BuildArgs("9877", model, audio),
              cat(base6(model), {"--mmproj", (models / "mmproj-a.gguf").string(), "--jinja",
                                 "--chat-template-file", tpl, "--metrics"}));

    // A projector given as a sidecar replaces the directory search.
    audio.Sidecars = {{"own.gguf", "", "--mmproj"}};
    EXPECT_EQ(backend::BuildArgs("9877", model, audio),
              cat(base6(model), {"--mmproj", (models / "own.gguf").string(), "--jinja", "--chat-template-file",
                                 tpl, "--metrics"}));

    // An unwritable template location drops the template flags.
    ::setenv("TMPDIR", (tmp / "missing" / "dir").c_str(), 1);
    audio.Sidecars.clear();
    EXPECT_EQ(backend::BuildArgs("9877", model, audio),
              cat(base6(model), {"--mmproj", (models / "mmproj-a.gguf").string(), "--metrics"}));

    // A link planted under the template's name is not followed.
    ::setenv("TMPDIR", tmp.c_str(), 1);
    fs::remove(tpl);
    auto victim = tmp / "victim";
    ASSERT_TRUE(base::WriteFile(victim.string(), "keep", 0644));
    fs::create_symlink(victim, tpl);
    auto args = backend::BuildArgs("9877", model, audio);
    EXPECT_EQ(std::find(args.begin(), args.end(), "--chat-template-file"), args.end());
    EXPECT_EQ(*base::ReadFile(victim.string()), "keep");
    ::unsetenv("TMPDIR");
}
