// Finding a cable by its index, and restarting a cable topology filter's audio interface.
#include "driver/cable_lookup.h"

#include "driver/adapter.h"
#include "driver/cable.h"
#include "driver/device_state.h"
#include "platform/io_manager.h"
#include "platform/ks.h"
#include "topology/topology_miniport.h"

Cable* FindCable(Adapter* adapter, ULONG index) {
    Cable* found = nullptr;
    adapter->cables.Guard().Acquire();
    for (ListNode* node = adapter->cables.Items().head; node != nullptr; node = node->next) {
        Cable* cable = static_cast<Cable*>(node);
        if (cable->index == index) {
            found = cable;
            break;
        }
    }
    adapter->cables.Guard().Release();
    return found;
}

// The text after the last backslash of a link, or null when it has none.
static const WCHAR* LastComponent(const WCHAR* link) {
    const WCHAR* last = nullptr;
    for (const WCHAR* p = link; *p != 0; ++p) {
        if (*p == '\\') last = p + 1;
    }
    return last;
}

static BOOLEAN SameText(const WCHAR* a, const WCHAR* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

NTSTATUS RestartTopologyInterface(Cable* cable) {
    if (cable == nullptr || cable->topology == nullptr) return STATUS_INVALID_PARAMETER;
    PZZWSTR links = nullptr;
    NTSTATUS status = IoGetDeviceInterfaces(&KSCATEGORY_AUDIO, g_driver.physicalDevice, 0, &links);
    if (!NT_SUCCESS(status)) return status;

    // The last matching link counts: a re-registered subdevice appears after its old entry.
    const WCHAR* match = nullptr;
    for (const WCHAR* link = links; *link != 0;) {
        const WCHAR* name = LastComponent(link);
        if (name != nullptr && SameText(name, cable->topology->subdeviceName)) match = link;
        while (*link != 0) ++link;
        ++link;
    }

    if (match == nullptr) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    } else {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, match);
        status = IoSetDeviceInterfaceState(&name, FALSE);
        if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&name, TRUE);
    }
    ExFreePool(links);
    return status;
}
