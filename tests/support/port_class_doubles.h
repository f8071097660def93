// Test doubles of a WavePci miniport (with its streams) and of a topology miniport, to drive the
// port class stand-in: descriptions a test may change before Init, property handlers that
// record what reached them, and streams that record every call the port makes.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/portcls.h"

namespace testsupport {

// Answered by both doubles' QueryInterface with their PropertyRecorder, so that the shared
// handler finds its double from MajorTarget.
TRELLANE_GUID(IID_TestPropertyRecorder, 0x3C8E51A0, 0x7D24, 0x4B9F, 0x91, 0x6E, 0x0A, 0xD3, 0x55, 0x18, 0xC2, 0x7B);

// What a property handler of a double saw.
struct HandlerCall {
    const GUID* set;
    ULONG id;
    PUNKNOWN majorTarget;
    PUNKNOWN minorTarget;
    ULONG node;
    ULONG verb;
    ULONG instanceSize;
    bool instanceNull;
    std::vector<UCHAR> instance;
    ULONG valueSize;
    bool valueNull;
    std::vector<UCHAR> valueIn;
};

// Ways a handler can misbehave, to show the port's checks after the call.
enum class HandlerFault {
    None,
    ReturnRaised,           // returns at DISPATCH_LEVEL (the test lowers it again)
    ReturnHoldingSpinLock,  // returns holding faultLock (the test releases it)
    ReturnHoldingMutex,     // returns owning faultMutex (the test releases it)
    ClaimLongerValue,       // answers success with ValueSize 8 bytes past the buffer
    Pending,                // answers STATUS_PENDING
};

// The doubles' property state. Every item of their tables has the one handler RecordingHandler:
//   BASICSUPPORT: ValueSize 0 -> 4 and STATUS_BUFFER_OVERFLOW; 1..3 -> STATUS_BUFFER_TOO_SMALL;
//     else the item's flags as a ULONG, ValueSize 4.
//   GET: the same sizing, then `stored`.       SET: at least 4 bytes, which become `stored`.
class PropertyRecorder {
public:
    PropertyRecorder();
    NTSTATUS Handle(PPCPROPERTY_REQUEST request);

    std::vector<HandlerCall> calls;
    HandlerFault fault = HandlerFault::None;
    bool readPastInstance = false;  // reads the byte after InstanceSize
    ULONG stored = 0x11223344;
    KSPIN_LOCK faultLock;
    KMUTEX faultMutex;
};

NTSTATUS RecordingHandler(PPCPROPERTY_REQUEST request);

class StreamDouble;

// A WavePci miniport with three pins, three nodes and four connections:
//
//   render pin 1 --> [0 volume] --> [1 SRC] --> bridge pin 2
//   capture pin 0 <-- [2 sum]  <-- (no input)
//
// Pin 0 (capture, data flow OUT) has two ranges, PCM with the DirectSound specifier, then PCM with
// the WAVEFORMATEX specifier; pin 1 (render, IN) the WAVEFORMATEX one; pin 2 an analog range. Init does what
// the driver's Init does with the port: a reference on it, a service group of its own, a master
// DMA channel. Its streams are StreamDoubles.
class WavePciMiniportDouble final : public IMiniportWavePci {
public:
    enum : ULONG { kCapturePin = 0, kRenderPin = 1, kBridgePin = 2, kPinCount = 3 };
    enum : ULONG { kVolumeNode = 0, kSrcNode = 1, kSumNode = 2, kNodeCount = 3 };
    enum : ULONG { kConnectionCount = 4 };

    // One reference for the caller.
    static WavePciMiniportDouble* Create();

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                     ULONG OutputBufferLength, PVOID ResultantFormat,
                                                     PULONG ResultantFormatLength) override;
    NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
                                    PSERVICEGROUP* ServiceGroup) override;
    NTSTATUS STDMETHODCALLTYPE NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                         PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                                         PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                                         PSERVICEGROUP* ServiceGroup) override;
    VOID STDMETHODCALLTYPE Service() override;

    LONG References() const { return references_; }

    // The description (change before Init).
    KSDATARANGE_AUDIO pcmRange;
    KSDATARANGE_AUDIO dsoundRange;
    KSDATARANGE analogRange;
    PKSDATARANGE captureRanges[2];
    PKSDATARANGE renderRanges[1];
    PKSDATARANGE bridgeRanges[1];
    PCPIN_DESCRIPTOR pins[kPinCount];
    PCNODE_DESCRIPTOR nodes[kNodeCount];
    PCCONNECTION_DESCRIPTOR connections[kConnectionCount];
    PCFILTER_DESCRIPTOR description;

    // Init.
    ULONG initCalls = 0;
    ULONG descriptionCalls = 0;
    NTSTATUS refuseInit = STATUS_SUCCESS;  // answered after the port reference is taken
    bool handGroupToPort = false;          // write the service group to Init's out pointer
    PPORTWAVEPCI port = nullptr;           // counted
    PSERVICEGROUP serviceGroup = nullptr;  // counted
    PDMACHANNEL dmaChannel = nullptr;      // counted

    // DataRangeIntersection: OutputBufferLength 0 -> *ResultantFormatLength = formatBytes and
    // STATUS_BUFFER_OVERFLOW; below formatBytes -> STATUS_BUFFER_TOO_SMALL; a client range
    // shorter than KSDATARANGE_AUDIO or with MaximumChannels 0 -> STATUS_NO_MATCH; else a format
    // of formatBytes bytes (a KSDATAFORMAT copied from the matching range, FormatSize formatBytes,
    // then 0xA5), with `claimBytes` as the length when it is not 0.
    struct IntersectionCall {
        ULONG pinId;
        std::vector<UCHAR> clientRange;  // FormatSize bytes of it
        PKSDATARANGE matching;
        ULONG outputLength;
        bool resultNull;
    };
    std::vector<IntersectionCall> intersections;
    ULONG formatBytes = 104;
    ULONG claimBytes = 0;

    // NewStream.
    struct NewStreamCall {
        PUNKNOWN outerUnknown;
        POOL_TYPE poolType;
        PPORTWAVEPCISTREAM portStream;
        ULONG pin;
        BOOLEAN capture;
        PKSDATAFORMAT dataFormat;
        std::vector<UCHAR> format;  // FormatSize bytes of it
    };
    std::vector<NewStreamCall> newStreams;
    NTSTATUS refuseNewStream = STATUS_SUCCESS;
    bool readPastFormat = false;  // reads the byte after FormatSize, as a parser that trusts cbSize would
    std::vector<StreamDouble*> streams;  // alive, not counted
    ULONG streamsDestroyed = 0;

    // Calls of the streams in order ("SetState 1", "RevokeMappings 2", ...), to check ordering.
    std::vector<std::string> log;

    PropertyRecorder recorder;

private:
    friend class StreamDouble;
    WavePciMiniportDouble();
    ~WavePciMiniportDouble();

    LONG references_;
};

// A stream of the WavePci double. It holds a reference on its miniport and on its port stream.
class StreamDouble final : public IMiniportWavePciStream {
public:
    StreamDouble(WavePciMiniportDouble* miniport, PPORTWAVEPCISTREAM portStream);

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    NTSTATUS STDMETHODCALLTYPE SetFormat(PKSDATAFORMAT DataFormat) override;
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE State) override;
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONGLONG Position) override;
    NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;
    NTSTATUS STDMETHODCALLTYPE GetAllocatorFraming(PKSALLOCATOR_FRAMING AllocatorFraming) override;
    NTSTATUS STDMETHODCALLTYPE RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked) override;
    VOID STDMETHODCALLTYPE MappingAvailable() override;
    VOID STDMETHODCALLTYPE Service() override;

    // Takes mappings until the port has none; gives every held mapping back.
    void TakeMappings();
    void ReleaseAll();

    std::vector<KSSTATE> states;                // every SetState, refused or not
    LONG refuse = -1;                           // SetState to this state answers refuseStatus
    NTSTATUS refuseStatus = STATUS_UNSUCCESSFUL;
    KSSTATE state = KSSTATE_STOP;
    std::vector<std::vector<UCHAR>> formats;    // FormatSize bytes of each SetFormat
    ULONGLONG position = 0;
    struct Held {
        ULONG_PTR tag;
        ULONG bytes;
    };
    std::vector<Held> held;
    ULONG_PTR nextTag = 1;
    ULONG revokeCalls = 0;
    ULONG mappingAvailableCalls = 0;
    bool takeOnMappingAvailable = false;

private:
    ~StreamDouble();

    LONG references_;
    WavePciMiniportDouble* miniport_;  // counted
    PPORTWAVEPCISTREAM portStream_;    // counted
};

// A topology miniport with three pins, two nodes and three connections:
//
//   bridge pin 0 --> [0 volume] --> [1 mute] --> line-out pin 2
//   bridge pin 1 (out, no connection inside)
//
// Every pin has the analog range and no instances. The filter's table has the CPU resources
// and the jack description; node 0 the volume level, node 1 the mute. DataRangeIntersection
// leaves the choice to the port.
class TopologyMiniportDouble final : public IMiniportTopology {
public:
    enum : ULONG { kBridgeInPin = 0, kBridgeOutPin = 1, kLineOutPin = 2, kPinCount = 3 };
    enum : ULONG { kVolumeNode = 0, kMuteNode = 1, kNodeCount = 2 };
    enum : ULONG { kConnectionCount = 3 };

    static TopologyMiniportDouble* Create();

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                     ULONG OutputBufferLength, PVOID ResultantFormat,
                                                     PULONG ResultantFormatLength) override;
    NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

    LONG References() const { return references_; }

    KSDATARANGE analogRange;
    PKSDATARANGE ranges[1];
    PCPIN_DESCRIPTOR pins[kPinCount];
    PCNODE_DESCRIPTOR nodes[kNodeCount];
    PCCONNECTION_DESCRIPTOR connections[kConnectionCount];
    PCFILTER_DESCRIPTOR description;

    ULONG initCalls = 0;
    NTSTATUS refuseInit = STATUS_SUCCESS;
    PPORTTOPOLOGY port = nullptr;  // counted
    ULONG intersectionCalls = 0;
    PropertyRecorder recorder;

private:
    TopologyMiniportDouble();
    ~TopologyMiniportDouble();

    LONG references_;
};

}  // namespace testsupport
