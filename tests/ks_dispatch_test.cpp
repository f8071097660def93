// Filter and pin handles on a port class device, driven by the audio client through requests only:
// opens by interface name, pin creation through the real name layout, properties reaching the
// miniports, state steps, render and capture buffers carried to the port stream and completed
// as it gives them back, cancellation, position, cleanup and close.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/adapter.h"
#include "driver/cable.h"
#include "host/audio_client.h"
#include "platform/port_filter.h"
#include "platform/port_ks_dispatch.h"
#include "platform/sim_clock.h"
#include "platform/sim_io.h"
#include "platform/sim_port.h"
#include "support/pool.h"
#include "tests/support/audio_model.h"
#include "tests/support/dma_bus_fake.h"
#include "tests/support/harness.h"
#include "tests/support/virtual_clock_test.h"
#include "topology/topology_miniport.h"
#include "topology/topology_miniport_table.h"
#include "wave/wave_miniport.h"
#include "wave/wave_stream.h"

using namespace testsupport;

namespace {

// Each sim::Advance(sim::Ms(7)) below counts as one tick of this many frames, so four advances
// move the play offset by 4 * 336 * 4 = 5376 bytes.
constexpr ULONG kTickFrames = 336;  // 7 ms at 48 kHz
// Byte counts below are frames times this, so two ticks are 2 * 336 * 4 = 2688 bytes, the size of
// each capture read in the recording test.
constexpr ULONG kFrameBytes = 4;    // 16-bit stereo

// A port class device as the dispatch sees one, built by hand until the adapter side exists: one
// cable's wave and topology miniports behind ports made with PcNewPort and Init, a functional
// device on a bus device whose create, close, cleanup and device-control entries call the
// kernel-streaming dispatch with a lookup over the two ports, and the two subdevices' audio
// interfaces registered and enabled under "wave1" and "topo1".
class KsDevice {
public:
    // Miniports are made and wired to the cable and adapter before the ports are made and
    // initialized. Only after both Init calls does LinkMiniports run, and only then is the device
    // stack built and the interfaces registered.
    KsDevice() {
        adapter = PoolNew<Adapter>(nullptr);
        cable = PoolNew<Cable>(0, adapter);
        wave = PoolNew<WaveMiniport>(nullptr, &cable->spinLock, &cable->mutex, cable->index);
        topology = PoolNew<TopologyMiniport>(cable, cable->index, &cable->spinLock, &cable->mutex);
        cable->wave = wave;
        cable->topology = topology;
        wave->cable = cable;
        wave->adapter = adapter->OuterUnknown();
        wave->openStreamCount = &adapter->openStreamCount;
        // bus() reaches through wave, so this can only run after the wave miniport exists.
        bus().formatLimiting = kLimitFullRange;

        // The DMA bus fake is installed only while the wave PCI port is made, and cleared before
        // the topology port is made.
        sim::SetDmaBus(&dmaBus);
        EXPECT_EQ(PcNewPort(&wavePort, CLSID_PortWavePci), STATUS_SUCCESS);
        sim::SetDmaBus(nullptr);
        EXPECT_EQ(PcNewPort(&topologyPort, CLSID_PortTopology), STATUS_SUCCESS);
        EXPECT_EQ(wavePort->Init(nullptr, nullptr, wave->OuterUnknown(), adapter->OuterUnknown(), nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(topologyPort->Init(nullptr, nullptr, static_cast<IMiniportTopology*>(topology), nullptr, nullptr),
                  STATUS_SUCCESS);
        cable->LinkMiniports();

        // The same static Dispatch serves all four major functions; every other entry stays as the
        // simulator created it.
        driver = sim::CreateDriverObject(u"\\Driver\\KsRig");
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL})
            driver->MajorFunction[major] = Dispatch;
        pdo = sim::CreateBusDevice();
        // The extension is sized for one KsDevice pointer, which Lookup reads back to find this
        // rig from any request's device object.
        EXPECT_EQ(IoCreateDevice(driver, sizeof(KsDevice*), nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo), STATUS_SUCCESS);
        *static_cast<KsDevice**>(fdo->DeviceExtension) = this;
        IoAttachDeviceToDeviceStack(fdo, pdo);
        fdo->Flags &= ~DO_DEVICE_INITIALIZING;
        // Names are registered in lower case because Lookup lower-cases the incoming name and
        // compares it exactly. A registered name with capitals could never match.
        Register(u"wave1", wavePort);
        Register(u"topo1", topologyPort);
    }

    // Teardown runs in reverse order: interfaces are disabled and their link strings freed, then
    // the device stack and driver go, then the ports, then the cable and adapter.
    ~KsDevice() {
        for (UNICODE_STRING& link : links) {
            IoSetDeviceInterfaceState(&link, FALSE);
            RtlFreeUnicodeString(&link);
        }
        sim::ResetDeviceInterfaces();
        IoDetachDevice(pdo);
        IoDeleteDevice(fdo);
        sim::DeleteBusDevice(pdo);
        sim::DeleteDriverObject(driver);
        // Each port is torn down in the simulator before its reference is released.
        for (PPORT port : {wavePort, topologyPort}) {
            sim::TearDownPort(port);
            port->Release();
        }
        PoolDelete(cable);
        adapter->NonDelegatingRelease();
    }
    KsDevice(const KsDevice&) = delete;
    KsDevice& operator=(const KsDevice&) = delete;

    CableBus& bus() { return wave->bus; }
    // A new AudioClient is built over the same fdo and pdo on each call, so clients share no state
    // beyond the device.
    host::AudioClient Client() { return host::AudioClient(fdo, pdo); }

    Adapter* adapter;
    Cable* cable;
    WaveMiniport* wave;
    TopologyMiniport* topology;
    // Lent to the simulator only during the wave port's creation in the constructor.
    DmaBusFake dmaBus;
    PPORT wavePort = nullptr;
    PPORT topologyPort = nullptr;
    PDRIVER_OBJECT driver;
    PDEVICE_OBJECT pdo;
    // Starts null so the IoCreateDevice expectation has a known value to overwrite.
    PDEVICE_OBJECT fdo = nullptr;

private:
    // Every request is handed to the kernel-streaming dispatch together with Lookup, which turns a
    // subdevice name into its port.
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        return sim::port_detail::DispatchKsRequest(device, irp, Lookup);
    }
    // The name comes as a counted string with no terminator. Only ASCII A to Z are lowered, and
    // the match is exact, so "WAVE1" becomes "wave1" and finds the wave port. "wave1x" finds
    // nothing and the result is nullptr.
    static PPORT Lookup(PDEVICE_OBJECT device, const WCHAR* name, ULONG chars) {
        KsDevice* self = *static_cast<KsDevice**>(device->DeviceExtension);
        std::u16string text(name, chars);
        for (auto& c : text)
            if (c >= u'A' && c <= u'Z') c = (char16_t)(c + 32);
        // A linear scan in registration order; the first entry whose name matches wins.
        for (const auto& [subdevice, port] : self->subdevices_)
            if (subdevice == text) return port;
        return nullptr;
    }
    // The name is recorded for Lookup before the interface is registered. Its text is also the
    // interface's reference string, and the returned link is kept so the destructor can disable
    // and free it.
    void Register(const std::u16string& name, PPORT port) {
        subdevices_.push_back({name, port});
        UNICODE_STRING reference;
        RtlInitUnicodeString(&reference, name.c_str());
        UNICODE_STRING link;
        EXPECT_EQ(IoRegisterDeviceInterface(pdo, &KSCATEGORY_AUDIO, &reference, &link), STATUS_SUCCESS);
        EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
        links.push_back(link);
    }

    std::vector<std::pair<std::u16string, PPORT>> subdevices_;
    std::vector<UNICODE_STRING> links;
};

// The virtual clock is set up before the device is built and torn down only after the device is
// destroyed. Everything the device starts therefore runs on virtual time.
class KsDispatch : public VirtualClockTest {
protected:
    void SetUp() override {
        VirtualClockTest::SetUp();
        device_ = std::make_unique<KsDevice>();
    }
    void TearDown() override {
        // The device must go first while the clock still exists, since its streams and pending
        // requests are tied to simulated time.
        device_.reset();
        VirtualClockTest::TearDown();
    }
    KsDevice& device() { return *device_; }

    // On failure the expectation is recorded but the test goes on, with a null filter returned.
    std::unique_ptr<host::AudioFilter> Open(const std::u16string& name) {
        std::unique_ptr<host::AudioFilter> filter;
        EXPECT_EQ(device().Client().OpenFilter(name, &filter), STATUS_SUCCESS) << "open of a filter";
        return filter;
    }
    static ULONG OpenFilters(PPORT port) { return sim::CoreOf(port)->OpenFilters(); }
    // The cast to WaveStream holds only for pins created on the wave filter.
    static WaveStream* StreamOf(const host::AudioPin& pin) {
        return static_cast<WaveStream*>(sim::port_detail::PinOfHandle(pin.Handle())->Stream());
    }

private:
    std::unique_ptr<KsDevice> device_;
};

// Later checks rely on these bytes being the 104-byte format that a pin-create name carries and
// that a 104-byte data-format get returns.
std::vector<UCHAR> Pcm48k() { return host::WaveFormat(48000, 16, 2); }

// Raw bytes are copied with no bounds check, so callers keep offset + sizeof(T) within the vector.
template <typename T>
void Put(std::vector<UCHAR>& bytes, size_t offset, const T& value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The class text of kKsPinStringChars UTF-16 characters plus its trailing backslash, two bytes per
// character.
constexpr size_t kPrefixBytes = (kKsPinStringChars + 1) * 2;
// The data format starts right after the KSPIN_CONNECT record that follows the prefix.
constexpr size_t kFormatAt = kPrefixBytes + sizeof(KSPIN_CONNECT);

// ---- Filters ---------------------------------------------------------------------------------

TEST_F(KsDispatch, TheClientFindsBothSubdevicesAndOpensFiltersOnlyByTheirNames) {
    // Both subdevices are listed, in the order the rig registered them.
    EXPECT_EQ(device().Client().Subdevices(), (std::vector<std::u16string>{u"wave1", u"topo1"}));
    struct Row {
        const char* label;
        std::u16string fileName;
        NTSTATUS status;
        PPORT* port;  // the port that gains the filter
    } rows[] = {
        {"the wave subdevice", u"\\wave1", STATUS_SUCCESS, &device().wavePort},
        {"the topology subdevice", u"\\topo1", STATUS_SUCCESS, &device().topologyPort},
        {"a name in other case", u"\\WAVE1", STATUS_SUCCESS, &device().wavePort},
        {"no such subdevice", u"\\wave2", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {"a longer name", u"\\wave1x", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {"a path below a subdevice", u"\\wave1\\pin", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {"no leading backslash", u"wave1", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {"the backslash alone", u"\\", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {"the device itself", u"", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
    };
    // Each row opens directly on the device, bypassing the client. A successful open must raise
    // the port's filter count to one and the close must drop it back to zero, so no row leaves a
    // filter behind for the next. Only a backslash followed by exactly a registered name, in any
    // letter case, is accepted.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(sim::OpenFile(device().fdo, row.fileName, GENERIC_READ | GENERIC_WRITE, &file), row.status);
        if (row.port) {
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(OpenFilters(*row.port), 1u);
            EXPECT_NE(sim::port_detail::FilterOfHandle(file), nullptr);
            sim::CloseFile(file);
            EXPECT_EQ(OpenFilters(*row.port), 0u) << "the close closed the filter";
        } else {
            EXPECT_EQ(file, nullptr);
        }
    }
    // The client's OpenFilter takes the name without a backslash and reports the same not-found
    // status. After every row, no filter is open on either port.
    std::unique_ptr<host::AudioFilter> none;
    EXPECT_EQ(device().Client().OpenFilter(u"wave2", &none), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(OpenFilters(device().wavePort) + OpenFilters(device().topologyPort), 0u);
}

// ---- Pin creation through the name layout ----------------------------------------------------

TEST_F(KsDispatch, PinCreateNamesAreReadOnlyWithinTheirLengthAndRefusedWhenMalformed) {
    auto wave = Open(u"wave1");
    auto topo = Open(u"topo1");
    // A render pin-create name laid out as class text, backslash, connect record and then the 48
    // kHz format.
    const std::vector<UCHAR> good = host::PinCreateName(kWavePinRender, Pcm48k());
    ASSERT_EQ(good.size(), kFormatAt + 104) << "text, backslash, connect record, 104-byte format";

    // Keeps only the first bytes of the good name.
    auto cut = [&](size_t bytes) { return std::vector<UCHAR>(good.begin(), good.begin() + bytes); };
    // Copies the good name and applies one change, leaving good itself intact for later rows.
    auto with = [&](auto change) {
        std::vector<UCHAR> name = good;
        change(name);
        return name;
    };
    struct Row {
        const char* label;
        std::vector<UCHAR> name;
        bool onTopology;
        NTSTATUS status;
    } rows[] = {
        {"the whole name", good, false, STATUS_SUCCESS},
        {"cut inside the class text", cut(20), false, STATUS_OBJECT_NAME_NOT_FOUND},
        {"the class text without its backslash", cut(kPrefixBytes - 2), false, STATUS_OBJECT_NAME_NOT_FOUND},
        {"another class text", with([](auto& n) { n[2] = 'F'; }), false, STATUS_OBJECT_NAME_NOT_FOUND},
        {"another character for the backslash", with([](auto& n) { n[kPrefixBytes - 2] = '/'; }), false,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"the class text in lower case", with([](auto& n) { n[8] = 'f'; }), false, STATUS_SUCCESS},
        {"cut after the backslash", cut(kPrefixBytes), false, STATUS_INVALID_BUFFER_SIZE},
        {"cut inside the connect record", cut(kPrefixBytes + 40), false, STATUS_INVALID_BUFFER_SIZE},
        {"no format after the connect record", cut(kFormatAt), false, STATUS_INVALID_BUFFER_SIZE},
        {"cut inside the format header", cut(kFormatAt + 62), false, STATUS_INVALID_BUFFER_SIZE},
        {"cut inside the wave format", cut(kFormatAt + 80), false, STATUS_INVALID_BUFFER_SIZE},
        {"FormatSize past the name", with([](auto& n) { Put(n, kFormatAt, (ULONG)106); }), false,
         STATUS_INVALID_BUFFER_SIZE},
        {"FormatSize below a KSDATAFORMAT", with([](auto& n) { Put(n, kFormatAt, (ULONG)62); }), false,
         STATUS_INVALID_BUFFER_SIZE},
        {"eight bytes after the format",
         with([](auto& n) { n.insert(n.end(), 8, 0); }), false, STATUS_INVALID_BUFFER_SIZE},
        {"a pin id one past the last", host::PinCreateName(kWavePinCount, Pcm48k()), false, STATUS_INVALID_PARAMETER},
        {"pin id -1", host::PinCreateName((ULONG)-1, Pcm48k()), false, STATUS_INVALID_PARAMETER},
        {"another interface", with([](auto& n) { Put(n, kPrefixBytes + 16, (ULONG)1); }), false, STATUS_NO_MATCH},
        {"another medium set", with([](auto& n) { n[kPrefixBytes + 24] ^= 1; }), false, STATUS_NO_MATCH},
        {"a pin to connect to", with([](auto& n) { Put(n, kPrefixBytes + offsetof(KSPIN_CONNECT, PinToHandle), (PVOID)&n); }),
         false, STATUS_NOT_SUPPORTED},
        {"a pin of the topology filter", host::PinCreateName(kTopologyPinLineOut, Pcm48k()), true,
         STATUS_INVALID_DEVICE_REQUEST},
    };
    // Each row checks that a pin exists exactly when the status is success. Each row also checks
    // that no render instance is left held, so a refused create must release any instance it took.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::unique_ptr<host::AudioPin> pin;
        EXPECT_EQ((row.onTopology ? topo : wave)->CreatePinWithName(row.name, &pin), row.status);
        EXPECT_EQ(pin != nullptr, NT_SUCCESS(row.status));
        pin.reset();
        EXPECT_EQ(sim::port_detail::FilterOfHandle(wave->Handle())->OpenPins(kWavePinRender), 0u)
            << "no instance is left taken";
    }

    // A pin-create name is no subdevice name, and nothing is created on a pin.
    PFILE_OBJECT file = nullptr;
    // The name's bytes read as UTF-16 and opened on the device are refused: a device-level open
    // takes only subdevice names.
    std::u16string asText(reinterpret_cast<const char16_t*>(good.data()), good.size() / 2);
    EXPECT_EQ(sim::OpenFile(device().fdo, u"\\" + asText, GENERIC_READ, &file), STATUS_OBJECT_NAME_NOT_FOUND);
    std::unique_ptr<host::AudioPin> pin;
    // A pin-create name sent relative to a pin handle is refused as well. The one real pin stays
    // the only render instance.
    ASSERT_EQ(wave->CreatePin(kWavePinRender, Pcm48k(), &pin), STATUS_SUCCESS);
    EXPECT_EQ(sim::OpenRelatedFile(pin->Handle(), good.data(), (ULONG)good.size(), GENERIC_READ, &file),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(sim::port_detail::FilterOfHandle(wave->Handle())->OpenPins(kWavePinRender), 1u);
}

TEST_F(KsDispatch, TheFormatTheFilterProposesCreatesAPinThatRunsWithIt) {
    auto wave = Open(u"wave1");
    ULONG pins = 0;
    // The filter reports exactly kWavePinCount pins, the same bound past which the pin-create rows
    // are refused.
    ASSERT_EQ(wave->PinCount(&pins), STATUS_SUCCESS);
    EXPECT_EQ(pins, (ULONG)kWavePinCount);
    std::vector<UCHAR> format;
    // The range asks for 2 channels, 16 to 16 bits and 44100 to 44100 Hz, so the proposal can only
    // be 16-bit stereo at 44.1 kHz.
    ASSERT_EQ(wave->Intersect(kWavePinCapture, host::AudioRange(2, 16, 16, 44100, 44100), &format), STATUS_SUCCESS);
    ASSERT_GE(format.size(), sizeof(KSDATAFORMAT_WAVEFORMATEX));
    WAVEFORMATEX proposed;
    // The WAVEFORMATEX sits right after the KSDATAFORMAT header in the proposed bytes.
    std::memcpy(&proposed, format.data() + sizeof(KSDATAFORMAT), sizeof proposed);
    EXPECT_EQ(proposed.nSamplesPerSec, 44100u);
    EXPECT_EQ(proposed.nChannels, 2u);
    EXPECT_EQ(proposed.wBitsPerSample, 16u);
    std::unique_ptr<host::AudioPin> pin;
    ASSERT_EQ(wave->CreatePin(kWavePinCapture, format, &pin), STATUS_SUCCESS);
    EXPECT_EQ(StreamOf(*pin)->path.format.Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // The reported format is compared with the proposal only over the length actually returned.
    std::vector<UCHAR> current = pin->Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                                               KSPROPERTY_TYPE_GET, {}, (ULONG)format.size())
                                     .value;
    EXPECT_EQ(current, std::vector<UCHAR>(format.begin(), format.begin() + current.size()));

    // A new format reaches the stream once the pin is stopped, and is then the one reported.
    EXPECT_FALSE(NT_SUCCESS(pin->SetFormat(Pcm48k()))) << "no format change while running";
    EXPECT_EQ(StreamOf(*pin)->path.format.Format.nSamplesPerSec, 44100u);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetFormat(Pcm48k()), STATUS_SUCCESS);
    EXPECT_EQ(StreamOf(*pin)->path.format.Format.nSamplesPerSec, 48000u);
    // After the change, a 104-byte get returns exactly the Pcm48k bytes.
    EXPECT_EQ(pin->Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET, {}, 104).value,
              Pcm48k());
}

// ---- Properties --------------------------------------------------------------------------------

TEST_F(KsDispatch, PropertiesOnFilterAndPinHandlesReachTheirMiniports) {
    auto wave = Open(u"wave1");
    auto topo = Open(u"topo1");
    std::unique_ptr<host::AudioPin> pin;
    ASSERT_EQ(wave->CreatePin(kWavePinRender, Pcm48k(), &pin), STATUS_SUCCESS);

    // The topology's master controls are the output line's.
    ASSERT_EQ(topo->SetMute(kTopologyNodeMasterMute, 1, true), STATUS_SUCCESS);
    // Levels are in 1/65536 dB steps, so this is -6 dB, stored as -393216.
    ASSERT_EQ(topo->SetVolume(kTopologyNodeMasterVolume, 0, -6 * 65536), STATUS_SUCCESS);
    EXPECT_EQ(device().topology->lines[0].mute[0], 0);
    EXPECT_EQ(device().topology->lines[0].mute[1], 1);
    EXPECT_EQ(device().topology->lines[0].level[0], -6 * 65536);
    bool mute = false;
    LONG level = 0;
    ASSERT_EQ(topo->GetMute(kTopologyNodeMasterMute, 1, &mute), STATUS_SUCCESS);
    ASSERT_EQ(topo->GetVolume(kTopologyNodeMasterVolume, 0, &level), STATUS_SUCCESS);
    EXPECT_TRUE(mute);
    EXPECT_EQ(level, -6 * 65536);

    // A node property on the pin handle is the stream's.
    std::vector<UCHAR> channel3 = {3, 0, 0, 0, 0, 0, 0, 0};
    // -65536 is -1 dB in 1/65536 dB steps.
    LONG minusOne = -65536;
    std::vector<UCHAR> value(4);
    std::memcpy(value.data(), &minusOne, 4);
    EXPECT_EQ(pin->Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, channel3, 4, value,
                            kWaveNodeMasterVolume)
                  .status,
              STATUS_SUCCESS);
    // Only the addressed channel changes; channel 2 keeps its level of 0.
    EXPECT_EQ(StreamOf(*pin)->path.channelLevel[3], -65536);
    EXPECT_EQ(StreamOf(*pin)->path.channelLevel[2], 0);
    host::PropertyResult got = pin->Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET,
                                             channel3, 4, {}, kWaveNodeMasterVolume);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.bytes, 4u);
    EXPECT_EQ(got.value, value);

    // Sizes as the caller gives them, with no buffer behind a zero size.
    struct Row {
        const char* label;
        host::PropertyResult result;
        NTSTATUS status;
        ULONG bytes;
    } rows[] = {
        {"state: size query", pin->Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET, {}, 0),
         STATUS_BUFFER_OVERFLOW, 4},
        {"state: too small", pin->Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET, {}, 3),
         STATUS_BUFFER_TOO_SMALL, 0},
        {"state: set too small",
         pin->Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, {}, 2),
         STATUS_BUFFER_TOO_SMALL, 0},
        {"position: size query", pin->Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET, {}, 0),
         STATUS_BUFFER_OVERFLOW, 16},
        {"position: set", pin->Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_SET, {}, 16),
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"framing", pin->Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, KSPROPERTY_TYPE_GET, {}, 24),
         STATUS_SUCCESS, 24},
        {"a connection property nobody answers",
         pin->Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_PRIORITY, KSPROPERTY_TYPE_GET, {}, 8),
         STATUS_NOT_FOUND, 0},
        {"a header cut short", host::SendProperty(pin->Handle(), std::vector<UCHAR>(20, 0), 4), STATUS_INVALID_BUFFER_SIZE,
         0},
    };
    // A zero-size query reports the needed size with buffer overflow: 4 for a KSSTATE and 16 for
    // the two 64-bit offsets of a position. A nonzero but short buffer gets buffer too small and
    // no bytes. The 20-byte header is shorter than the 24-byte KSPROPERTY.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.result.status, row.status);
        EXPECT_EQ(row.result.bytes, row.bytes);
    }
    // The framing is the stream's own.
    KSALLOCATOR_FRAMING framing{}, direct{};
    ASSERT_EQ(pin->GetAllocatorFraming(&framing), STATUS_SUCCESS);
    ASSERT_EQ(sim::port_detail::PinOfHandle(pin->Handle())->GetAllocatorFraming(&direct), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&framing, &direct, sizeof framing), 0);
}

// ---- States ------------------------------------------------------------------------------------

TEST_F(KsDispatch, StatesStepOneAtATimeAndAnUndefinedOneIsRefused) {
    auto wave = Open(u"wave1");
    std::unique_ptr<host::AudioPin> pin;
    ASSERT_EQ(wave->CreatePin(kWavePinRender, Pcm48k(), &pin), STATUS_SUCCESS);
    // Kept to read the pin's recorded state calls, which count every transition since the pin was
    // created.
    sim::Pin* port = sim::port_detail::PinOfHandle(pin->Handle());
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    KSSTATE state = KSSTATE_STOP;
    ASSERT_EQ(pin->GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_RUN);
    EXPECT_EQ(StreamOf(*pin)->path.state, KSSTATE_RUN);

    // Straight from RUN to STOP in one request: the port still steps through every state.
    KSSTATE stop = KSSTATE_STOP;
    std::vector<UCHAR> value(4);
    std::memcpy(value.data(), &stop, 4);
    EXPECT_EQ(pin->Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, {}, 4, value).status,
              STATUS_SUCCESS);
    std::vector<KSSTATE> steps;
    // The first three steps come from the earlier SetState(KSSTATE_RUN) from STOP. The last three
    // come from the single RUN-to-STOP request.
    for (const auto& call : port->StateCalls()) steps.push_back(call.state);
    EXPECT_EQ(steps, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_ACQUIRE,
                                           KSSTATE_STOP}));
    // KSSTATE runs from STOP = 0 to RUN = 3, so 4 is the first value with no state.
    KSSTATE undefined = (KSSTATE)4;
    std::memcpy(value.data(), &undefined, 4);
    EXPECT_EQ(pin->Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, {}, 4, value).status,
              STATUS_INVALID_PARAMETER);
    // The refused request added no state call.
    EXPECT_EQ(port->StateCalls().size(), steps.size()) << "the undefined state never reached the stream";
}

// ---- Buffers -----------------------------------------------------------------------------------

// A render pin and a capture pin of the same format, both running. The render buffer is played
// through the cable into the capture buffers; with no gain anywhere the recording is the
// signal itself, by the model's conversion.
TEST_F(KsDispatch, AWrittenBufferIsMappedReleasedAndCompletedAndTheRecordingIsTheSignal) {
    auto wave = Open(u"wave1");
    std::unique_ptr<host::AudioPin> render, capture;
    ASSERT_EQ(wave->CreatePin(kWavePinRender, Pcm48k(), &render), STATUS_SUCCESS);
    ASSERT_EQ(wave->CreatePin(kWavePinCapture, Pcm48k(), &capture), STATUS_SUCCESS);
    // Both pins are paused so buffers can queue before anything plays; a stopped pin refuses them,
    // as the next test shows.
    ASSERT_EQ(render->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    sim::PortStream* renderPort = sim::port_detail::PinOfHandle(render->Handle())->Client();
    // With this cut, the lent and returned sums below must still add up to the whole buffer
    // however the port stream splits it.
    renderPort->SetMappingCut(sim::MappingCut::Fixed(1000));

    // Matches Pcm48k: 48 kHz, 2 channels, 2 bytes per sample.
    const model::Layout layout{48000, 2, 2};
    // 11 ticks of 336 frames is 3696 frames, or 14784 bytes.
    const std::vector<uint8_t> signal = model::Ramp(layout, 11 * kTickFrames, 5);
    // Cleared so the sound-boost check at the end sees only this test's completions.
    sim::ClearCompletions();
    auto played = render->Write(signal);
    std::vector<std::unique_ptr<host::PendingBuffer>> recorded;
    // Five reads of 2688 bytes cover 10 ticks (13440 bytes), one tick short of the signal.
    for (int i = 0; i < 5; ++i) recorded.push_back(capture->Read(2 * kTickFrames * kFrameBytes));
    EXPECT_EQ(played->SendStatus(), STATUS_PENDING);
    EXPECT_FALSE(played->Done()) << "a buffer stays with the driver until the port stream gives it back";
    for (auto& r : recorded) EXPECT_EQ(r->SendStatus(), STATUS_PENDING);

    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Ten ticks fill all five capture buffers but play only 10 of the render buffer's 11 ticks.
    for (int tick = 0; tick < 10; ++tick) sim::Advance(sim::Ms(7));
    EXPECT_FALSE(played->Done()) << "one tick of the buffer is still to be played";

    std::vector<uint8_t> got;
    for (auto& r : recorded) {
        ASSERT_TRUE(r->Done());
        EXPECT_EQ(r->Status(), STATUS_SUCCESS);
        EXPECT_EQ(r->DataUsed(), 2 * kTickFrames * kFrameBytes);
        got.insert(got.end(), r->Data().begin(), r->Data().begin() + r->DataUsed());
    }
    // Only the first 10 ticks were recorded. With the same layout on both sides and no gain, the
    // expected bytes are the signal through the model's conversion.
    const std::vector<uint8_t> expected = model::Convert(
        std::vector<uint8_t>(signal.begin(), signal.begin() + 10 * kTickFrames * kFrameBytes), layout, layout, nullptr);
    ASSERT_EQ(got.size(), expected.size());
    // Stops at the first differing byte instead of reporting thousands.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "first difference at byte " << i;

    // The eleventh tick plays the rest, and the render buffer completes with all 14784 bytes used.
    sim::Advance(sim::Ms(7));
    ASSERT_TRUE(played->Done());
    EXPECT_EQ(played->Status(), STATUS_SUCCESS);
    EXPECT_EQ(played->DataUsed(), signal.size());
    ULONG lent = 0, returned = 0;
    for (const sim::MappingLogEntry& e : renderPort->MappingLog()) {
        lent += e.event == sim::MappingEvent::Lent ? e.byteCount : 0;
        returned += e.event == sim::MappingEvent::Returned ? e.byteCount : 0;
    }
    EXPECT_EQ(lent, signal.size());
    EXPECT_EQ(returned, signal.size()) << "every mapping of the buffer came back before it completed";
    bool soundBoost = false;
    // At least one completion must carry IO_SOUND_INCREMENT.
    for (const sim::Completion& c : sim::Completions()) soundBoost = soundBoost || c.boost == IO_SOUND_INCREMENT;
    EXPECT_TRUE(soundBoost) << "stream requests complete with the sound boost";
}

TEST_F(KsDispatch, StoppingCancelsTheQueuedBuffersAndAStoppedPinTakesNone) {
    auto wave = Open(u"wave1");
    std::unique_ptr<host::AudioPin> capture, render;
    ASSERT_EQ(wave->CreatePin(kWavePinCapture, Pcm48k(), &capture), STATUS_SUCCESS);
    ASSERT_EQ(wave->CreatePin(kWavePinRender, Pcm48k(), &render), STATUS_SUCCESS);

    // The read is refused both when sent and as its final status, and it never queues.
    auto refused = capture->Read(4096);
    EXPECT_EQ(refused->SendStatus(), STATUS_INVALID_DEVICE_STATE) << "a stopped pin has no queue";
    EXPECT_EQ(refused->Status(), STATUS_INVALID_DEVICE_STATE);

    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // The first read is 1.5 ticks (2016 bytes) and the second is one tick (1344 bytes). After one
    // tick the first is only partly filled.
    auto first = capture->Read(kTickFrames * kFrameBytes * 3 / 2);
    auto second = capture->Read(kTickFrames * kFrameBytes);
    // The render pin is fed eight ticks of 0x11 so there is a queued buffer to watch across pause
    // and acquire.
    auto playing = render->Write(std::vector<UCHAR>(8 * kTickFrames * kFrameBytes, 0x11));
    sim::Advance(sim::Ms(7));  // one tick: the first buffer is lent and partly filled
    EXPECT_FALSE(first->Done());
    // Stopping the capture pin cancels both reads, including the partly filled first one. The
    // second never received data.
    ASSERT_EQ(capture->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(render->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_TRUE(first->Done() && second->Done());
    EXPECT_EQ(first->Status(), STATUS_CANCELLED);
    EXPECT_EQ(second->Status(), STATUS_CANCELLED);
    EXPECT_EQ(second->DataUsed(), 0u);
    EXPECT_FALSE(playing->Done()) << "a pause keeps what the client queued";
    // Stepping down from PAUSE to ACQUIRE is what cancels the render queue.
    ASSERT_EQ(render->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_TRUE(playing->Done());
    EXPECT_EQ(playing->Status(), STATUS_CANCELLED);
}

TEST_F(KsDispatch, StreamRequestsOfTheWrongKindOrShapeAreRefusedAtOnce) {
    auto wave = Open(u"wave1");
    std::unique_ptr<host::AudioPin> render, capture, readOnly;
    ASSERT_EQ(wave->CreatePin(kWavePinRender, Pcm48k(), &render), STATUS_SUCCESS);
    ASSERT_EQ(wave->CreatePin(kWavePinCapture, Pcm48k(), &capture), STATUS_SUCCESS);
    ASSERT_EQ(wave->CreatePin(kWavePinRender, Pcm48k(), &readOnly, GENERIC_READ), STATUS_SUCCESS);
    // Every pin is paused so any refusal comes from the request's kind or shape, not from a
    // stopped pin.
    for (auto* pin : {&render, &capture, &readOnly}) ASSERT_EQ((*pin)->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);

    UCHAR data[64] = {};
    // A well-formed header: Size is exactly one KSSTREAM_HEADER, and the 64-byte frame is fully
    // used.
    KSSTREAM_HEADER good{};
    good.Size = sizeof good;
    good.FrameExtent = sizeof data;
    good.DataUsed = sizeof data;
    good.Data = data;
    // Each variant breaks one rule: Size 8 bytes too big, DataUsed one past FrameExtent, or no
    // data pointer.
    KSSTREAM_HEADER bigSize = good, tooMuchUsed = good, noData = good;
    bigSize.Size = sizeof good + 8;
    tooMuchUsed.DataUsed = sizeof data + 1;
    noData.Data = nullptr;
    struct Row {
        const char* label;
        host::AudioPin* pin;
        ULONG code;
        KSSTREAM_HEADER header;
        ULONG headerBytes;
        NTSTATUS status;
    } rows[] = {
        {"a read on a render pin", render.get(), IOCTL_KS_READ_STREAM, good, sizeof good, STATUS_INVALID_DEVICE_REQUEST},
        {"a write on a capture pin", capture.get(), IOCTL_KS_WRITE_STREAM, good, sizeof good, STATUS_INVALID_DEVICE_REQUEST},
        {"a write on a handle without write access", readOnly.get(), IOCTL_KS_WRITE_STREAM, good, sizeof good,
         STATUS_ACCESS_DENIED},
        {"two headers' room", render.get(), IOCTL_KS_WRITE_STREAM, good, sizeof good * 2, STATUS_INVALID_BUFFER_SIZE},
        {"a short header", render.get(), IOCTL_KS_WRITE_STREAM, good, sizeof good - 4, STATUS_INVALID_BUFFER_SIZE},
        {"a header claiming more", render.get(), IOCTL_KS_WRITE_STREAM, bigSize, sizeof good, STATUS_INVALID_BUFFER_SIZE},
        {"more used than the frame", render.get(), IOCTL_KS_WRITE_STREAM, tooMuchUsed, sizeof good,
         STATUS_INVALID_BUFFER_SIZE},
        {"no data", render.get(), IOCTL_KS_WRITE_STREAM, noData, sizeof good, STATUS_INVALID_PARAMETER},
        {"a method", render.get(), IOCTL_KS_METHOD, good, sizeof good, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Room for two headers keeps the second one's bytes readable.
        KSSTREAM_HEADER pair[2] = {row.header, row.header};
        sim::IoRequest* request = nullptr;
        // headerBytes is the length given to the request. The pair always holds two headers, so
        // even the two-header row stays within readable memory.
        NTSTATUS status = sim::SendDeviceIoControl(row.pin->Handle(), row.code, nullptr, 0, pair, row.headerBytes, &request);
        EXPECT_EQ(status, row.status);
        // A request that was created must already be finished; none of these may wait in a queue.
        if (request) {
            EXPECT_TRUE(sim::RequestResult(request).done);
            sim::ReleaseRequest(request);
        }
    }
    // No refused request reached the render stream.
    EXPECT_EQ(sim::port_detail::PinOfHandle(render->Handle())->Client()->PendingBuffers(), 0u);
    // A well-formed write on the same pin still queues, and the stop then cancels it.
    auto wellFormed = render->Write(std::vector<UCHAR>(64, 0x44));
    EXPECT_EQ(wellFormed->SendStatus(), STATUS_PENDING);
    ASSERT_EQ(render->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(wellFormed->Status(), STATUS_CANCELLED);
}

// ---- Position ------------------------------------------------------------------------------------

TEST_F(KsDispatch, ThePositionPlaysOnWithTheTicksAndWritesWithTheBuffers) {
    auto wave = Open(u"wave1");
    std::unique_ptr<host::AudioPin> render;
    ASSERT_EQ(wave->CreatePin(kWavePinRender, Pcm48k(), &render), STATUS_SUCCESS);
    ASSERT_EQ(render->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    // Two writes of 6 ticks each put the write offset at 12 * 336 * 4 = 16128 bytes while nothing
    // has played.
    auto a = render->Write(std::vector<UCHAR>(6 * kTickFrames * kFrameBytes, 0x22));
    auto b = render->Write(std::vector<UCHAR>(6 * kTickFrames * kFrameBytes, 0x33));
    KSAUDIO_POSITION position{};
    ASSERT_EQ(render->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 0u);
    EXPECT_EQ(position.WriteOffset, 12u * kTickFrames * kFrameBytes);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Four ticks play 4 * 336 * 4 = 5376 bytes; writing nothing more leaves the write offset at
    // 16128.
    for (int tick = 0; tick < 4; ++tick) sim::Advance(sim::Ms(7));
    ASSERT_EQ(render->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 4u * kTickFrames * kFrameBytes) << "4 ticks of 7 ms at 48 kHz";
    EXPECT_EQ(position.WriteOffset, 12u * kTickFrames * kFrameBytes);
    // The stop cancels both buffers and resets both offsets to zero.
    ASSERT_EQ(render->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(render->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 0u);
    EXPECT_EQ(position.WriteOffset, 0u) << "a stop starts the stream over";
    EXPECT_EQ(a->Status(), STATUS_CANCELLED);
    EXPECT_EQ(b->Status(), STATUS_CANCELLED);
}

// ---- Close -------------------------------------------------------------------------------------

TEST_F(KsDispatch, HandlesCloseInAnyOrderAndACleanupCancelsTheRequestsInFlight) {
    auto wave = Open(u"wave1");
    std::unique_ptr<host::AudioPin> capture;
    ASSERT_EQ(wave->CreatePin(kWavePinCapture, Pcm48k(), &capture), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // A four-tick read stays outstanding across the closes below.
    auto held = capture->Read(4 * kTickFrames * kFrameBytes);

    // The filter handle goes first: its filter stays while a pin is open on it.
    wave.reset();
    EXPECT_EQ(OpenFilters(device().wavePort), 1u);
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(capture->GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_RUN);

    // The pin handle goes with a request in flight: the cleanup cancels it, and the pin and then
    // the filter close once the request is released.
    PFILE_OBJECT file = capture->Handle();
    sim::Pin* pin = sim::port_detail::PinOfHandle(file);
    ASSERT_NE(pin, nullptr);
    // Closing the pin handle cleans up first, which cancels the held read.
    capture.reset();
    ASSERT_TRUE(held->Done());
    EXPECT_EQ(held->Status(), STATUS_CANCELLED);
    // The cancelled request still holds the pin, so both the capture instance and the filter
    // remain counted.
    EXPECT_EQ(OpenFilters(device().wavePort), 1u) << "the request still refers to the pin";
    EXPECT_EQ(sim::CoreOf(device().wavePort)->GlobalInstances(kWavePinCapture), 1u);
    // Releasing the request drops the last reference. The capture instance is freed, and then the
    // filter closes.
    held.reset();
    EXPECT_EQ(sim::CoreOf(device().wavePort)->GlobalInstances(kWavePinCapture), 0u);
    EXPECT_EQ(OpenFilters(device().wavePort), 0u);
}

// The system never closes a filter with pins open on it; a close that says otherwise is reported,
// and leaves the pins working.
TEST_F(KsDispatch, ACloseOfAFilterWithPinsOpenIsReportedAndChangesNothing) {
    auto wave = Open(u"wave1");
    std::unique_ptr<host::AudioPin> render;
    ASSERT_EQ(wave->CreatePin(kWavePinRender, Pcm48k(), &render), STATUS_SUCCESS);
    // A close is built by hand so it reaches the filter handle while a pin is still open on it,
    // which the client never sends.
    PIRP irp = IoAllocateIrp(device().fdo->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    // The next stack location is the one the fdo's dispatch reads when the IRP is called down.
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_CLOSE;
    sl->FileObject = wave->Handle();
    {
        // Exactly one verifier failure is expected within this scope.
        ExpectVerifierFailures failures(1);
        EXPECT_EQ(IofCallDriver(device().fdo, irp), STATUS_SUCCESS);
    }
    IoFreeIrp(irp);
    // The filter stays open and its pin still changes state, so the refused close changed nothing.
    EXPECT_EQ(OpenFilters(device().wavePort), 1u);
    EXPECT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
}

}  // namespace
