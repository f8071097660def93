// One run of the command line on the simulated machine.
#include "tools/session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "config/parameters.h"
#include "config/registry_store.h"
#include "platform/sim_registry.h"
#include "platform/verifier.h"
#include "tools/cable_commands.h"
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

// Each cable up to the stored count that has no settings of its own gets the initial ones.
void GiveNewCablesInitialSettings() {
    std::string parameters = ParametersKeyPath(kServiceName);
    ULONG cables = StoredCableCount(parameters);
    for (ULONG n = 1; n <= cables; ++n) {
        std::string cableKey = "\\Cable " + std::to_string(n);
        if (!sim::RegistryKeyExists(kProductKeyPath + cableKey) && !sim::RegistryKeyExists(parameters + cableKey))
            WriteInitialCableSettings(parameters, n);
    }
}

// The text of a file; nullopt when it does not exist. Other failures throw.
std::optional<std::string> ReadWholeFile(const std::string& path, const char* what) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (errno == ENOENT) return std::nullopt;
        throw CommandError(std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno));
    }
    std::ostringstream read;
    read << file.rdbuf();
    if (file.bad()) throw CommandError(std::string("cannot read the ") + what + " " + path);
    return read.str();
}

// The loaded-driver file: comment lines (';'), then one line per accepted set request in the
// order the driver took them, "set" with the code and the input bytes in hexadecimal, then a
// line "registry" and the registry text as the driver loaded it.
const char kLoadedDriverHeader[] =
    "; The Trellane driver as it stays loaded between trellane commands: the set requests it took\n"
    "; since it loaded, then the registry it loaded from. trellane reload starts it afresh.\n";

std::string LoadedDriverText(const std::string& registry, const std::vector<Session::AcceptedSet>& sets) {
    std::string text = kLoadedDriverHeader;
    char hex[16];
    for (const Session::AcceptedSet& set : sets) {
        std::snprintf(hex, sizeof hex, "%08X", (unsigned)set.code);
        text += std::string("set ") + hex + " ";
        for (UCHAR byte : set.input) {
            std::snprintf(hex, sizeof hex, "%02X", byte);
            text += hex;
        }
        text += "\n";
    }
    return text + "registry\n" + registry;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads what LoadedDriverText wrote; a fault is reported with the file's line. The registry
// part is checked by parsing it (which replaces the stand-in's registry: call before a boot).
void ParseLoadedDriver(const std::string& path, const std::string& text, std::string* registry,
                       std::vector<Session::AcceptedSet>* sets) {
    auto damaged = [&path](size_t line, const std::string& why) {
        return CommandError("the loaded-driver file " + path + " is damaged: line " + std::to_string(line) + ": " + why +
                            " (it was left as it is; trellane reload starts the driver afresh)");
    };
    size_t at = 0, line = 0;
    bool sawRegistry = false;
    std::string lineBlanks;  // the lines before the registry, as comments, so that its line numbers stay the file's
    while (at < text.size() && !sawRegistry) {
        size_t end = text.find('\n', at);
        std::string current = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        ++line;
        lineBlanks += ";\n";
        if (current.empty() || current[0] == ';') continue;
        if (current == "registry") {
            sawRegistry = true;
            break;
        }
        Session::AcceptedSet set{};
        unsigned long code = 0;
        char* codeEnd = nullptr;
        if (current.rfind("set ", 0) != 0) throw damaged(line, "expected \"set CODE BYTES\" or \"registry\"");
        errno = 0;
        code = std::strtoul(current.c_str() + 4, &codeEnd, 16);
        if (errno != 0 || codeEnd == current.c_str() + 4 || *codeEnd != ' ' || code > 0xFFFFFFFFul)
            throw damaged(line, "the request code is not a 32-bit hexadecimal number");
        set.code = (ULONG)code;
        std::string bytes = codeEnd + 1;
        if (bytes.size() % 2 != 0) throw damaged(line, "the request bytes are not whole hexadecimal pairs");
        for (size_t i = 0; i < bytes.size(); i += 2) {
            int high = HexDigit(bytes[i]), low = HexDigit(bytes[i + 1]);
            if (high < 0 || low < 0) throw damaged(line, "the request bytes are not whole hexadecimal pairs");
            set.input.push_back((UCHAR)(high * 16 + low));
        }
        sets->push_back(std::move(set));
    }
    if (!sawRegistry) throw damaged(line, "the line \"registry\" and the registry after it are missing");
    *registry = text.substr(at);
    std::string error;
    if (!sim::RegistryFromText(lineBlanks + *registry, &error))
        throw CommandError("the loaded-driver file " + path + " is damaged: " + error +
                           " (it was left as it is; trellane reload starts the driver afresh)");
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

std::string LoadedDriverPath(const std::string& registryPath) { return registryPath + ".loaded"; }
std::string RunLockPath(const std::string& registryPath) { return registryPath + ".lock"; }

std::string RestartHint() { return "run trellane reload"; }

Session::RunLock::~RunLock() {
    if (fd >= 0) close(fd);
}

Session::Session(const std::string& registryPath, host::Clock clock, Load load) : registryPath_(registryPath) {
    std::string folder = Folder(registryPath);
    if (registryPath == DefaultRegistryPath() && access(registryPath.c_str(), F_OK) != 0) MakeFolders(folder);
    if (access(folder.c_str(), W_OK) != 0)
        throw CommandError("cannot write the registry file " + registryPath + ": the folder " + folder + " " +
                           (errno == ENOENT ? "does not exist" : std::string("is not writable: ") + std::strerror(errno)));
    // One run at a time per registry file: a second run beside a long route would otherwise
    // save over the changes the other made while it ran, or have its own saved over.
    std::string lockPath = RunLockPath(registryPath);
    lock_.fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_.fd < 0) throw CommandError("cannot open the lock file " + lockPath + ": " + std::strerror(errno));
    if (flock(lock_.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw CommandError("another trellane run is using the registry file " + registryPath +
                               "; run this again when it has finished");
        throw CommandError("cannot lock " + lockPath + ": " + std::strerror(errno));
    }
    std::optional<std::string> stored = ReadWholeFile(registryPath, "registry file");
    bool fresh = !stored;
    std::string text = stored.value_or("");
    // Parse before anything boots, so that a damaged file is reported and left alone.
    std::string error;
    if (!fresh && !sim::RegistryFromText(text, &error))
        throw CommandError("the registry file " + registryPath + " is damaged: " + error + " (it was left as it is)");

    // A new registry file is a new installation: whatever loaded-driver file lies beside it
    // belongs to an older one.
    bool resume = false;
    std::vector<AcceptedSet> replay;
    if (load == Load::Resume && !fresh) {
        std::string path = LoadedDriverPath(registryPath);
        if (std::optional<std::string> loaded = ReadWholeFile(path, "loaded-driver file")) {
            ParseLoadedDriver(path, *loaded, &loadedRegistry_, &replay);
            resume = true;
        }
    }

    host::MachineOptions options;
    options.clock = clock;
    options.serviceName = u"Trellane";
    options.prepareRegistry = [this, fresh, resume, text] {
        std::string ignored;
        if (resume)
            sim::RegistryFromText(loadedRegistry_, &ignored);
        else if (fresh)
            WriteInitialDriverSettings(ParametersKeyPath(kServiceName));
        else
            sim::RegistryFromText(text, &ignored);
        GiveNewCablesInitialSettings();
        if (!resume) loadedRegistry_ = sim::RegistryText();
    };
    machine_ = std::make_unique<host::Machine>(options);
    NTSTATUS status = machine_->Boot();
    if (!NT_SUCCESS(status)) {
        Unload(false);
        throw CommandError("the driver did not start (" + StatusName(status) + ")");
    }
    if (resume) {
        Replay(replay);
        // The registry is the file's again: a value the replay wrote stays as the file has it,
        // so an edit of the file since waits for the next load, as it would on a real machine.
        if (!sim::RegistryFromText(text, &error)) {
            Unload(false);
            throw CommandError("cannot put the registry file in place: " + error);
        }
        GiveNewCablesInitialSettings();
    }
}

// The requests go through a handle of their own, closed before the command runs, so that the
// command sees the handles it would see on a real machine.
void Session::Replay(const std::vector<AcceptedSet>& sets) {
    if (sets.empty()) return;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::unique_ptr<host::ControlClient> replay =
        host::ControlClient::Open(machine_->Pdo(), host::ControlAccess::ReadWrite, &status);
    if (!replay) {
        Unload(false);
        throw CommandError("cannot open the driver's control interface (" + StatusName(status) + ")");
    }
    for (const AcceptedSet& set : sets) {
        status = replay->Send(set.code, set.input, 0).status;
        if (!NT_SUCCESS(status)) {
            char code[16];
            std::snprintf(code, sizeof code, "%08X", (unsigned)set.code);
            replay.reset();
            Unload(false);
            throw CommandError(std::string("the driver refused a change it had taken before (request ") + code + ", " +
                               StatusName(status) + "); trellane reload starts it afresh from the registry file");
        }
        acceptedSets_.push_back(set);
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
        control_->ObserveAcceptedSets(
            [this](ULONG code, const std::vector<UCHAR>& input) { acceptedSets_.push_back({code, input}); });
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
    std::string loadedPath = LoadedDriverPath(registryPath_);
    if (!sim::WriteFileAtomically(loadedPath, LoadedDriverText(loadedRegistry_, acceptedSets_), &error,
                                  sim::RegistrySaveStep::None))
        throw CommandError("cannot save the loaded-driver file " + loadedPath + ": " + error);
}

}  // namespace tools
