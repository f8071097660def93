// The control application's library on the simulated machine: the control interface opened by
// its name, requests sent through the simulated I/O manager.
#include "host/control_client.h"

#include <string>

#include "control/control_protocol.h"
#include "platform/sim_io.h"

namespace host {

namespace {

// STATUS_SUCCESS when an enabled control interface is registered on the device.
NTSTATUS FindControlInterface(PDEVICE_OBJECT physicalDevice) {
    PZZWSTR links = nullptr;
    NTSTATUS status = IoGetDeviceInterfaces(&ControlDeviceInterface, physicalDevice, 0, &links);
    if (!NT_SUCCESS(status)) return status;
    const bool found = links[0] != 0;
    ExFreePool(links);
    return found ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // namespace

std::u16string ControlFileName() {
    const std::string name = "\\" TRELLANE_CONTROL_OPEN_NAME;
    return std::u16string(name.begin(), name.end());
}

std::unique_ptr<ControlClient> ControlClient::Open(PDEVICE_OBJECT physicalDevice, ControlAccess access,
                                                   NTSTATUS* status) {
    NTSTATUS s = FindControlInterface(physicalDevice);
    PFILE_OBJECT file = nullptr;
    if (NT_SUCCESS(s)) {
        // The interface's link leads to the device stack; the open reaches its top with the
        // part of the path after the link, which is what the driver tells control opens by.
        const ACCESS_MASK desired =
            access == ControlAccess::ReadWrite ? (FILE_GENERIC_READ | FILE_GENERIC_WRITE) : FILE_GENERIC_READ;
        s = sim::OpenFile(physicalDevice, ControlFileName(), desired, &file);
    }
    if (status) *status = s;
    if (!NT_SUCCESS(s)) return nullptr;
    return std::unique_ptr<ControlClient>(new ControlClient(file));
}

ControlClient::~ControlClient() { sim::CloseFile(file_); }

RawReply ControlClient::Send(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength) {
    RawReply reply;
    reply.output.assign(outputLength, 0);
    reply.information = 0;
    reply.status = sim::DeviceIoControl(file_, code, input.empty() ? nullptr : input.data(), (ULONG)input.size(),
                                        outputLength ? reply.output.data() : nullptr, outputLength,
                                        &reply.information);
    return reply;
}

}  // namespace host
