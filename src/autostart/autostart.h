#pragma once
// Manager makes the worker start when the owner logs in, as a systemd user
// service: a unit file in the owner's systemd user folder, enabled or
// disabled with "systemctl --user".
#include <functional>
#include <map>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec.h"

namespace morvalin::autostart {

inline constexpr const char* kUnitName = "morvalin-client.service";
// The unit reads the variables that configured the run from this file in the
// data directory (0600: the worker key is among them).
inline constexpr const char* kEnvFileName = "autostart.env";

// ConfiguringEnvironment picks, from the process's environment, the
// variables that configure the worker and are set.
std::map<std::string, std::string> ConfiguringEnvironment(
    const std::function<const char*(const char*)>& getenv = [](const char* n) { return std::getenv(n); });

// EnvFileText is the environment file's text: one NAME="value" line each,
// quoted so that the service manager reads the value back unchanged.
std::string EnvFileText(const std::map<std::string, std::string>& vars);

class Manager {
public:
    using HomeFunc = std::function<base::Result<std::string>()>;
    using LookPathFunc = std::function<std::string(const std::string&)>;

    // execPath is the running executable with symbolic links resolved; args
    // are the program's arguments after its name. home finds the owner's home
    // folder and lookPath finds a tool on the search path.
    Manager(std::string execPath, std::vector<std::string> args, base::ToolRunner& runner,
            HomeFunc home = UserHomeDir, LookPathFunc lookPath = base::LookPath);

    const std::string& ExecPath() const { return execPath_; }
    bool IsSupported() const;
    bool IsEnabled() const;
    base::Status Enable();
    base::Status Disable();

    // SetEnvironment names the environment file the unit reads and the
    // variables to keep in it. With an environment file set, the unit names it.
    void SetEnvironment(std::string envFile, std::map<std::string, std::string> vars);
    // RefreshEnvironment rewrites the environment file when start on login is
    // on and the variables differ from what the file holds; variables the
    // file has and this run does not set are kept.
    base::Status RefreshEnvironment();

    // UnitPath is the unit file in the owner's systemd user folder.
    base::Result<std::string> UnitPath() const;
    // GenerateServiceUnit is the unit file text.
    std::string GenerateServiceUnit() const;

    // UserHomeDir is $HOME, or the password database's entry for this user.
    static base::Result<std::string> UserHomeDir();

private:
    // systemctl runs "systemctl --user args..." and returns its combined output,
    // or the error "text: output: cause".
    base::Result<std::string> systemctl(const std::vector<std::string>& args, const std::string& failText) const;

    base::Status writeEnvFile() const;

    std::string execPath_;
    std::vector<std::string> args_;
    std::string envFile_;
    std::map<std::string, std::string> envVars_;
    base::ToolRunner& runner_;
    HomeFunc home_;
    LookPathFunc lookPath_;
};

// New builds the process's manager from the running executable and args.
std::unique_ptr<Manager> New(std::vector<std::string> args);

}  // namespace morvalin::autostart
