// The unit test program's entry: runs Google Test, or, when started by
// RunChild, the one scenario it was asked for.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "support/child.h"

// Starts the test binary again through /proc/self/exe, passing a scenario's name and argument in
// two environment variables. The parent gathers the child's stdout through a pipe and its exit
// status into a ChildResult. In the child, main finds the name set, looks it up in the registry
// and returns the scenario's result without starting Google Test, so a scenario has to be
// registered before main runs.
extern char** environ;

namespace morvalin::testing {
namespace {
constexpr const char* kNameVar = "MORVALIN_TEST_CHILD";
constexpr const char* kArgVar = "MORVALIN_TEST_CHILD_ARG";

// Built on first use, so RegisterChild also works from static initializers, whatever order they
// run in.
std::map<std::string, ChildMain>& registry() {
    static std::map<std::string, ChildMain> r;
    return r;
}
}  // namespace

bool RegisterChild(const char* name, ChildMain fn) {
    registry()[name] = fn;
    return true;
}

ChildResult RunChild(const std::string& name, const std::string& arg) {
    ChildResult res;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return res;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kNameVar) + "=" + name);
    env.push_back(std::string(kArgVar) + "=" + arg);
    // Pointers are taken only once env is complete, since a later push_back could move the
    // strings.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, self, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
        ::close(p[0]);
        return res;
    }
    // Read to the end before waiting: a child that filled the pipe would otherwise block and never
    // exit.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) res.out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return res;
}

}  // namespace morvalin::testing

int main(int argc, char** argv) {
    if (const char* name = std::getenv(morvalin::testing::kNameVar)) {
        auto it = morvalin::testing::registry().find(name);
        if (it == morvalin::testing::registry().end()) return 125;
        const char* arg = std::getenv(morvalin::testing::kArgVar);
        return it->second(arg ? arg : "");
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
