/*
 * Tests the parts of handling a llama-server backend that need no running engine: building its
 * command line, unpacking an archive, choosing a port, and swapping or cleaning up installed
 * builds. The argument tests compare whole lists, so order counts as much as content. The archive
 * tests write their own archives with libarchive, run the extractor and then list the target
 * directory, in some cases its parent too, which shows files that landed in the wrong place. Tests
 * that need files take a directory emptied at the start, so leftovers of an earlier run do not
 * count.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "backend/args.h"
#include "backend/manager.h"
#include "base/files.h"

using namespace morvalin;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

// Names must differ between tests that can run at the same time, since asking for a name wipes the
// directory it had before.
fs::path freshDir(const std::string& name) {
    auto d = fs::path(::testing::TempDir()) / ("backend_" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// The flags that lead the expected lists. Zeros are written out, not left off, and port 9877 has
// to match the first argument the tests pass to BuildArgs.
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
    // A batch below the micro-batch is raised to it: 512 with a micro-batch of 1024 comes out as
    // --batch-size 1024. Without a micro-batch, the 2048 below is passed as given.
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
    // Each entry gives file name, URL and flag. The second lacks a flag and the third a file name,
    // so both are dropped, while the fourth is kept without a URL. Paths are put beside the model,
    // so proj.gguf becomes /m/proj.gguf.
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

// A flag is accepted only as an exact match: a joined value, a trailing blank, a short form or
// capitals are refused.
TEST(BuildArgs, SidecarFlagsComeFromTheFileOptionsOnly) {
    struct Case {
        const char* flag;
        bool ok;
    } cases[] = {
        {"--mmproj", true},          {"--lora", true},           {"--model-draft", true},
        {"--chat-template-file", true}, {"--control-vector", true}, {"--grammar-file", true},
        {"--api-key", false},        {"--api-key=attacker-chosen", false}, {"--host", false},
        {"--port", false},           {"--log-file", false},      {"--slot-save-path", false},
        {"--ssl-key-file", false},   {"--mmproj=x", false},      {"--mmproj ", false},
        {"-mm", false},              {"mmproj", false},          {"--MMPROJ", false},
    };
    for (const auto& c : cases) {
        // CheckSidecarFlag reports a refused flag, whereas BuildArgs leaves out that sidecar and
        // still returns the rest, so both are held against the same table.
        EXPECT_EQ(backend::CheckSidecarFlag(c.flag).has_value(), c.ok) << c.flag;
        backend::LlamaParams p;
        p.Sidecars = {{"side.gguf", "", c.flag}};
        Args want = base6("/m/model.gguf");
        if (c.ok) want = cat(want, {c.flag, "/m/side.gguf"});
        EXPECT_EQ(backend::BuildArgs("9877", "/m/model.gguf", p), cat(want, {"--metrics"})) << c.flag;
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
    // Building the arguments has a side effect: the template is written to disk, since the flag
    // can only name a file.
    auto written = base::ReadFile(tpl);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, backend::kTranscriptionChatTemplate);
    struct stat st {};
    ASSERT_EQ(::stat(tpl.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The first projector in sorted order is used.
    for (auto n : {"mmproj-b.gguf", "mmproj-a.gguf", "mmproj-c.bin", "xmmproj-0.gguf"})
        ASSERT_TRUE(base::WriteFile((models / n).string(), "p", 0644));
    // mmproj-b.gguf is written before mmproj-a.gguf, so the pick follows the names and not the
    // order of creation.
    EXPECT_EQ(backend::BuildArgs("9877", model, audio),
              cat(base6(model), {"--mmproj", (models / "mmproj-a.gguf").string(), "--jinja",
                                 "--chat-template-file", tpl, "--metrics"}));

    // A projector given as a sidecar replaces the directory search.
    audio.Sidecars = {{"own.gguf", "", "--mmproj"}};
    // own.gguf does not exist on disk; the path is put together from the model's directory and the
    // name without a check.
    EXPECT_EQ(backend::BuildArgs("9877", model, audio),
              cat(base6(model), {"--mmproj", (models / "own.gguf").string(), "--jinja", "--chat-template-file",
                                 tpl, "--metrics"}));

    // An unwritable template location drops the template flags.
    ::setenv("TMPDIR", (tmp / "missing" / "dir").c_str(), 1);
    // With the sidecar gone the directory search applies again. --jinja goes together with the
    // template file, so both leave the list while the projector stays.
    audio.Sidecars.clear();
    EXPECT_EQ(backend::BuildArgs("9877", model, audio),
              cat(base6(model), {"--mmproj", (models / "mmproj-a.gguf").string(), "--metrics"}));

    // A link planted under the template's name is not followed.
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // The template written by the earlier calls has to go first, since a symbolic link cannot be
    // created over an existing name.
    fs::remove(tpl);
    auto victim = tmp / "victim";
    ASSERT_TRUE(base::WriteFile(victim.string(), "keep", 0644));
    fs::create_symlink(victim, tpl);
    auto args = backend::BuildArgs("9877", model, audio);
    // Two things have to hold: a template that was not written is not named on the command line,
    // and the link's target keeps its content.
    EXPECT_EQ(std::find(args.begin(), args.end(), "--chat-template-file"), args.end());
    EXPECT_EQ(*base::ReadFile(victim.string()), "keep");
    ::unsetenv("TMPDIR");
}

namespace {

// Entry of a crafted archive: a regular file, a symbolic link or a directory.
struct Entry {
    std::string name;
    char type;  // 'f', 'l', 'd'
    std::string data;  // content, or the link target
};

// Returns void because gtest's ASSERT macros need that; a failed one ends this helper, not the
// test that called it. Entries are written in the given order, which matters when one name appears
// twice.
void writeArchive(const std::string& path, bool zip, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
    }
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        if (e.type == 'f') {
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_perm(en, 0644);
            // The size is part of the entry's header, so it has to be set before the header is
            // written.
            archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        } else if (e.type == 'l') {
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_perm(en, 0777);
            archive_entry_set_symlink(en, e.data.c_str());
        } else {
            archive_entry_set_filetype(en, AE_IFDIR);
            archive_entry_set_perm(en, 0755);
        }
        ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
        if (e.type == 'f') archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
}

std::vector<std::string> listDir(const fs::path& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The hostile entries every archive test carries.
const std::vector<Entry> kHostile = {
    {"build/", 'd', ""},
    {"build/bin/llama-server", 'f', "engine"},
    {"build/lib/libggml.so", 'f', "lib"},
    {"../x", 'f', "x"},
    {"/abs/y", 'f', "y"},
    {"a/b..c", 'f', "dots"},
    {"..", 'f', "dotdot"},
};

}  // namespace

TEST(ExtractBinary, TarGzIsFlattenedAndNeverWritesOutside) {
    auto root = freshDir("tar");
    auto dir = root / "backend";
    fs::create_directories(dir);
    auto arc = (root / "a.tar.gz").string();
    auto entries = kHostile;
    // Links mixed with files: one used as a parent directory, one with a target inside the
    // archive, one whose name a later file takes, and one to the parent directory.
    entries.insert(entries.end(), {
                                      {"escape", 'l', "/"},
                                      {"escape/z", 'f', "z"},
                                      {"lib/libfoo.so.1", 'f', "foo"},
                                      {"lib/libfoo.so", 'l', "lib/libfoo.so.1"},
                                      {"hop", 'l', "../outside.txt"},
                                      {"hop", 'f', "regular now"},
                                      {"up", 'l', ".."},
                                  });
    writeArchive(arc, false, entries);
    auto exe = backend::ExtractBinary(arc, "https://x/build.tar.gz", dir.string(), "llama-server");
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_EQ(*exe, (dir / "llama-server").string());
    EXPECT_EQ(*base::ReadFile(*exe), "engine");
    // Entries keep just their last path part: ../x gives x, /abs/y gives y and escape/z gives z. A
    // last part that holds two dots is dropped, hence no b..c, and the links to / and .. leave
    // nothing behind.
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"hop", "libfoo.so", "libfoo.so.1", "libggml.so", "llama-server",
                                                      "x", "y", "z"}));
    // The target is cut to its last part as well, from lib/libfoo.so.1 to libfoo.so.1, so that the
    // link resolves inside the flattened directory.
    EXPECT_EQ(fs::read_symlink(dir / "libfoo.so"), "libfoo.so.1");
    // Had the file been written through the earlier link of the same name, hop would still be a
    // link.
    EXPECT_FALSE(fs::is_symlink(dir / "hop"));
    EXPECT_EQ(*base::ReadFile((dir / "hop").string()), "regular now");
    // Nothing beside the backend directory and the archive appeared.
    EXPECT_EQ(listDir(root), (std::vector<std::string>{"a.tar.gz", "backend"}));
    EXPECT_FALSE(fs::exists("/abs/y"));
}

TEST(ExtractBinary, ZipWritesEveryEntryAsARegularFile) {
    auto root = freshDir("zip");
    auto dir = root / "backend";
    fs::create_directories(dir);
    auto arc = (root / "a.zip").string();
    auto entries = kHostile;
    // For a ZIP the extractor makes no link: the target text is treated as the entry's content and
    // ends up in a regular file.
    entries.push_back({"lib/libfoo.so", 'l', "/etc/passwd"});
    writeArchive(arc, true, entries);
    // The primary URL decides the format.
    auto exe = backend::ExtractBinary(arc, "https://x/build.zip", dir.string(), "llama-server");
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_EQ(*base::ReadFile(*exe), "engine");
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"libfoo.so", "libggml.so", "llama-server", "x", "y"}));
    EXPECT_FALSE(fs::is_symlink(dir / "libfoo.so"));
    EXPECT_EQ(*base::ReadFile((dir / "libfoo.so").string()), "/etc/passwd");
    EXPECT_EQ(listDir(root), (std::vector<std::string>{"a.zip", "backend"}));
}

TEST(ExtractBinary, Failures) {
    auto root = freshDir("extract_fail");
    auto dir = root / "backend";
    fs::create_directories(dir);
    auto arc = (root / "nobin.tar.gz").string();
    writeArchive(arc, false, {{"lib/libggml.so", 'f', "lib"}});
    auto r = backend::ExtractBinary(arc, "https://x/b.tgz", dir.string(), "llama-server");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "llama-server not found in archive");
    EXPECT_TRUE(fs::exists(dir / "libggml.so"));  // the other files are written

    // A ZIP served for a URL that does not end in .zip is read as tar.gz.
    auto zip = (root / "b.zip").string();
    writeArchive(zip, true, {{"llama-server", 'f', "e"}});
    r = backend::ExtractBinary(zip, "https://x/b", dir.string(), "llama-server");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("gzip open: ")) << r.error().message;

    // The reverse mix-up, gzip data under a .zip URL. The format is not guessed from the content,
    // so the error names the opener that the URL chose.
    r = backend::ExtractBinary(arc, "https://x/b.zip", dir.string(), "llama-server");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("zip open: ")) << r.error().message;
}

TEST(SelectPort, PreferredFallbackAndDefault) {
    // Hold a port so that it is taken.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0, so the kernel picks a free port at bind, and getsockname below tells
    // which.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int taken = ntohs(a.sin_port);
    int chosen = std::stoi(backend::SelectPort(std::to_string(taken)));
    EXPECT_GE(chosen, 8850);
    EXPECT_LE(chosen, 8890);
    ::close(fd);
    // Once free again, the preferred port is used.
    EXPECT_EQ(backend::SelectPort(std::to_string(taken)), std::to_string(taken));

    // Unusable texts mean 9877 (when it is free on this machine).
    for (const char* p : {"abc", "0", "-3", ""}) {
        std::string got = backend::SelectPort(p);
        // 9877 may be in use on the machine running the tests, and then the same fallback range
        // applies as for a taken port.
        if (got != "9877") {
            int n = std::stoi(got);
            EXPECT_TRUE(n >= 8850 && n <= 8890) << p << " -> " << got;
        }
    }
}

TEST(BackendHelpers, FileTailAndOrphanSearch) {
    auto root = freshDir("helpers");
    std::string log;
    for (int i = 1; i <= 100; ++i) log += "line " + std::to_string(i) + "\n";
    auto path = (root / "engine.log").string();
    ASSERT_TRUE(base::WriteFile(path, "\n\n" + log + "\n  ", 0644));
    // The blanks around the log are trimmed before lines are counted, so the last 80 of 100 lines
    // start at 100 - 80 + 1 = 21. Counting first would let the blank end use up places.
    std::string tail = backend::ReadFileTail(path, 80);
    EXPECT_TRUE(tail.starts_with("line 21\n"));
    EXPECT_TRUE(tail.ends_with("\nline 100"));
    EXPECT_EQ(backend::ReadFileTail((root / "missing").string(), 80), "");
    ASSERT_TRUE(base::WriteFile(path, " \n ", 0644));
    EXPECT_EQ(backend::ReadFileTail(path, 80), "");

    // A fake process table: only the pid whose exe link names the binary exactly.
    auto proc = root / "proc";
    // 101 has the right name in another directory, 102 carries the suffix Linux adds once a
    // running program's file is deleted, and self is not a number. That leaves 100.
    for (auto [pid, exe] : std::vector<std::pair<std::string, std::string>>{
             {"100", "/data/backend/llama-server"},
             {"101", "/other/llama-server"},
             {"102", "/data/backend/llama-server (deleted)"},
             {"self", "/data/backend/llama-server"}}) {
        fs::create_directories(proc / pid);
        fs::create_symlink(exe, proc / pid / "exe");
    }
    EXPECT_EQ(backend::FindOrphanPIDs("/data/backend/llama-server", proc.string()), std::vector<pid_t>{100});
}

TEST(ExtractBinary, StopsPastItsSizeOrEntryLimitInBothFormats) {
    // Zeros compress to far less than 1000 bytes, so the limit trips only if it counts what comes
    // out, 65536 bytes, and not the size of the archive.
    const std::string big(64 * 1024, '\0');
    std::vector<Entry> many;
    for (int i = 0; i < 20; ++i) {
        // Appended rather than "f" + …: GCC 12 at -O3 warns falsely about the
        // inlined insert of operator+.
        std::string name = "f";
        name += std::to_string(i);
        many.push_back({name, 'f', "x"});
    }
    // Placed last, as entry 21, so that a limit of 10 is reached before it.
    many.push_back({"llama-server", 'f', "e"});
    struct Case {
        bool zip;
        std::vector<Entry> entries;
        // Bytes first, then entries: {1000, 100} trips on size and {1 << 20, 10} on count, so each
        // case can hit just one of the two.
        backend::ExtractLimits limits;
        std::string error;
    } cases[] = {
        {false, {{"llama-server", 'f', big}}, {1000, 100}, "extract llama-server: archive unpacks to more than 1000 bytes"},
        {true, {{"llama-server", 'f', big}}, {1000, 100}, "extract llama-server: archive unpacks to more than 1000 bytes"},
        {false, many, {1 << 20, 10}, "archive has more than 10 entries"},
        {true, many, {1 << 20, 10}, "archive has more than 10 entries"},
    };
    for (const auto& c : cases) {
        auto root = freshDir("limits");
        auto dir = root / "backend";
        fs::create_directories(dir);
        const std::string url = c.zip ? "https://x/b.zip" : "https://x/b.tar.gz";
        auto arc = (root / "a").string();
        writeArchive(arc, c.zip, c.entries);
        auto r = backend::ExtractBinary(arc, url, dir.string(), "llama-server", c.limits);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
        // The entry that went past the limit is not left half-written.
        EXPECT_FALSE(fs::exists(dir / "llama-server")) << c.error;
        // Within the limits the same archive installs.
        auto ok = backend::ExtractBinary(arc, url, dir.string(), "llama-server", {1 << 20, 100});
        // 65536 bytes or 21 entries fit into 1 << 20 and 100. The target directory is the same as
        // before, so files from the stopped run must not get in the way.
        EXPECT_TRUE(ok) << c.error;
    }
}

TEST(InstallFiles, SwapReplacesTheBuildWholeAndKeepsEngineLogs) {
    auto root = freshDir("swap");
    auto dir = root / "backend", fresh = root / "backend.new-abc";
    fs::create_directories(dir);
    fs::create_directories(fresh);
    ASSERT_TRUE(base::WriteFile((dir / "llama-server").string(), "old", 0755));
    ASSERT_TRUE(base::WriteFile((dir / "libold.so").string(), "old", 0644));
    ASSERT_TRUE(base::WriteFile((dir / "llama-server-tester.log").string(), "log", 0644));
    ASSERT_TRUE(base::WriteFile((fresh / "llama-server").string(), "new", 0755));
    ASSERT_TRUE(backend::SwapInBuild(fresh.string(), dir.string()));
    EXPECT_EQ(listDir(root), std::vector<std::string>{"backend"});
    // libold.so is gone because the new build replaces the directory and is not merged into it.
    // The log, present only in the old build, is carried over.
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"llama-server", "llama-server-tester.log"}));
    EXPECT_EQ(*base::ReadFile((dir / "llama-server").string()), "new");
}

TEST(InstallFiles, StartRemovesLeftoversAndRestoresABuildSetAside) {
    auto root = freshDir("stale");
    // A kill between the two renames of an install on a file system without
    // an exchange: no backend directory, the old build set aside.
    fs::create_directories(root / "backend.old-x");
    ASSERT_TRUE(base::WriteFile((root / "backend.old-x" / "llama-server").string(), "old", 0755));
    // An archive left inside the build set aside has to disappear when that build becomes the
    // backend directory again.
    ASSERT_TRUE(base::WriteFile((root / "backend.old-x" / "backend-archive-q1w2e3").string(), "arc", 0600));
    fs::create_directories(root / "backend.new-y");
    // Deleted and not taken as the backend, although it too holds a llama-server: a directory with
    // this prefix may be only partly unpacked.
    ASSERT_TRUE(base::WriteFile((root / "backend.new-y" / "llama-server").string(), "half", 0755));
    ASSERT_TRUE(base::WriteFile((root / "config.json.tmp").string(), "{", 0600));
    ASSERT_TRUE(base::WriteFile((root / "config.json").string(), "{}", 0600));
    ASSERT_TRUE(base::WriteFile((root / "worker-state.yaml.tmp").string(), "s", 0600));
    // A model's partial download and the hash state kept beside it.
    ASSERT_TRUE(base::WriteFile((root / "m.gguf.tmp").string(), "part", 0644));
    ASSERT_TRUE(base::WriteFile((root / "m.gguf.tmp.sha256state").string(), "state", 0600));
    backend::CleanStaleInstallFiles(root.string());
    // The partial model, its hash state and config.json.tmp are removed, but worker-state.yaml.tmp
    // stays, so the .tmp ending alone does not condemn a file.
    EXPECT_EQ(listDir(root), (std::vector<std::string>{"backend", "config.json", "worker-state.yaml.tmp"}));
    EXPECT_EQ(listDir(root / "backend"), std::vector<std::string>{"llama-server"});
    EXPECT_EQ(*base::ReadFile((root / "backend" / "llama-server").string()), "old");
}
