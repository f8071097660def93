// The installed driver through SetupAPI, CreateFile and DeviceIoControl.
#include "tools/windows/windows_link.h"

#include <setupapi.h>

#include <cwctype>
#include <vector>

#include "tools/status_text.h"
#include "tools/win32_status.h"

namespace tools {

namespace {

// The rows of the error table are the system's numbers; the headers' names must agree.
static_assert(ERROR_INVALID_FUNCTION == 1 && ERROR_FILE_NOT_FOUND == 2 && ERROR_ACCESS_DENIED == 5 &&
                  ERROR_INVALID_HANDLE == 6 && ERROR_NOT_READY == 21 && ERROR_BAD_COMMAND == 22 &&
                  ERROR_GEN_FAILURE == 31 && ERROR_NOT_SUPPORTED == 50 && ERROR_INVALID_PARAMETER == 87 &&
                  ERROR_INSUFFICIENT_BUFFER == 122 && ERROR_INVALID_NAME == 123 && ERROR_MORE_DATA == 234 &&
                  ERROR_OPERATION_ABORTED == 995 && ERROR_NOT_FOUND == 1168 && ERROR_NO_MATCH == 1169 &&
                  ERROR_SET_NOT_FOUND == 1170 && ERROR_NO_SYSTEM_RESOURCES == 1450 &&
                  ERROR_INVALID_USER_BUFFER == 1784 && ERROR_DEVICE_IN_USE == 2404,
              "Win32 error numbers");

// SetupAPI checks cbSize against the records' 32-bit layout (packed: the detail record is a DWORD
// and the path's first character).
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6 && sizeof(SP_DEVICE_INTERFACE_DATA) == 28 &&
                  sizeof(SP_DEVINFO_DATA) == 28,
              "SetupAPI records of 32-bit Windows");

std::string LastErrorText() { return StatusName(StatusFromWin32Error(GetLastError())); }

// A device information set, destroyed with its owner.
class DeviceList {
public:
    // The present devices' interfaces of one class; of one device when `deviceInstance` is given.
    DeviceList(const GUID& interfaceClass, const wchar_t* deviceInstance)
        : interfaceClass_(interfaceClass),
          set_(SetupDiGetClassDevsW(&interfaceClass, deviceInstance, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
        if (set_ == INVALID_HANDLE_VALUE) throw CommandError("cannot list the system's devices (" + LastErrorText() + ")");
    }
    ~DeviceList() { SetupDiDestroyDeviceInfoList(set_); }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    // The path of the index-th interface and its device; false after the last one.
    bool Interface(DWORD index, std::wstring* path, SP_DEVINFO_DATA* device) {
        SP_DEVICE_INTERFACE_DATA data;
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set_, nullptr, &interfaceClass_, index, &data)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS) return false;
            throw CommandError("cannot list the system's devices (" + LastErrorText() + ")");
        }
        // Asked once for the size, then with room for it; the record's fixed part is what
        // cbSize names, the path runs on after it.
        DWORD bytes = 0;
        SetupDiGetDeviceInterfaceDetailW(set_, &data, nullptr, 0, &bytes, nullptr);
        std::vector<DWORD> room(bytes / sizeof(DWORD) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(room.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        device->cbSize = sizeof *device;
        if (!SetupDiGetDeviceInterfaceDetailW(set_, &data, detail, bytes, nullptr, device))
            throw CommandError("cannot read a device interface's path (" + LastErrorText() + ")");
        *path = detail->DevicePath;
        return true;
    }

    std::wstring InstanceId(SP_DEVINFO_DATA* device) {
        DWORD chars = 0;
        SetupDiGetDeviceInstanceIdW(set_, device, nullptr, 0, &chars);
        std::vector<wchar_t> id(chars + 1, 0);
        if (!SetupDiGetDeviceInstanceIdW(set_, device, id.data(), chars + 1, nullptr))
            throw CommandError("cannot read the driver's device instance (" + LastErrorText() + ")");
        return id.data();
    }

private:
    GUID interfaceClass_;
    HDEVINFO set_;
};

// Read and write when the caller may; else read only, which is enough for every request that
// reads (the driver itself refuses a change on such a handle, and says so).
HANDLE OpenDevicePath(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    return h;
}

// One request on a handle: a failure's Win32 error mapped back to the driver's status. A warning
// such as STATUS_BUFFER_OVERFLOW also fails the call, with the byte count still reported.
NTSTATUS Request(HANDLE h, ULONG code, const void* input, ULONG inputBytes, void* output, ULONG outputBytes,
                 ULONG* returned) {
    DWORD bytes = 0;
    BOOL done = DeviceIoControl(h, code, const_cast<void*>(input), inputBytes, output, outputBytes, &bytes, nullptr);
    *returned = bytes;
    return done ? STATUS_SUCCESS : StatusFromWin32Error(GetLastError());
}

bool EndsWithIgnoringCase(const std::wstring& text, const std::wstring& end) {
    if (end.size() > text.size()) return false;
    for (size_t i = 0; i < end.size(); ++i)
        if (std::towlower(text[text.size() - end.size() + i]) != std::towlower(end[i])) return false;
    return true;
}

class WindowsFilter : public FilterLink {
public:
    explicit WindowsFilter(HANDLE h) : handle_(h) {}
    ~WindowsFilter() override { CloseHandle(handle_); }
    WindowsFilter(const WindowsFilter&) = delete;
    WindowsFilter& operator=(const WindowsFilter&) = delete;

    host::PropertyResult Property(const GUID& set, ULONG id, ULONG verb, const std::vector<UCHAR>& instance,
                                  ULONG valueSize) override {
        const std::vector<UCHAR> request = host::PropertyRequest(set, id, verb, instance);
        host::PropertyResult result{STATUS_PENDING, 0, std::vector<UCHAR>(valueSize, 0)};
        result.status = Request(handle_, IOCTL_KS_PROPERTY, request.data(), (ULONG)request.size(),
                                valueSize ? result.value.data() : nullptr, valueSize, &result.bytes);
        return result;
    }

private:
    HANDLE handle_;
};

const char kNoDriver[] = "no Trellane driver is installed (no device offers its control interface)";

}  // namespace

class WindowsControl : public host::ControlConnection {
public:
    explicit WindowsControl(HANDLE h) : handle_(h) {}
    ~WindowsControl() override { CloseHandle(handle_); }
    WindowsControl(const WindowsControl&) = delete;
    WindowsControl& operator=(const WindowsControl&) = delete;

    host::RawReply Send(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength) override {
        host::RawReply reply{STATUS_PENDING, 0, std::vector<UCHAR>(outputLength, 0)};
        ULONG returned = 0;
        reply.status = Request(handle_, code, input.empty() ? nullptr : input.data(), (ULONG)input.size(),
                               outputLength ? reply.output.data() : nullptr, outputLength, &returned);
        reply.information = returned;
        return reply;
    }

private:
    HANDLE handle_;
};

WindowsLink::WindowsLink() {
    DeviceList devices(ControlDeviceInterface, nullptr);
    SP_DEVINFO_DATA device;
    if (!devices.Interface(0, &controlPath_, &device)) throw CommandError(kNoDriver);
    deviceInstance_ = devices.InstanceId(&device);
}

WindowsLink::~WindowsLink() = default;

host::ControlConnection& WindowsLink::Control() {
    if (!control_) {
        // The interface's path leads to the device; the part after it is what the driver tells
        // control opens by.
        const std::string name = "\\" TRELLANE_CONTROL_OPEN_NAME;
        HANDLE h = OpenDevicePath(controlPath_ + std::wstring(name.begin(), name.end()));
        if (h == INVALID_HANDLE_VALUE)
            throw CommandError("cannot open the driver's control interface (" + LastErrorText() + ")");
        control_.reset(new WindowsControl(h));
    }
    return *control_;
}

NTSTATUS WindowsLink::OpenFilter(const std::string& referenceName, std::unique_ptr<FilterLink>* filter) {
    filter->reset();
    // The filter's interface path ends with its reference string.
    const std::wstring end = L"\\" + std::wstring(referenceName.begin(), referenceName.end());
    DeviceList audio(KSCATEGORY_AUDIO, deviceInstance_.c_str());
    std::wstring path;
    SP_DEVINFO_DATA device;
    for (DWORD i = 0; audio.Interface(i, &path, &device); ++i) {
        if (!EndsWithIgnoringCase(path, end)) continue;
        HANDLE h = OpenDevicePath(path);
        if (h == INVALID_HANDLE_VALUE) return StatusFromWin32Error(GetLastError());
        filter->reset(new WindowsFilter(h));
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // namespace tools
