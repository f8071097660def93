// Win32 errors mapped back to the statuses the driver completed its requests with.
#include "tools/win32_status.h"

namespace tools {

namespace {

struct ErrorStatus {
    ULONG error;  // the Win32 error's number (winerror.h)
    NTSTATUS status;
};

// The system's translation read backwards, one row per error. Two statuses of this driver's set
// share an error there: STATUS_INVALID_DEVICE_REQUEST and STATUS_NOT_IMPLEMENTED both become
// ERROR_INVALID_FUNCTION; the driver and the port class library answer an unknown request with
// the first, so that is the one given back.
const ErrorStatus kErrors[] = {
    {0, STATUS_SUCCESS},                           // ERROR_SUCCESS
    {1, STATUS_INVALID_DEVICE_REQUEST},            // ERROR_INVALID_FUNCTION
    {2, STATUS_OBJECT_NAME_NOT_FOUND},             // ERROR_FILE_NOT_FOUND
    {5, STATUS_ACCESS_DENIED},                     // ERROR_ACCESS_DENIED
    {6, STATUS_INVALID_HANDLE},                    // ERROR_INVALID_HANDLE
    {21, STATUS_DEVICE_NOT_READY},                 // ERROR_NOT_READY
    {22, STATUS_INVALID_DEVICE_STATE},             // ERROR_BAD_COMMAND
    {31, STATUS_UNSUCCESSFUL},                     // ERROR_GEN_FAILURE
    {50, STATUS_NOT_SUPPORTED},                    // ERROR_NOT_SUPPORTED
    {87, STATUS_INVALID_PARAMETER},                // ERROR_INVALID_PARAMETER
    {122, STATUS_BUFFER_TOO_SMALL},                // ERROR_INSUFFICIENT_BUFFER
    {123, STATUS_OBJECT_NAME_INVALID},             // ERROR_INVALID_NAME
    {234, STATUS_BUFFER_OVERFLOW},                 // ERROR_MORE_DATA
    {995, STATUS_CANCELLED},                       // ERROR_OPERATION_ABORTED
    {1168, STATUS_NOT_FOUND},                      // ERROR_NOT_FOUND
    {1169, STATUS_NO_MATCH},                       // ERROR_NO_MATCH
    {1170, STATUS_PROPSET_NOT_FOUND},              // ERROR_SET_NOT_FOUND
    {1450, STATUS_INSUFFICIENT_RESOURCES},         // ERROR_NO_SYSTEM_RESOURCES
    {1784, STATUS_INVALID_BUFFER_SIZE},            // ERROR_INVALID_USER_BUFFER
    {2404, STATUS_CONNECTION_IN_USE},              // ERROR_DEVICE_IN_USE
};

// Severity error (0xC0000000) with facility 7, the native headers' wrapping of a Win32 error.
constexpr ULONG kWin32Facility = 0xC0070000;

}  // namespace

NTSTATUS StatusFromWin32Error(ULONG error) {
    for (const ErrorStatus& e : kErrors)
        if (e.error == error) return e.status;
    return (NTSTATUS)(kWin32Facility | (error & 0xFFFF));
}

ULONG Win32ErrorInStatus(NTSTATUS status) {
    const ULONG code = (ULONG)status;
    return (code & 0xFFFF0000) == kWin32Facility ? code & 0xFFFF : 0;
}

}  // namespace tools
