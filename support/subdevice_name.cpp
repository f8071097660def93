// The names a cable's miniports register their subdevices under.
#include "support/subdevice_name.h"

#include "platform/strings.h"

VOID FormatSubdeviceName(WCHAR (&name)[kSubdeviceNameChars], const char* prefix, ULONG cableIndex) {
    // The formatter leaves an exact fit or a cut unterminated, so the last character is the
    // terminator whatever it does; a cut (a prefix longer than the room) leaves no name.
    name[kSubdeviceNameChars - 1] = 0;
    if (_snwprintf(name, kSubdeviceNameChars - 1, W16("%S%u"), prefix, cableIndex + 1) < 0) name[0] = 0;
}
