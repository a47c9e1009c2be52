/*
 * Pins down how GPUs are lent or kept back, how that choice is stored, and which device variables
 * follow from it. The lending tests give a Lending object a made-up GPU list and a temporary
 * directory, then check its flags and the saved gpus.json. A second object on the same directory
 * stands for a restart. The environment table calls DeviceEnv on hand-built rows and needs no
 * disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "gpus/gpus.h"
#include "support/temp_dir.h"

using namespace morvalin;
using morvalin::testing::TempDir;

namespace {

// Unequal memory sizes let a sum show which GPU was counted: 24576 + 16384 = 40960 with both lent,
// 16384 once GPU 0 is kept.
std::vector<hw::GPU> twoNvidia() {
    return {{0, "GPU-aaaa", "RTX 3090", 24576, "nvidia"}, {1, "GPU-bbbb", "RTX 3090", 16384, "nvidia"}};
}

std::vector<bool> lentFlags(const gpus::Lending& l) {
    std::vector<bool> out;
    for (const auto& r : l.List()) out.push_back(r.lent);
    return out;
}

}  // namespace

TEST(GpuLending, EveryGPULentUntilTheOwnerKeepsOneAndTheChoiceIsSaved) {
    TempDir dir;
    {
        gpus::Lending l(twoNvidia(), dir.path());
        EXPECT_EQ(lentFlags(l), (std::vector<bool>{true, true}));
        EXPECT_TRUE(l.LentIndices().empty()) << "nothing restricted while all are lent";
        EXPECT_EQ(l.LentVRAMMB(), 40960);

        auto changed = l.Set({{0, false}});
        // Set answers twice: whether it accepted the choice, and inside that whether anything
        // changed. The first must hold before the value is read.
        ASSERT_TRUE(changed);
        EXPECT_TRUE(*changed);
        EXPECT_EQ(l.LentIndices(), (std::vector<int64_t>{1}));
        EXPECT_EQ(l.LentVRAMMB(), 16384);
        EXPECT_FALSE(*l.Set({{0, false}})) << "the same choice again changes nothing";
    }
    EXPECT_EQ(base::ReadFile(dir / "gpus.json").value(), "{\n  \"kept\": [\n    \"GPU-aaaa\"\n  ]\n}\n");
    EXPECT_FALSE(base::Exists(dir / "gpus.json.tmp"));

    // A restart keeps the choice; the kept GPU is found by its UUID even
    // when the tool lists it at another place.
    auto swapped = twoNvidia();
    // Index 0 now carries GPU-bbbb and index 1 GPU-aaaa, so a choice matched by index would give
    // {false, true} here.
    std::swap(swapped[0].UUID, swapped[1].UUID);
    gpus::Lending again(swapped, dir.path());
    EXPECT_EQ(lentFlags(again), (std::vector<bool>{true, false}));
}

TEST(GpuLending, RefusesToLendNoneAndUnknownGPUs) {
    TempDir dir;
    gpus::Lending l(twoNvidia(), dir.path());
    // With GPU 1 already kept, naming GPU 0 alone leaves nothing lent, so Set has to judge a
    // choice merged with the present flags.
    ASSERT_TRUE(l.Set({{1, false}}));
    for (const auto& choice : std::vector<std::map<int64_t, bool>>{{{0, false}}, {{0, false}, {1, false}}}) {
        auto r = l.Set(choice);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "at least one GPU must be lent; pause the worker instead");
    }
    auto unknown = l.Set({{7, true}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "no GPU with index 7");
    EXPECT_EQ(lentFlags(l), (std::vector<bool>{true, false})) << "a refused choice changes nothing";
    EXPECT_EQ(base::ReadFile(dir / "gpus.json").value(), "{\n  \"kept\": [\n    \"GPU-bbbb\"\n  ]\n}\n");
}

TEST(GpuLending, UnreadableOrLendNothingFilesLendEverything) {
    // The last content is valid JSON but keeps both GPUs, a state Set refuses, so loading falls
    // back to lending both.
    for (const std::string content : {"not json", "{\"kept\": 5}", "{\"kept\": [\"GPU-aaaa\", \"GPU-bbbb\"]}"}) {
        SCOPED_TRACE(content);
        TempDir dir;
        ASSERT_TRUE(base::WriteFile(dir / "gpus.json", content, 0644));
        gpus::Lending l(twoNvidia(), dir.path());
        EXPECT_EQ(lentFlags(l), (std::vector<bool>{true, true}));
    }
}

TEST(GpuLending, DeviceEnvNamesOnlyTheLentGPUs) {
    using Env = std::map<std::string, std::string>;
    const hw::GPU nv0{0, "GPU-aaaa", "RTX", 1, "nvidia"}, nv1{1, "GPU-bbbb", "RTX", 1, "nvidia"},
        nv2{2, "", "RTX", 1, "nvidia"};
    const hw::GPU amd0{0, "", "Navi", 1, "amd"}, amd1{1, "", "Navi", 1, "amd"}, amd2{2, "", "Navi", 1, "amd"};
    struct Case {
        std::string name;
        std::vector<gpus::Row> rows;
        Env want;
    };
    // The CUDA list prefers UUIDs and the Vulkan list uses indices, so lending rows 0 and 2 gives
    // "GPU-aaaa,2" and "0,2".
    const std::vector<Case> cases = {
        {"one GPU, lent: the engine's environment is left alone", {{nv0, true}}, {}},
        {"all lent", {{nv0, true}, {nv1, true}}, {}},
        {"GPU 0 kept", {{nv0, false}, {nv1, true}},
         {{"CUDA_VISIBLE_DEVICES", "GPU-bbbb"}, {"GGML_VK_VISIBLE_DEVICES", "1"}}},
        {"a GPU without a UUID goes by its index", {{nv0, true}, {nv1, false}, {nv2, true}},
         {{"CUDA_VISIBLE_DEVICES", "GPU-aaaa,2"}, {"GGML_VK_VISIBLE_DEVICES", "0,2"}}},
        {"AMD cards by position", {{amd0, false}, {amd1, true}, {amd2, true}},
         {{"HIP_VISIBLE_DEVICES", "1,2"}, {"ROCR_VISIBLE_DEVICES", "1,2"}, {"GGML_VK_VISIBLE_DEVICES", "1,2"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(gpus::DeviceEnv(c.rows), c.want) << c.name;
}
