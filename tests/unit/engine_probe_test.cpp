// The engine's --help probe and the command line fitted to it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backend/args.h"
#include "backend/engine_probe.h"
#include "base/files.h"

using namespace morvalin;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

// Lines as a current engine prints them (names, one space, the value hint,
// the description from column 40 or on the next line).
const char* kCurrentHelp = R"(----- common params -----

-h,    --help, --usage                  print usage and exit
-c,    --ctx-size N                     size of the prompt context (default: 0, 0 = loaded from model)
                                        (env: LLAMA_ARG_CTX_SIZE)
-b,    --batch-size N                   logical maximum batch size (default: 2048)
-ub,   --ubatch-size N                  physical maximum batch size (default: 512)
-fa,   --flash-attn [on|off|auto]       set Flash Attention use ('on', 'off', or 'auto', default: 'auto')
                                        (env: LLAMA_ARG_FLASH_ATTN)
-ngl,  --gpu-layers, --n-gpu-layers N   max. number of layers to store in VRAM, either an exact number,
                                        'auto', or 'all' (default: auto)
-m,    --model FNAME                    model path to load
-t,    --threads N                      number of CPU threads to use during generation (default: -1)
                                        (env: LLAMA_ARG_THREADS)
-tb,   --threads-batch N                number of threads to use during batch and prompt processing
                                        (default: same as --threads)
-mm,   --mmproj FILE                    path to a multimodal projector file
--embedding, --embeddings               restrict to only support embedding use case; use only with
                                        dedicated embedding models (default: disabled)
--jinja, --no-jinja                     whether to use jinja template engine for chat (default: enabled)
--chat-template-file JINJA_TEMPLATE_FILE
                                        set custom jinja chat template file

----- example-specific params -----

-np,   --parallel N                     number of server slots (default: -1, -1 = auto)
-a,    --alias STRING                   set model name aliases, comma-separated (to be used by API)
--host HOST                             ip address to listen, or bind to an UNIX socket if the address
                                        ends with .sock (default: 127.0.0.1)
--port PORT                             port to listen (default: 8080)
--metrics                               enable prometheus compatible metrics endpoint (default:
                                        disabled)
)";

// An older engine: flash attention is a switch, one slot by default, no alias.
const char* kOlderHelp = R"(
-c,    --ctx-size N                     size of the prompt context (default: 4096)
-fa,   --flash-attn                     enable Flash Attention (default: disabled)
-np,   --parallel N                     number of parallel sequences to decode (default: 1)
-ngl,  --gpu-layers, --n-gpu-layers N   number of layers to store in VRAM
--metrics                               enable prometheus compatible metrics endpoint (default:
                                        disabled)
)";

// Parses the text anew at each call, so the table rows below each hold capabilities of their own.
backend::EngineCaps current() { return backend::ParseEngineHelp(kCurrentHelp); }

}  // namespace

// Turns help texts of several shapes into capabilities and reads back what was learned. A wrong
// reading here would show up later as an engine started with an option it refuses.
TEST(EngineProbe, ReadsHelpTexts) {
    auto now = current();
    EXPECT_TRUE(now.probed);
    // The hint [on|off|auto] after the names in the help line is what tells a valued option from a
    // switch.
    EXPECT_TRUE(now.flashAttnTakesValue);
    // Taken from the description: this text gives "default: -1, -1 = auto" for --parallel, the
    // older one "default: 1".
    EXPECT_TRUE(now.parallelAuto);
    EXPECT_TRUE(now.alias);
    EXPECT_TRUE(now.metrics);
    // Nothing needs another spelling, as --n-gpu-layers is among the names offered here; the last
    // text in this test lacks it and gets a substitute.
    EXPECT_TRUE(now.spelling.empty());
    EXPECT_EQ(now.threadsFlag, "--threads");
    EXPECT_EQ(now.threadsBatchFlag, "--threads-batch");

    auto old = backend::ParseEngineHelp(kOlderHelp);
    EXPECT_TRUE(old.probed);
    // In the older text the names are followed straight by the description, with no value hint, so
    // the option is a plain switch.
    EXPECT_FALSE(old.flashAttnTakesValue);
    EXPECT_FALSE(old.parallelAuto);
    EXPECT_FALSE(old.alias);
    // The older text has no line for threads. The empty flag makes BuildArgs leave the thread
    // count out, as the older engine's row in the next test shows.
    EXPECT_EQ(old.threadsFlag, "");
    EXPECT_EQ(backend::ParseEngineHelp("-ngl N   layers\n-t N   threads\n").threadsFlag, "");  // short names only: unprobed
    // With --ctx-size present the text counts as real help, and the short -t is then accepted
    // because no long spelling is offered.
    EXPECT_EQ(backend::ParseEngineHelp("--ctx-size N   context\n-t N   threads\n").threadsFlag, "-t");
    // Having no alias, no thread options and a switch for flash attention is not listed as an
    // adaptation; these leave the command line in its plain form.
    EXPECT_TRUE(old.Adaptations().empty());

    // Texts that name none of the worker's flags tell nothing.
    for (const char* nothing : {"", "usage: server [options]\n  --verbose   talk more\n",
                                "error: invalid argument: --help\n"}) {
        // Compares the whole struct with a default one, so a single field set by accident fails.
        // The third text does contain an option, --help, yet that alone does not count as probed.
        EXPECT_EQ(backend::ParseEngineHelp(nothing), backend::EngineCaps{}) << nothing;
    }

    // Another long spelling is used; an absent --metrics is left out.
    auto other = backend::ParseEngineHelp(
        "--ctx-size N   context\n--gpu-layers N   layers\n--flash-attn=MODE   on or off\n");
    // Three known options are enough for the text to count as help.
    EXPECT_TRUE(other.probed);
    // Flag maps the name the worker normally uses to the one this engine offers. The next line
    // shows that a name offered as it is comes back unchanged.
    EXPECT_EQ(other.Flag("--n-gpu-layers"), "--gpu-layers");
    EXPECT_EQ(other.Flag("--ctx-size"), "--ctx-size");
    // The value is joined on here, as in --flash-attn=MODE, and must be recognised just like a
    // hint after a space.
    EXPECT_TRUE(other.flashAttnTakesValue);
    EXPECT_FALSE(other.metrics);
    // The vectors are compared element by element, so the order of the entries counts as well as
    // their wording.
    EXPECT_EQ(other.Adaptations(), (std::vector<std::string>{"--flash-attn takes on|off", "--metrics left out: not offered",
                                                             "--n-gpu-layers written as --gpu-layers"}));
}

// Compares whole argument vectors, which pins the order of the options and also proves that
// nothing extra was added. The same parameters are used with different capabilities to show what
// depends on the engine alone.
TEST(EngineProbe, CommandLineFitsTheEngine) {
    // The expected alias Tiny-Chat-Q8_0 is this file name without its directory and its .gguf
    // ending.
    const std::string model = "/home/owner/models/Tiny-Chat-Q8_0.gguf";
    backend::LlamaParams zero;
    backend::LlamaParams fa;
    // Values that differ from the defaults, so that each must appear in the arguments: a context
    // size of 2048 replaces the 0, and --parallel and --batch-size are written only for this set.
    fa.ContextSize = 2048;
    fa.ParallelSlots = 2;
    fa.FlashAttention = true;
    fa.BatchSize = 256;
    backend::LlamaParams emb;
    // The endpoint type is the only change from the defaults, and --embeddings is the only
    // argument it adds.
    emb.EndpointType = "embedding";
    auto older = backend::ParseEngineHelp(kOlderHelp);
    // The thread count depends on the machine and on the limits the test runs under, so the
    // expectation is computed instead of written out.
    const std::string cpus = std::to_string(backend::UsableCpus());

    struct Case {
        const char* name;
        backend::EngineCaps caps;
        backend::LlamaParams params;
        Args want;
    } cases[] = {
        {"current, defaults: slots left to the engine, flash attention said off", current(), zero,
         {"--host", "127.0.0.1", "--port", "9877", "--model", model, "--ctx-size", "0", "--n-gpu-layers", "0",
          "--alias", "Tiny-Chat-Q8_0", "--flash-attn", "off", "--threads", cpus, "--threads-batch", cpus, "--metrics"}},
        {"current, flash attention on and two slots", current(), fa,
         {"--host", "127.0.0.1", "--port", "9877", "--model", model, "--ctx-size", "2048", "--parallel", "2",
          "--n-gpu-layers", "0", "--alias", "Tiny-Chat-Q8_0", "--flash-attn", "on", "--batch-size", "256",
          "--threads", cpus, "--threads-batch", cpus, "--metrics"}},
        {"current, embeddings", current(), emb,
         {"--host", "127.0.0.1", "--port", "9877", "--model", model, "--ctx-size", "0", "--n-gpu-layers", "0",
          "--alias", "Tiny-Chat-Q8_0", "--flash-attn", "off", "--threads", cpus, "--threads-batch", cpus,
          "--embeddings", "--metrics"}},
        {"older engine: the usual form", older, fa,
         {"--host", "127.0.0.1", "--port", "9877", "--model", model, "--ctx-size", "2048", "--parallel", "2",
          "--n-gpu-layers", "0", "--flash-attn", "--batch-size", "256", "--metrics"}},
    };
    for (const auto& c : cases) EXPECT_EQ(backend::BuildArgs("9877", model, c.params, c.caps), c.want) << c.name;

    // Nothing probed: exactly the plain form, whatever the parameters.
    for (const auto& p : {zero, fa, emb})
        EXPECT_EQ(backend::BuildArgs("9877", model, p, backend::EngineCaps{}), backend::BuildArgs("9877", model, p));

    // Only the last ending goes, whatever its case: .GGUF is removed while the dot in Model.Q4
    // stays.
    EXPECT_EQ(backend::ModelAlias("/a/b/Model.Q4.GGUF"), "Model.Q4");
    // A name with neither directory nor ending passes through unchanged.
    EXPECT_EQ(backend::ModelAlias("plain"), "plain");
}

// Checks the two limits on the thread count separately: the quota text by parsing fixed strings,
// the affinity mask by really narrowing the one of this thread.
TEST(EngineProbe, ThreadCountIsTheCpusTheWorkerMayUse) {
    // A cgroup's quota over its period, rounded up; no limit reads as 0.
    struct {
        // The text holds the quota, then the period. 150000 over 100000 is 1.5 and gives 2; 50000
        // over 100000 is 0.5 and gives 1, so a small quota never rounds down to "no limit". A
        // period of 0 also gives 0 instead of a division by zero.
        const char* text;
        int want;
    } quotas[] = {{"200000 100000\n", 2}, {"150000 100000", 2}, {"50000 100000", 1}, {"max 100000\n", 0},
                  {"-1 100000", 0}, {"", 0}, {"garbage", 0}, {"100000 0", 0}};
    for (const auto& q : quotas) EXPECT_EQ(backend::CpuQuotaFromMax(q.text), q.want) << q.text;

    // The affinity set bounds the count: pinned to one CPU, the engine gets one thread.
    cpu_set_t saved;
    // The mask must be known before it is changed, or it could not be put back; hence the test
    // stops here on failure.
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    // A cpu_set_t on the stack starts with arbitrary bits, so it is cleared before one is set.
    CPU_ZERO(&one);
    // Takes the first CPU from the present mask. CPU 0 may not be in it, and the kernel refuses a
    // mask that holds no permitted CPU.
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &saved)) {
            CPU_SET(c, &one);
            break;
        }
    }
    // A pid of 0 means the calling thread, so the counts below must be taken on this same thread.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const int pinned = backend::UsableCpus();
    auto args = backend::BuildArgs("9877", "/m/x.gguf", backend::LlamaParams{}, current());
    // Put back before the results are checked, so a failed expectation cannot leave later tests
    // pinned to one CPU.
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(pinned, 1);
    // Gives the argument that follows a flag, or an empty string when the flag is absent or last,
    // so a missing value fails the comparison instead of reading past the end.
    auto after = [&](const std::string& flag) {
        auto it = std::find(args.begin(), args.end(), flag);
        return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(after("--threads"), "1");
    EXPECT_EQ(after("--threads-batch"), "1");
    EXPECT_EQ(args.back(), "--metrics");
    // Not an equality: a cgroup quota may lower the count below the number of CPUs in the mask.
    EXPECT_LE(backend::UsableCpus(), CPU_COUNT(&saved));
}

namespace {

// A tool runner that answers --help with a set outcome and counts the runs.
struct HelpRunner : base::ToolRunner {
    base::Result<base::ToolOutput> Run(const std::string& name, const std::vector<std::string>& args,
                                       const base::ToolOptions& opts) override {
        // Counted before the failure branch, so a start that fails is a run too; the cases without
        // a hash rely on this.
        ++runs;
        lastName = name;
        lastArgs = args;
        lastOpts = opts;
        if (fail) return base::Fail("exec: no such file");
        return out;
    }
    // The test rewrites the outcome between calls, and the next run answers with it.
    base::ToolOutput out;
    bool fail = false;
    int runs = 0;
    std::string lastName;
    std::vector<std::string> lastArgs;
    base::ToolOptions lastOpts;
};

}  // namespace

// Follows one probe through a first answer, a remembered answer, a new hash and several failed
// runs, using the run count to tell a remembered result from a fresh one.
TEST(EngineProbe, RunsOncePerEngineHashAndTrustsOnlyACleanExit) {
    HelpRunner runner;
    runner.out.exitStatus = 0;
    runner.out.out = kCurrentHelp;
    backend::EngineProbe probe(runner, std::chrono::milliseconds(1500));

    auto caps = probe.For("/data/backend/llama-server", "hash-a");
    EXPECT_TRUE(caps.alias);
    EXPECT_EQ(runner.lastName, "/data/backend/llama-server");
    EXPECT_EQ(runner.lastArgs, Args{"--help"});
    EXPECT_EQ(runner.lastOpts.timeout, std::chrono::milliseconds(1500));
    // The engine's own directory has to come first in the library path, so that libraries beside
    // the binary are found before others of the same name.
    EXPECT_TRUE(runner.lastOpts.extraEnv["LD_LIBRARY_PATH"].starts_with("/data/backend:"));
    // The probe leaves the choice of GPUs out of the environment it adds.
    EXPECT_EQ(runner.lastOpts.extraEnv.count("CUDA_VISIBLE_DEVICES"), 0u);

    // The same build is not asked again, even when it would now answer otherwise.
    runner.out.out = kOlderHelp;
    // The runner would now give the older text, without an alias, so equality with caps can only
    // come from the remembered result.
    EXPECT_EQ(probe.For("/data/backend/llama-server", "hash-a"), caps);
    EXPECT_EQ(runner.runs, 1);
    // A new build is.
    EXPECT_FALSE(probe.For("/data/backend/llama-server", "hash-b").alias);
    EXPECT_EQ(runner.runs, 2);

    // Refusals, time-outs and start failures tell nothing; help on standard
    // error counts; without a hash nothing is remembered.
    struct Case {
        const char* name;
        int exitStatus;
        bool timedOut;
        bool fail;
        bool onStderr;
        bool probed;
    } cases[] = {
        {"help refused", 1, false, false, false, false},
        {"help hung", 0, true, false, false, false},
        {"engine cannot start", 0, false, true, false, false},
        {"help on standard error", 0, false, false, true, true},
    };
    for (const auto& c : cases) {
        // Clears both text streams and the flags of the previous case; otherwise help left on
        // standard output would hide what standard error contributes.
        runner.out = {};
        runner.out.exitStatus = c.exitStatus;
        runner.out.timedOut = c.timedOut;
        (c.onStderr ? runner.out.err : runner.out.out) = kCurrentHelp;
        runner.fail = c.fail;
        // Each case asks twice with an empty hash. Two further runs prove that neither a success
        // nor a failure was kept.
        int before = runner.runs;
        EXPECT_EQ(probe.For("/b/llama-server", "").probed, c.probed) << c.name;
        EXPECT_EQ(probe.For("/b/llama-server", "").probed, c.probed) << c.name;
        EXPECT_EQ(runner.runs, before + 2) << c.name;
    }
}

// A real engine that closes its output but never ends is killed at the time
// limit and reaped before the probe returns.
TEST(EngineProbe, HungEngineIsKilledAndReaped) {
    auto dir = fs::path(::testing::TempDir()) / "engine_probe_hung";
    // A pid file from an earlier run would make the last check look at the wrong process.
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto exe = dir / "llama-server";
    auto pidFile = dir / "pid";
    {
        // The inner scope closes the script before it is started: Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream f(exe);
        // The shell writes its own pid, closes both outputs and then becomes sleep through exec.
        // The pid stays the same, so the file names the very process that hangs.
        f << "#!/bin/sh\necho $$ > " << pidFile.string() << "\nexec >&- 2>&-\nexec sleep 600\n";
    }
    fs::permissions(exe, fs::perms::owner_all);
    base::SystemToolRunner runner;
    backend::EngineProbe probe(runner, std::chrono::milliseconds(500));
    // Were it waited for, this would take ten minutes.
    EXPECT_FALSE(probe.For(exe.string(), "hung").probed);
    std::ifstream in(pidFile);
    pid_t pid = 0;
    in >> pid;
    // Guards the call to kill: a pid of 0 or below addresses process groups, where signal 0 could
    // succeed and mislead. For a real pid signal 0 only tests existence, and a zombie still
    // exists.
    ASSERT_GT(pid, 0);
    // Neither running nor a zombie: signalling it fails.
    EXPECT_NE(::kill(pid, 0), 0);
}
