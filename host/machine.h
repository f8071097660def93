// The simulated machine: boots the driver as the system does (registry, bus device, driver
// object, DriverEntry, AddDevice, the start request), restarts the device, and unloads it with
// a report of everything the driver left behind.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/io_manager.h"

namespace host {

enum class Clock {
    Virtual,  // tests: time moves only through sim::Advance
    Real,     // the command line: the host's monotonic clock with timer and DPC threads
};

struct MachineOptions {
    Clock clock = Clock::Virtual;
    // Empty: the registry starts fresh (no settings). Otherwise the file is loaded; a file that
    // cannot be read fails the boot.
    std::string registryFile;
    // With a registryFile: written back there after the unload, so that the settings the driver
    // stored persist to the next run.
    bool saveRegistryAtUnload = false;
    // Runs after the registry was reset or loaded, before the driver's entry: a test's
    // prepared settings.
    std::function<void()> prepareRegistry;
    // The service name; the registry path handed to DriverEntry is the services key followed
    // by it. The path is passed counted and unterminated, as the system may pass it.
    std::u16string serviceName = u"Trellane";
    // Instead of the service path, when not empty (the path-length cases of the entry).
    std::u16string registryPathOverride;
    // TRUE: the bus answers the bus interface query; FALSE: the device sits on no real bus and
    // the driver supplies the interface itself.
    bool busAnswersInterface = false;
    // 0: leave the simulated system version as it is; else 0x0500 .. 0x0600.
    ULONG systemVersion = 0;
};

// What an unload left behind. Clean() is the only verdict: a machine that unloads unclean
// also reports a verifier failure (in a test: a failure of the test).
struct UnloadReport {
    NTSTATUS removeStatus = STATUS_SUCCESS;  // the remove request (success when no device was added)
    ULONG leakedPoolBlocks = 0;              // blocks allocated since the boot and still live
    std::string poolLeaks;
    ULONG openRegistryHandles = 0;
    std::string registryHandles;
    std::vector<std::string> enabledInterfaces;  // links of the device still enabled
    std::string registrySaveError;  // the save after the unload failed (saveRegistryAtUnload)
    bool devicesLeft = false;  // a device the driver made, or one attached to the bus device, outlived the unload
    bool Clean() const {
        return NT_SUCCESS(removeStatus) && leakedPoolBlocks == 0 && openRegistryHandles == 0 &&
               enabledInterfaces.empty() && !devicesLeft &&
               registrySaveError.empty();
    }
    // Every finding, one a line; empty when clean.
    std::string Describe() const;
};

// One machine at a time per process: the stand-in's registry, clocks, device interfaces and the
// driver's module state are the process's. Passive level, on the thread that drives the
// virtual clock.
class Machine {
public:
    explicit Machine(MachineOptions options = MachineOptions());
    // Unloads a machine still loaded (a leak then fails loudly as Unload does).
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Load, AddDevice and Start in turn; the first failure is returned and the machine stays
    // where it stopped (Unload cleans up from any stage).
    NTSTATUS Boot();
    // Clock, registry, bus device and driver object, then the driver's entry on a fresh image.
    NTSTATUS Load();
    // The driver's AddDevice with the bus device, as the PnP manager calls it through the
    // driver extension.
    NTSTATUS AddDevice();
    // IRP_MN_START_DEVICE to the top of the device's stack.
    NTSTATUS Start();
    // IRP_MN_QUERY_STOP_DEVICE then IRP_MN_STOP_DEVICE; the status of the first that failed.
    NTSTATUS Stop();
    // Stop, then Start.
    NTSTATUS Restart();
    // IRP_MN_QUERY_REMOVE_DEVICE and IRP_MN_REMOVE_DEVICE when a device was added, then the
    // driver's unload (when its entry succeeded and no device of it is left, as the system
    // does); then the driver object and the bus device go and the report is taken. A machine
    // that never loaded gives a clean report. After an unclean unload whatever the system
    // could not remove stays, and Unload may be called again once the cause is gone.
    [[nodiscard]] UnloadReport Unload();
    // DriverEntry again on the loaded image, as a second load of the same driver would be.
    NTSTATUS EnterAgain();

    // The bus device (the physical device object), the top of its stack (the device requests
    // are sent to), and the driver object; null before they exist or after unload.
    PDEVICE_OBJECT Pdo() const { return pdo_; }
    PDEVICE_OBJECT Top() const;
    PDRIVER_OBJECT Driver() const { return driver_; }
    // The registry path DriverEntry was given (counted, not terminated).
    const UNICODE_STRING& RegistryPath() const { return registryPath_; }
    bool Loaded() const { return entered_; }
    bool Started() const { return started_; }

private:
    MachineOptions options_;
    ULONGLONG poolMark_ = 0;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    // The path's characters with one more that is not a terminator after them, so that a
    // driver that reads past the counted length reads garbage, not a convenient NUL.
    std::vector<char16_t> pathText_;
    UNICODE_STRING registryPath_ = {};
    bool entered_ = false;  // DriverEntry succeeded and the driver has not been unloaded
    bool added_ = false;    // AddDevice succeeded
    bool started_ = false;
};

}  // namespace host
