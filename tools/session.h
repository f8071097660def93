// One run of the command line on the simulated machine. On a real machine the driver stays
// loaded between two runs of a control application: what it read at its load stays in effect,
// and the changes it took since are in its memory, whatever the registry holds now. The
// simulated machine cannot stay up between two processes, so a run rebuilds that driver: it
// boots from the registry as the driver last loaded it, replays the accepted set requests
// since, and then puts the registry file's contents in place. Both are kept beside the
// registry file, in the loaded-driver file (registry path + ".loaded"). `reload` drops them and
// loads the driver from the registry file, as unloading and loading it would.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/control_client.h"
#include "host/machine.h"
#include "tools/command_error.h"

namespace tools {

// $XDG_CONFIG_HOME/trellane/registry, else ~/.config/trellane/registry.
std::string DefaultRegistryPath();
// Where the loaded driver of a registry file is kept.
std::string LoadedDriverPath(const std::string& registryPath);
// The file a run holds an exclusive lock on while it uses a registry file.
std::string RunLockPath(const std::string& registryPath);

enum class Load {
    Resume,  // the driver as the last run left it loaded
    Afresh,  // unload it and load it from the registry file
};

class Session {
public:
    // Reads the registry file: a file that does not exist starts a new registry with the initial
    // settings; one that cannot be read or parsed is refused (CommandError naming the file and
    // the line), and is never written. The loaded-driver file is read the same way, unless the
    // load is afresh, the registry file is new or there is none (the driver then loads now).
    // Then boots the driver on the chosen clock. A cable number the driver will create that has
    // no settings of its own yet is given the initial ones, as the installer gives them to the
    // first.
    Session(const std::string& registryPath, host::Clock clock, Load load = Load::Resume);
    // Unloads without saving when Finish was not called (a failed command).
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    host::Machine& Machine() { return *machine_; }
    // A read-write control handle, opened on first use.
    host::ControlClient& Control();

    // Closes the control handle, unloads the driver and, when the unload left nothing behind,
    // saves the registry file, then the loaded-driver file. Throws CommandError describing what
    // the unload left behind or why a file could not be saved.
    void Finish();

    // A set request the driver accepted, as it was sent.
    struct AcceptedSet {
        ULONG code;
        std::vector<UCHAR> input;
    };

private:
    void Unload(bool save);
    void Replay(const std::vector<AcceptedSet>& sets);

    struct RunLock {
        int fd = -1;
        ~RunLock();
    };

    RunLock lock_;  // first, so that it is let go last
    std::string registryPath_;
    // The registry as the driver loaded it, and the set requests it accepted since.
    std::string loadedRegistry_;
    std::vector<AcceptedSet> acceptedSets_;
    std::unique_ptr<host::Machine> machine_;
    std::unique_ptr<host::ControlClient> control_;
    bool finished_ = false;
};

// Verifier reports while the machine runs are collected (not fatal) and printed to standard
// error; a run that had one fails. Installed once by main.
void InstallVerifierReporting();
unsigned VerifierReports();

}  // namespace tools
