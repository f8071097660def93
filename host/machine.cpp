// The simulated machine: boot, restart and unload of the driver, as the system drives them.
#include "host/machine.h"

#include <cstdio>

#include "driver/driver_entry.h"
#include "platform/sim.h"
#include "platform/sim_clock.h"
#include "platform/sim_io.h"
#include "platform/sim_registry.h"
#include "platform/verifier.h"

namespace host {

namespace {

constexpr char kServicesKey[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? (char)c : '?';
    return out;
}

std::string Hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", (unsigned)status);
    return text;
}

}  // namespace

std::string UnloadReport::Describe() const {
    std::string text;
    if (!NT_SUCCESS(removeStatus)) text += "the remove request failed with " + Hex(removeStatus) + "\n";
    if (leakedPoolBlocks != 0)
        text += std::to_string(leakedPoolBlocks) + " pool blocks leaked:\n" + poolLeaks + (poolLeaks.empty() || poolLeaks.back() == '\n' ? "" : "\n");
    if (openRegistryHandles != 0)
        text += std::to_string(openRegistryHandles) + " registry handles left open:\n" + registryHandles +
                (registryHandles.empty() || registryHandles.back() == '\n' ? "" : "\n");
    if (!registrySaveError.empty()) text += "the registry was not saved: " + registrySaveError + "\n";
    if (devicesLeft) text += "a device outlived the unload (driver object or bus device kept)\n";
    for (const std::string& link : enabledInterfaces) text += "interface still enabled: " + link + "\n";
    return text;
}

Machine::Machine(MachineOptions options) : options_(std::move(options)) {}

Machine::~Machine() {
    if (pdo_ != nullptr || driver_ != nullptr) (void)Unload();  // an unclean unload reports itself
}

PDEVICE_OBJECT Machine::Top() const {
    PDEVICE_OBJECT top = pdo_;
    while (top != nullptr && top->AttachedDevice != nullptr) top = top->AttachedDevice;
    return top;
}

NTSTATUS Machine::Boot() {
    NTSTATUS status = Load();
    if (NT_SUCCESS(status)) status = AddDevice();
    if (NT_SUCCESS(status)) status = Start();
    return status;
}

NTSTATUS Machine::Load() {
    if (driver_ != nullptr) return STATUS_IMAGE_ALREADY_LOADED;  // EnterAgain is the second entry
    if (options_.clock == Clock::Virtual)
        sim::UseVirtualClock();
    else
        sim::UseRealClock();
    if (options_.systemVersion != 0) sim::SetSystemVersion(options_.systemVersion);

    if (options_.registryFile.empty()) {
        sim::ResetRegistry();
    } else {
        std::string error;
        if (!sim::LoadRegistry(options_.registryFile, &error)) {
            sim::VerifierFailure("machine: registry file %s: %s", options_.registryFile.c_str(), error.c_str());
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    // The service key the system made when the driver was installed.
    std::string serviceKey = kServicesKey + Narrow(options_.serviceName);
    if (!sim::RegistryKeyExists(serviceKey)) sim::RegistryCreateKey(serviceKey);
    if (options_.prepareRegistry) options_.prepareRegistry();

    // A machine switched on: no interface registered by an earlier one.
    sim::ResetDeviceInterfaces();
    poolMark_ = sim::PoolSerial();

    sim::BusOptions bus;
    bus.answerBusInterface = options_.busAnswersInterface;
    pdo_ = sim::CreateBusDevice(bus);
    driver_ = sim::CreateDriverObject(u"\\Driver\\" + options_.serviceName);
    if (pdo_ == nullptr || driver_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    std::u16string path = options_.registryPathOverride;
    if (path.empty()) {
        std::string key = kServicesKey;
        path.assign(key.begin(), key.end());
        path += options_.serviceName;
    }
    pathText_.assign(path.begin(), path.end());
    pathText_.push_back(u'#');  // not a terminator: the length alone bounds the path
    registryPath_.Buffer = reinterpret_cast<PWSTR>(pathText_.data());
    registryPath_.Length = (USHORT)(path.size() * sizeof(WCHAR));
    registryPath_.MaximumLength = registryPath_.Length;

    // A fresh image for every load, as the system gives one.
    DriverResetForImageLoad();
    NTSTATUS status = DriverEntry(driver_, &registryPath_);
    entered_ = NT_SUCCESS(status);
    return status;
}

NTSTATUS Machine::AddDevice() {
    if (!entered_ || driver_->DriverExtension->AddDevice == nullptr) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = driver_->DriverExtension->AddDevice(driver_, pdo_);
    added_ = NT_SUCCESS(status);
    return status;
}

NTSTATUS Machine::Start() {
    if (!added_) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = sim::SendPnp(Top(), IRP_MN_START_DEVICE);
    started_ = NT_SUCCESS(status);
    return status;
}

NTSTATUS Machine::Stop() {
    if (!added_) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = sim::SendPnp(Top(), IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(status)) return status;
    status = sim::SendPnp(Top(), IRP_MN_STOP_DEVICE);
    if (NT_SUCCESS(status)) started_ = false;
    return status;
}

NTSTATUS Machine::Restart() {
    NTSTATUS status = Stop();
    return NT_SUCCESS(status) ? Start() : status;
}

NTSTATUS Machine::EnterAgain() {
    if (driver_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
    return DriverEntry(driver_, &registryPath_);
}

UnloadReport Machine::Unload() {
    UnloadReport report;
    if (added_) {
        NTSTATUS status = sim::SendPnp(Top(), IRP_MN_QUERY_REMOVE_DEVICE);
        if (NT_SUCCESS(status)) status = sim::SendPnp(Top(), IRP_MN_REMOVE_DEVICE);
        report.removeStatus = status;
        // A refused removal leaves the device as it was; a later Unload tries again.
        if (NT_SUCCESS(status)) added_ = started_ = false;
    }
    // The system unloads a driver only once its last device is gone; a device the removal left
    // keeps the driver loaded (and shows in the report).
    if (entered_ && driver_->DeviceObject == nullptr) {
        if (driver_->DriverUnload != nullptr) driver_->DriverUnload(driver_);
        entered_ = false;
    }

    for (const sim::DeviceInterface& i : sim::DeviceInterfaces())
        if (i.enabled && i.physicalDevice == pdo_) report.enabledInterfaces.push_back(Narrow(i.link));

    // The system's own objects go last. One still holding a device of the driver is left in
    // place (deleting it would be a second fault) and shows as a leak.
    if (driver_ != nullptr && driver_->DeviceObject == nullptr) {
        sim::DeleteDriverObject(driver_);
        driver_ = nullptr;
    }
    if (pdo_ != nullptr && pdo_->AttachedDevice == nullptr) {
        sim::DeleteBusDevice(pdo_);
        pdo_ = nullptr;
    }
    // What is left stays for a later Unload to try again.
    if (driver_ != nullptr || pdo_ != nullptr) report.devicesLeft = true;

    report.leakedPoolBlocks = sim::PoolLiveBlocksSince(poolMark_);
    if (report.leakedPoolBlocks != 0) report.poolLeaks = sim::PoolLeakReport(poolMark_);
    report.openRegistryHandles = sim::RegistryOpenHandles();
    if (report.openRegistryHandles != 0) report.registryHandles = sim::RegistryHandleReport();
    if (options_.saveRegistryAtUnload && !options_.registryFile.empty() && report.openRegistryHandles == 0) {
        std::string error;
        if (!sim::SaveRegistry(options_.registryFile, &error)) report.registrySaveError = error.empty() ? "failed" : error;
    }

    if (!report.Clean()) sim::VerifierFailure("machine unload left things behind:\n%s", report.Describe().c_str());
    return report;
}

}  // namespace host
