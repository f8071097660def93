// One run of the command line on the simulated machine: the registry file read (or a new one
// made from the initial settings), the driver booted from it, and at the end unloaded and the
// file saved in one piece.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "host/control_client.h"
#include "host/machine.h"
#include "tools/command_error.h"

namespace tools {

// $XDG_CONFIG_HOME/trellane/registry, else ~/.config/trellane/registry.
std::string DefaultRegistryPath();

class Session {
public:
    // Reads the registry file: a file that does not exist starts a new registry with the initial
    // settings; one that cannot be read or parsed is refused (CommandError naming the file and
    // the line), and is never written. Then boots the driver on the chosen clock. A cable
    // number the driver will create that has no settings of its own yet is given the initial
    // ones, as the installer gives them to the first.
    Session(const std::string& registryPath, host::Clock clock);
    // Unloads without saving when Finish was not called (a failed command).
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    host::Machine& Machine() { return *machine_; }
    // A read-write control handle, opened on first use.
    host::ControlClient& Control();

    // Closes the control handle, unloads the driver and, when the unload left nothing behind,
    // saves the registry file. Throws CommandError describing what the unload left behind or
    // why the file could not be saved.
    void Finish();

private:
    void Unload(bool save);

    std::string registryPath_;
    std::unique_ptr<host::Machine> machine_;
    std::unique_ptr<host::ControlClient> control_;
    bool finished_ = false;
};

// Verifier reports while the machine runs are collected (not fatal) and printed to standard
// error; a run that had one fails. Installed once by main.
void InstallVerifierReporting();
unsigned VerifierReports();

}  // namespace tools
