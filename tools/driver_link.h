// The driver as the control commands (info, cables, set, topology) reach it. The commands are
// one source for both programs: on Linux the link is the simulated machine of a session
// (simulated_link.h), on Windows the installed driver found through its device interfaces
// (windows/windows_link.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/control_connection.h"
#include "host/ks_property.h"
#include "tools/command_error.h"

namespace tools {

// An open filter of a cable, for kernel-streaming property requests.
class FilterLink {
public:
    virtual ~FilterLink() = default;
    // A KSPROPERTY (set, id, verb) with `instance` after it, and a value buffer of valueSize bytes.
    virtual host::PropertyResult Property(const GUID& set, ULONG id, ULONG verb, const std::vector<UCHAR>& instance,
                                          ULONG valueSize) = 0;
};

class DriverLink {
public:
    virtual ~DriverLink() = default;
    // A control handle that may send every request, opened on first use. Throws CommandError
    // when it cannot be opened.
    virtual host::ControlConnection& Control() = 0;
    // The driver's filter whose KSCATEGORY_AUDIO interface carries the reference string
    // `referenceName` ("wave1", "topo1"). STATUS_OBJECT_NAME_NOT_FOUND when the driver offers
    // none by that name, else the open's status.
    virtual NTSTATUS OpenFilter(const std::string& referenceName, std::unique_ptr<FilterLink>* filter) = 0;
};

}  // namespace tools
