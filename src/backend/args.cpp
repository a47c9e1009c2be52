#include "backend/args.h"

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "log/logger.h"

namespace morvalin::backend {

// Prompt layout of the speech model family served by audio engines: an
// optional system prompt, user turns wrapped in instruction markers and
// followed by the transcription marker, images as placeholders, and assistant
// turns closed with the end-of-sequence token.
const char* const kTranscriptionChatTemplate = R"TPL({{- bos_token }}
{%- if messages and messages[0]['role'] == 'system' %}
    {%- if messages[0]['content'] is string %}
        {%- set system_prompt = messages[0]['content'] %}
    {%- else %}
        {%- set system_prompt = messages[0]['content'][0]['text'] %}
    {%- endif %}
    {%- set loop_messages = messages[1:] %}
{%- else %}
    {%- set system_prompt = '' %}
    {%- set loop_messages = messages %}
{%- endif %}
{%- if system_prompt %}
    {{- '[SYSTEM_PROMPT]' + system_prompt + '[/SYSTEM_PROMPT]' }}
{%- endif %}
{%- for message in loop_messages %}
    {%- if message['role'] == 'user' %}
        {%- if message['content'] is string %}
            {{- '[INST]' + message['content'] + '[/INST][TRANSCRIBE]' }}
        {%- else %}
            {{- '[INST]' }}
            {%- for block in message['content'] %}
                {%- if block['type'] == 'text' %}
                    {{- block['text'] }}
                {%- elif block['type'] == 'image' or block['type'] == 'image_url' %}
                    {{- '[IMG]' }}
                {%- endif %}
            {%- endfor %}
            {{- '[/INST][TRANSCRIBE]' }}
        {%- endif %}
    {%- elif message['role'] == 'assistant' %}
        {{- message['content'] + eos_token }}
    {%- endif %}
{%- endfor %}
)TPL";

// An empty TMPDIR counts as unset and gives /tmp. The file name is fixed, so audio builds with the
// same TMPDIR rewrite one file.
std::string TranscriptionTemplatePath() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp && *tmp) ? tmp : "/tmp";
    return base::Join(dir, "voxtral-chat-template.jinja");
}

namespace {

// writeTemplate creates or replaces the template file with mode 0644. The
// directory is usually world-writable, so a link planted under the file's
// name is not followed.
base::Status writeTemplate(const std::string& path) {
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link; a regular file
    // already there is emptied and reused.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail("open " + path + ": " + base::ErrnoText(errno));
    const std::string data = kTranscriptionChatTemplate;
    size_t off = 0;
    while (off < data.size()) {
        // write may take fewer bytes than asked, so off advances by what was accepted; an
        // interrupted call is retried from the same offset.
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            int e = errno;
            ::close(fd);
            return base::Fail("write " + path + ": " + base::ErrnoText(e));
        }
        off += static_cast<size_t>(n);
    }
    // The mode given to open is reduced by the umask and ignored for an existing file: with umask
    // 077 a new file would get 0600. fchmod sets 0644 in both cases.
    if (::fchmod(fd, 0644) != 0) {
        int e = errno;
        ::close(fd);
        return base::Fail("chmod " + path + ": " + base::ErrnoText(e));
    }
    // close can report a delayed write error, so its result counts too.
    if (::close(fd) != 0) return base::Fail("close " + path + ": " + base::ErrnoText(errno));
    return base::Ok();
}

// firstProjector is the first "mmproj-*.gguf" file of dir in sorted order.
std::string firstProjector(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened gives the same empty result as one without a match.
    if (!d) return "";
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.size() >= std::strlen("mmproj-.gguf") && n.starts_with("mmproj-") && n.ends_with(".gguf"))
            names.push_back(n);
    }
    ::closedir(d);
    if (names.empty()) return "";
    // readdir promises no order; sorting makes the choice repeatable, so mmproj-a.gguf wins over
    // mmproj-b.gguf.
    std::sort(names.begin(), names.end());
    return base::Join(dir, names.front());
}

// cgroupQuota is the number of CPUs (rounded up) that the cgroup at dir and
// its ancestors up to root allow, or 0 without a limit. A v2 group says it
// in "cpu.max", a v1 group in "cpu.cfs_quota_us" over "cpu.cfs_period_us".
int cgroupQuota(const std::string& root, std::string dir, bool v2) {
    int tightest = 0;
    for (;;) {
        const std::string at = root + dir;
        int q = 0;
        if (v2) {
            if (auto text = base::ReadFile(base::Join(at, "cpu.max"))) q = CpuQuotaFromMax(*text);
        } else {
            auto quota = base::ReadFile(base::Join(at, "cpu.cfs_quota_us"));
            auto period = base::ReadFile(base::Join(at, "cpu.cfs_period_us"));
            if (quota && period) q = CpuQuotaFromMax(base::TrimSpace(*quota) + " " + base::TrimSpace(*period));
        }
        if (q > 0 && (tightest == 0 || q < tightest)) tightest = q;
        if (dir.empty() || dir == "/") break;
        auto slash = dir.find_last_of('/');
        dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    }
    return tightest;
}

// ownCgroupQuota follows /proc/self/cgroup to this process's CPU quota.
int ownCgroupQuota() {
    auto text = base::ReadFile("/proc/self/cgroup");
    if (!text) return 0;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // "hierarchy-id:controllers:path"; v2 has id 0 and no controllers.
        auto a = line.find(':');
        auto b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (line.substr(0, a) == "0" && controllers.empty()) {
            if (int q = cgroupQuota("/sys/fs/cgroup", path, true); q > 0) return q;
            continue;
        }
        std::istringstream names(controllers);
        std::string name;
        bool cpu = false;
        while (std::getline(names, name, ',')) cpu = cpu || name == "cpu";
        if (!cpu) continue;
        for (const auto& mount : {"/sys/fs/cgroup/" + controllers, std::string("/sys/fs/cgroup/cpu")}) {
            if (int q = cgroupQuota(mount, path, false); q > 0) return q;
        }
    }
    return 0;
}

// The engine options that read one file named by their value. Options that
// write (log, slot save path) or change who may reach the engine (host, API
// key, TLS files) are not here on purpose.
constexpr std::string_view kSidecarFlags[] = {
    "--mmproj", "--lora", "--model-draft", "--model-vocoder", "--chat-template-file", "--control-vector",
    "--grammar-file", "--json-schema-file",
};

}  // namespace

int CpuQuotaFromMax(std::string_view cpuMax) {
    std::istringstream in{std::string(cpuMax)};
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || period <= 0 || quota == "max") return 0;
    char* end = nullptr;
    long long q = std::strtoll(quota.c_str(), &end, 10);
    if (end == quota.c_str() || *end != '\0' || q <= 0) return 0;  // v1 says -1 for no limit
    return static_cast<int>(std::max<long long>(1, (q + period - 1) / period));
}

int UsableCpus() {
    int cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    if (int quota = ownCgroupQuota(); quota > 0) cpus = std::min(cpus, quota);
    return std::max(1, cpus);
}

base::Status CheckSidecarFlag(std::string_view flag) {
    if (std::find(std::begin(kSidecarFlags), std::end(kSidecarFlags), flag) != std::end(kSidecarFlags))
        return base::Ok();
    return base::Fail("sidecar flag " + base::Quote(flag) + " refused: not an engine option that takes a file");
}

namespace {

// addModelFiles adds the files beside the model: the sidecars the manager
// names, and for transcription the projector and the chat template.
void addModelFiles(std::vector<std::string>& args, const std::string& modelPath, const LlamaParams& p,
                   const EngineCaps& caps) {
    auto flag = [&](const char* ours) { return caps.Flag(ours); };
    const std::string modelDir = base::Dir(modelPath);
    bool projectorGiven = false;
    for (const auto& sc : p.Sidecars) {
        if (sc.Flag.empty() || sc.Filename.empty()) continue;
        if (auto ok = CheckSidecarFlag(sc.Flag); !ok) {
            log::Warn().Err(ok.error()).Msg("BuildArgs: sidecar left off the command line");
            continue;
        }
        args.push_back(sc.Flag);
        args.push_back(base::Join(modelDir, sc.Filename));
        if (sc.Flag == "--mmproj") projectorGiven = true;
    }

    if (p.EndpointType == "audio") {
        if (!projectorGiven) {
            if (auto proj = firstProjector(modelDir); !proj.empty()) {
                args.push_back(flag("--mmproj"));
                args.push_back(proj);
            }
        }
        const std::string tpl = TranscriptionTemplatePath();
        if (auto st = writeTemplate(tpl); !st) {
            log::Warn().Err(st.error()).Msg(
                "BuildArgs: failed to write Voxtral chat template; transcription may produce wrong output");
        } else {
            args.push_back(flag("--jinja"));
            args.push_back(flag("--chat-template-file"));
            args.push_back(tpl);
        }
    }
}

}  // namespace

std::vector<std::string> BuildArgs(const std::string& port, const std::string& modelPath, const LlamaParams& p) {
    return BuildArgs(port, modelPath, p, EngineCaps{});
}

std::vector<std::string> BuildArgs(const std::string& port, const std::string& modelPath, const LlamaParams& p,
                                   const EngineCaps& caps) {
    auto flag = [&](const char* ours) { return caps.Flag(ours); };
    std::vector<std::string> args = {
        flag("--host"),     "127.0.0.1",
        flag("--port"),     port,
        flag("--model"),    modelPath,
        flag("--ctx-size"), std::to_string(p.ContextSize),
    };
    // An engine that picks its own slot count refuses 0; left out, it chooses.
    if (!(caps.parallelAuto && p.ParallelSlots == 0)) {
        args.push_back(flag("--parallel"));
        args.push_back(std::to_string(p.ParallelSlots));
    }
    args.push_back(flag("--n-gpu-layers"));
    args.push_back(std::to_string(p.GPULayers));
    if (caps.alias) {
        args.push_back("--alias");
        args.push_back(ModelAlias(modelPath));
    }
    if (caps.flashAttnTakesValue) {
        // Said either way, so the engine's own "auto" never decides for the manager.
        args.push_back(flag("--flash-attn"));
        args.push_back(p.FlashAttention ? "on" : "off");
    } else if (p.FlashAttention) {
        args.push_back(flag("--flash-attn"));
    }
    // A micro-batch larger than the batch raises the batch to it.
    int64_t batch = std::max(p.BatchSize, p.UBatchSize);
    if (batch >= 1) {
        args.push_back(flag("--batch-size"));
        args.push_back(std::to_string(batch));
    }
    if (p.UBatchSize >= 1) {
        args.push_back(flag("--ubatch-size"));
        args.push_back(std::to_string(p.UBatchSize));
    }
    // Left to itself an engine starts a thread per CPU of the machine, and
    // threads beyond the CPUs this process may use only take turns on them.
    if (!caps.threadsFlag.empty() || !caps.threadsBatchFlag.empty()) {
        const std::string cpus = std::to_string(UsableCpus());
        for (const auto* f : {&caps.threadsFlag, &caps.threadsBatchFlag}) {
            if (f->empty()) continue;
            args.push_back(*f);
            args.push_back(cpus);
        }
    }
    if (p.EndpointType == "embeddings" || p.EndpointType == "embedding") args.push_back(flag("--embeddings"));

    addModelFiles(args, modelPath, p, caps);
    if (caps.metrics) args.push_back(flag("--metrics"));
    return args;
}

}  // namespace morvalin::backend
