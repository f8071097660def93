// The control commands' link to the driver installed on Windows: the adapter device found by its
// control interface class through SetupAPI, control requests sent with DeviceIoControl, and the
// cable's filters opened through the device's KSCATEGORY_AUDIO interfaces.
#pragma once

#include <memory>
#include <string>

#include "tools/driver_link.h"

namespace tools {

class WindowsControl;

class WindowsLink : public DriverLink {
public:
    // Finds the first present device that offers the control interface. Throws CommandError:
    // one line saying that no driver is installed when there is none, or why the device list
    // could not be read.
    WindowsLink();
    ~WindowsLink() override;
    WindowsLink(const WindowsLink&) = delete;
    WindowsLink& operator=(const WindowsLink&) = delete;

    host::ControlConnection& Control() override;
    NTSTATUS OpenFilter(const std::string& referenceName, std::unique_ptr<FilterLink>* filter) override;

private:
    std::wstring controlPath_;     // the control interface's path, without the open name
    std::wstring deviceInstance_;  // the device's instance id, which its audio interfaces are listed by
    std::unique_ptr<WindowsControl> control_;
};

}  // namespace tools
