// The control application's library on the simulated machine: opens the driver's control
// interface and sends the device-control requests (built and decoded in control_connection).
#pragma once

#include <memory>
#include <vector>

#include "host/control_connection.h"
#include "platform/io_manager.h"
#include "platform/ks.h"

namespace host {

enum class ControlAccess {
    Read,       // reading requests only; the driver refuses changes
    ReadWrite,  // every request
};

// One open control handle on the simulated machine. Calls run at passive level on the caller's
// thread; each request completes before its call returns.
class ControlClient : public ControlConnection {
public:
    // Finds the control interface of `physicalDevice` (it must be enabled: the device has
    // started) and opens it with the control open name. STATUS_OBJECT_NAME_NOT_FOUND when the
    // interface is not enabled, else the open's status; null on failure.
    static std::unique_ptr<ControlClient> Open(PDEVICE_OBJECT physicalDevice, ControlAccess access,
                                               NTSTATUS* status = nullptr);
    // Closes the handle: cleanup, then close.
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Any buffered code with any input, and an output buffer of outputLength bytes.
    RawReply Send(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength) override;

    PFILE_OBJECT File() const { return file_; }

private:
    explicit ControlClient(PFILE_OBJECT file) : file_(file) {}

    PFILE_OBJECT file_;
};

// The file name a control open carries: a backslash and the control open name.
std::u16string ControlFileName();

}  // namespace host
