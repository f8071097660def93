// Control channel records: the device-control codes, the protocol version, and the request
// and reply layouts byte by byte, as the user-mode control application sees them.
#pragma once

#include <stddef.h>

#include "platform/guid.h"
#include "platform/ks.h"
#include "platform/nt_types.h"

// Every request starts with this version; any other value is refused whatever the code.
constexpr ULONG kControlProtocolVersion = 3;

// The open name the control application appends to the interface path: a backslash and this.
#define TRELLANE_CONTROL_OPEN_NAME "6f57f259-e2db-62b9-3dcf-b8ae51d2bdd8"

// The private interface class the control application finds the adapter device by.
TRELLANE_GUID(ControlDeviceInterface, 0x83ED7F0E, 0x2028, 0x4956, 0xB0, 0xB4, 0x39, 0xC7, 0x6F, 0xDA, 0xEF, 0x1D);

// Device type FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, FILE_ANY_ACCESS: the code is the
// function number shifted past the two method bits over the device type in the high word.
// Because any handle may send any code, set requests are gated on the access granted at
// open, not on the code.
constexpr ULONG kControlDeviceType = 0x22;
constexpr ULONG ControlCode(ULONG function) { return (kControlDeviceType << 16) | (function << 2); }
// The function number of a code: the per-cable sets are told apart by it.
constexpr ULONG ControlFunction(ULONG code) { return (code >> 2) & 0xFFF; }

constexpr ULONG IOCTL_CABLE_GET_DRIVER_INFO = ControlCode(0x801);
constexpr ULONG IOCTL_CABLE_GET_CABLE_INFO = ControlCode(0x802);
constexpr ULONG IOCTL_CABLE_SET_CABLE_COUNT = ControlCode(0x803);
constexpr ULONG IOCTL_CABLE_SET_VOLUME_CONTROL = ControlCode(0x804);
constexpr ULONG IOCTL_CABLE_SET_MS_PER_INTERRUPT = ControlCode(0x805);
constexpr ULONG IOCTL_CABLE_SET_FORMAT_LIMITS = ControlCode(0x806);
constexpr ULONG IOCTL_CABLE_SET_FORMAT_LIMITING = ControlCode(0x807);
constexpr ULONG IOCTL_CABLE_SET_MAX_INSTANCES = ControlCode(0x808);
constexpr ULONG IOCTL_CABLE_SET_SOURCE_LINE_TYPES = ControlCode(0x809);
constexpr ULONG IOCTL_CABLE_SET_CONNECTED_SOURCE_LINES = ControlCode(0x80A);
constexpr ULONG IOCTL_CABLE_SET_CLOCK_CORRECTION = ControlCode(0x80B);

static_assert(IOCTL_CABLE_GET_DRIVER_INFO == 0x222004, "first code");
static_assert(IOCTL_CABLE_SET_CLOCK_CORRECTION == 0x22202C, "last code");

// The product version the driver information reply reports.
constexpr ULONG kProductVersionMajor = 4;
constexpr ULONG kProductVersionMinor = 6;
constexpr ULONG kProductVersionRelease = 0;
constexpr ULONG kProductVersionBuild = 1362;

// All records are little-endian and packed: they share the one system buffer of a buffered
// request, the request at its start on input, the reply over it on output. Bytes marked
// reserved are written as 0 in replies and ignored in requests.
#pragma pack(push, 1)

// IOCTL_CABLE_GET_DRIVER_INFO takes exactly this.
struct ControlRequest {
    ULONG version;  // kControlProtocolVersion
};

// IOCTL_CABLE_GET_CABLE_INFO, and the head of every per-cable set.
struct CableRequest {
    ULONG version;
    ULONG cableIndex;  // 0-based: the cable number less 1
};

// IOCTL_CABLE_SET_CABLE_COUNT.
struct CableCountRequest {
    ULONG version;
    ULONG cableCount;  // for the next driver load
};

// The per-cable sets of one 4-byte value: interrupt period, format limiting, maximum
// instances, source line types, connected source lines, clock correction.
struct CableValueRequest {
    ULONG version;
    ULONG cableIndex;
    ULONG value;
};

// IOCTL_CABLE_SET_VOLUME_CONTROL: only the byte at offset 8 counts.
struct CableVolumeControlRequest {
    ULONG version;
    ULONG cableIndex;
    UCHAR volumeControl;  // 0 or 1
    UCHAR ignored[3];
};

// IOCTL_CABLE_SET_FORMAT_LIMITS: the six limits as one unit.
struct CableFormatLimitsRequest {
    ULONG version;
    ULONG cableIndex;
    ULONG minSampleRate;  // Hz
    ULONG maxSampleRate;  // Hz
    ULONG minBitsPerSample;
    ULONG maxBitsPerSample;
    ULONG minChannels;
    ULONG maxChannels;
};

// The reply to IOCTL_CABLE_GET_DRIVER_INFO.
struct DriverInfoReply {
    ULONG versionMajor;
    ULONG versionMinor;
    ULONG versionRelease;
    ULONG versionBuild;
    UCHAR reserved0;
    UCHAR restartRequired;  // 0 or 1
    UCHAR reserved1[2];
    ULONG numCables;        // in effect since the driver loaded, not a newly stored count
    ULONG openStreamCount;  // wave streams on all cables
    ULONG openHandleCount;
};

// The reply to IOCTL_CABLE_GET_CABLE_INFO: the cable's live values.
struct CableInfoReply {
    UCHAR volumeControl;  // 0 or 1
    UCHAR reserved[3];
    ULONG msPerInterrupt;
    ULONG maxInstances;  // as the cable holds it, in effect since it started
    ULONG minSampleRate;
    ULONG maxSampleRate;
    ULONG minBitsPerSample;
    ULONG maxBitsPerSample;
    ULONG minChannels;
    ULONG maxChannels;
    WAVEFORMATEXTENSIBLE cableFormat;  // format tag 0 while the cable has no format
    ULONG captureStreams;
    ULONG renderStreams;
    ULONG formatLimiting;
    ULONG sourceLineTypesMask;
    ULONG connectedSourceLinesMask;
    ULONG clockCorrection;  // 16.16
};

#pragma pack(pop)

// The smallest input each code takes (the driver information request takes exactly its size),
// and the smallest output of the two get requests.
static_assert(sizeof(ControlRequest) == 4, "version only");
static_assert(sizeof(CableRequest) == 8, "version and cable");
static_assert(sizeof(CableCountRequest) == 8, "version and count");
static_assert(sizeof(CableValueRequest) == 12, "one value at offset 8");
static_assert(sizeof(CableVolumeControlRequest) == 12, "one byte at offset 8, padded to 12");
static_assert(sizeof(CableFormatLimitsRequest) == 32, "six values from offset 8");
static_assert(sizeof(DriverInfoReply) == 32, "driver information reply");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "cable format field");
static_assert(sizeof(CableInfoReply) == 100, "cable information reply");

static_assert(offsetof(CableValueRequest, value) == 8, "value offset");
static_assert(offsetof(CableVolumeControlRequest, volumeControl) == 8, "volume byte offset");
static_assert(offsetof(CableFormatLimitsRequest, maxChannels) == 28, "last limit offset");
static_assert(offsetof(DriverInfoReply, restartRequired) == 17, "restartRequired offset");
static_assert(offsetof(DriverInfoReply, numCables) == 20, "numCables offset");
static_assert(offsetof(DriverInfoReply, openHandleCount) == 28, "openHandleCount offset");
static_assert(offsetof(CableInfoReply, msPerInterrupt) == 4, "msPerInterrupt offset");
static_assert(offsetof(CableInfoReply, cableFormat) == 36, "cableFormat offset");
static_assert(offsetof(CableInfoReply, captureStreams) == 76, "captureStreams offset");
static_assert(offsetof(CableInfoReply, renderStreams) == 80, "renderStreams offset");
static_assert(offsetof(CableInfoReply, clockCorrection) == 96, "clockCorrection offset");
