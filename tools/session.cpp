// One run of the command line on the simulated machine.
#include "tools/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/parameters.h"
#include "config/registry_store.h"
#include "platform/sim_registry.h"
#include "platform/verifier.h"
#include "tools/initial_settings.h"
#include "tools/status_text.h"

namespace tools {

namespace {

const char kServiceName[] = "Trellane";

std::atomic<unsigned> verifierReports{0};

void ReportVerifier(const char* message) {
    ++verifierReports;
    std::fprintf(stderr, "trellane: driver fault: %s\n", message);
}

std::string Folder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p for the default location only: a folder given with --registry must exist.
void MakeFolders(const std::string& folder) {
    std::string partial;
    for (size_t i = 0; i <= folder.size(); ++i) {
        if (i == folder.size() || (folder[i] == '/' && i != 0)) {
            partial = folder.substr(0, i);
            if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
                throw CommandError("cannot create the folder " + partial + ": " + std::strerror(errno));
        }
    }
}

// The stored cable count as the driver will read it (product key first); 1 when absent or
// outside what the driver takes.
ULONG StoredCableCount(const std::string& parametersKey) {
    std::optional<ULONG> count = sim::RegistryGetDword(kProductKeyPath, kNumCablesValue);
    if (!count) count = sim::RegistryGetDword(parametersKey, kNumCablesValue);
    return count && *count >= kMinCables && *count <= kMaxCables ? *count : 1;
}

}  // namespace

void InstallVerifierReporting() { sim::SetVerifierHandler(ReportVerifier); }
unsigned VerifierReports() { return verifierReports; }

std::string DefaultRegistryPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == 0) throw CommandError("neither XDG_CONFIG_HOME nor HOME is set; give --registry PATH");
        base = std::string(home) + "/.config";
    }
    return base + "/trellane/registry";
}

Session::Session(const std::string& registryPath, host::Clock clock) : registryPath_(registryPath) {
    std::string text;
    bool fresh = false;
    {
        std::ifstream file(registryPath, std::ios::binary);
        if (!file) {
            if (errno != ENOENT) throw CommandError("cannot read the registry file " + registryPath + ": " + std::strerror(errno));
            fresh = true;
        } else {
            std::ostringstream read;
            read << file.rdbuf();
            if (file.bad()) throw CommandError("cannot read the registry file " + registryPath);
            text = read.str();
        }
    }
    std::string folder = Folder(registryPath);
    if (fresh && registryPath == DefaultRegistryPath()) MakeFolders(folder);
    if (access(folder.c_str(), W_OK) != 0)
        throw CommandError("cannot write the registry file " + registryPath + ": the folder " + folder + " " +
                           (errno == ENOENT ? "does not exist" : std::string("is not writable: ") + std::strerror(errno)));
    // Parse before anything boots, so that a damaged file is reported and left alone.
    std::string error;
    if (!fresh && !sim::RegistryFromText(text, &error))
        throw CommandError("the registry file " + registryPath + " is damaged: " + error + " (it was left as it is)");

    host::MachineOptions options;
    options.clock = clock;
    options.serviceName = u"Trellane";
    options.prepareRegistry = [fresh, text] {
        std::string ignored;
        if (!fresh) sim::RegistryFromText(text, &ignored);
        std::string parameters = ParametersKeyPath(kServiceName);
        if (fresh) WriteInitialDriverSettings(parameters);
        ULONG cables = StoredCableCount(parameters);
        for (ULONG n = 1; n <= cables; ++n) {
            std::string cableKey = "\\Cable " + std::to_string(n);
            if (!sim::RegistryKeyExists(kProductKeyPath + cableKey) && !sim::RegistryKeyExists(parameters + cableKey))
                WriteInitialCableSettings(parameters, n);
        }
    };
    machine_ = std::make_unique<host::Machine>(options);
    NTSTATUS status = machine_->Boot();
    if (!NT_SUCCESS(status)) {
        Unload(false);
        throw CommandError("the driver did not start (" + StatusName(status) + ")");
    }
}

Session::~Session() {
    if (!finished_) {
        try {
            Unload(false);
        } catch (const CommandError& e) {
            std::fprintf(stderr, "trellane: %s\n", e.what());
        }
    }
}

host::ControlClient& Session::Control() {
    if (!control_) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        control_ = host::ControlClient::Open(machine_->Pdo(), host::ControlAccess::ReadWrite, &status);
        if (!control_) throw CommandError("cannot open the driver's control interface (" + StatusName(status) + ")");
    }
    return *control_;
}

void Session::Finish() {
    finished_ = true;
    Unload(true);
}

void Session::Unload(bool save) {
    control_.reset();
    host::UnloadReport report = machine_->Unload();
    if (!report.Clean()) {
        std::string text = report.Describe();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        for (char& c : text)
            if (c == '\n') c = ';';
        throw CommandError("the driver did not unload cleanly, the registry file was not saved: " + text);
    }
    if (verifierReports != 0) {
        if (save) throw CommandError("the driver reported faults, the registry file was not saved");
        return;
    }
    if (!save) return;
    std::string error;
    if (!sim::SaveRegistry(registryPath_, &error))
        throw CommandError("cannot save the registry file " + registryPath_ + ": " + error);
}

}  // namespace tools
