// Tests of the stand-in's port class library: ports and their Init, the DMA channel from the bus,
// service groups, filters and pins with instance limits, NewStream's arguments, state steps,
// client stop and pin close, and allocation failures along the way.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/sim.h"
#include "platform/sim_port.h"
#include "tests/support/dma_bus_fake.h"
#include "tests/support/harness.h"
#include "tests/support/port_class_doubles.h"

namespace {

using testsupport::DmaBusFake;
using testsupport::StreamDouble;
using testsupport::TopologyMiniportDouble;
using testsupport::WavePciMiniportDouble;
using Miniport = WavePciMiniportDouble;

// A KSDATAFORMAT_WAVEFORMATEX with cbSize 0 (82 bytes), PCM, 2 channels, 16 bits, 48 kHz.
std::vector<UCHAR> WaveFormat(const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM,
                              const GUID& specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    // The buffer is 82 bytes: a 64-byte KSDATAFORMAT followed by an 18-byte WAVEFORMATEX, all zero
    // until filled in.
    std::vector<UCHAR> bytes(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX), 0);
    KSDATAFORMAT header{};
    header.FormatSize = (ULONG)bytes.size();
    // A SampleSize of 4 is one frame: 2 channels of 16 bits each.
    header.SampleSize = 4;
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = subFormat;
    header.Specifier = specifier;
    std::memcpy(bytes.data(), &header, sizeof header);
    // The average byte rate is 192000 = 48000 × 4, and the block align is 4 = 2 × 16 / 8. cbSize 0
    // means no extra bytes follow the structure.
    WAVEFORMATEX wave{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    std::memcpy(bytes.data() + sizeof header, &wave, sizeof wave);
    return bytes;
}

// FormatSize is the first field of KSDATAFORMAT. Overwriting the first four bytes changes only the
// stated size, not the real length of the buffer.
void SetFormatSize(std::vector<UCHAR>& format, ULONG size) { std::memcpy(format.data(), &size, sizeof size); }

class WavePciPortTest : public testing::Test {
protected:
    // The bus is installed before PcNewPort and Init because Init asks the bus for the miniport's
    // master DMA channel.
    void SetUp() override {
        sim::SetDmaBus(&bus);
        miniport = Miniport::Create();
        ASSERT_EQ(PcNewPort(&port, CLSID_PortWavePci), STATUS_SUCCESS);
    }
    // Filters are closed before TearDownPort. TearDownPort undoes what keeps the port and miniport
    // alive, and only then do the two Release calls drop the fixture's references.
    void TearDown() override {
        for (sim::Filter* filter : filters) {
            filter->Close();
        }
        sim::TearDownPort(port);
        port->Release();
        miniport->Release();
        sim::SetDmaBus(nullptr);
    }

    NTSTATUS InitPort() { return port->Init(nullptr, nullptr, miniport, nullptr, nullptr); }
    // Only a filter that actually opened is recorded, so TearDown never closes a null filter.
    sim::Filter* Open() {
        sim::Filter* filter = nullptr;
        EXPECT_EQ(sim::OpenFilter(port, &filter), STATUS_SUCCESS);
        if (filter != nullptr) filters.push_back(filter);
        return filter;
    }
    // Each call builds a fresh 82-byte PCM format. A status mismatch is reported with the pin id,
    // and the returned pin is null on refusal.
    sim::Pin* CreatePin(sim::Filter* filter, ULONG pinId, NTSTATUS expected = STATUS_SUCCESS) {
        std::vector<UCHAR> format = WaveFormat();
        sim::Pin* pin = nullptr;
        EXPECT_EQ(filter->CreatePin(pinId, format.data(), (ULONG)format.size(), &pin), expected) << "pin " << pinId;
        return pin;
    }
    StreamDouble* StreamOf(sim::Pin* pin) { return static_cast<StreamDouble*>(pin->Stream()); }

    DmaBusFake bus;
    Miniport* miniport = nullptr;
    PPORT port = nullptr;
    std::vector<sim::Filter*> filters;  // closed by TearDown; a test closes its pins itself
};

// ---- PcNewPort and Init -------------------------------------------------------------------

TEST(PcNewPortTest, MakesEachPortClassAnsweringItsInterfacesAndRefusesOtherClasses) {
    struct Row {
        const char* label;
        const GUID* classId;
        const GUID* answers;
        const GUID* refuses;
    } rows[] = {
        {"WavePci", &CLSID_PortWavePci, &IID_IPortWavePci, &IID_IPortTopology},
        {"topology", &CLSID_PortTopology, &IID_IPortTopology, &IID_IPortWavePci},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, *row.classId), STATUS_SUCCESS);
        PVOID asked = nullptr;
        // The answered interface is the port object itself. QueryInterface adds a reference, which
        // the Release that follows drops.
        EXPECT_EQ(port->QueryInterface(*row.answers, &asked), STATUS_SUCCESS);
        EXPECT_EQ(static_cast<IUnknown*>(asked), static_cast<IUnknown*>(port));
        static_cast<IUnknown*>(asked)->Release();
        EXPECT_EQ(port->QueryInterface(IID_IPort, &asked), STATUS_SUCCESS);
        static_cast<IUnknown*>(asked)->Release();
        // A refused interface must also clear the out pointer.
        EXPECT_EQ(port->QueryInterface(*row.refuses, &asked), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(asked, nullptr);
        port->Release();
    }
    // port starts out non-null, so the check below proves PcNewPort clears it for an unknown
    // class. IID_IServiceGroup names an interface, not a port class.
    PPORT port = reinterpret_cast<PPORT>(&rows);
    EXPECT_EQ(PcNewPort(&port, IID_IServiceGroup), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port, nullptr);
}

TEST_F(WavePciPortTest, InitCallsTheMiniportsInitWithThePortThenReadsItsDescription) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    EXPECT_EQ(miniport->initCalls, 1u);
    EXPECT_EQ(static_cast<IUnknown*>(miniport->port), static_cast<IUnknown*>(port));
    EXPECT_EQ(miniport->descriptionCalls, 1u);
    // The creator's, the port's interface, and the one its streams will take are all counted.
    EXPECT_EQ(miniport->References(), 2) << "the port keeps one reference on its miniport";
    ASSERT_EQ(bus.requests.size(), 1u) << "the miniport's master DMA channel came from the bus";
    const sim::DmaChannelRequest& request = bus.requests[0];
    EXPECT_EQ(request.poolType, NonPagedPool);
    EXPECT_EQ(request.scatterGather, TRUE);
    EXPECT_EQ(request.dma32BitAddresses, TRUE);
    EXPECT_EQ(request.dma64BitAddresses, FALSE);
    EXPECT_EQ(request.dmaWidth, Width32Bits);
    EXPECT_EQ(request.dmaSpeed, MaximumDmaSpeed);
    EXPECT_EQ(request.maximumLength, 65536u);
    EXPECT_EQ(bus.LiveChannels(), 1u);

    // A second Init must raise exactly one verifier failure. It must also fail before the
    // miniport's Init is called a second time.
    testsupport::ExpectVerifierFailures once(1);
    EXPECT_EQ(InitPort(), STATUS_INVALID_DEVICE_STATE) << "a second Init";
    EXPECT_EQ(miniport->initCalls, 1u);
}

TEST_F(WavePciPortTest, TheServiceGroupInitHandsBackIsHeldByThePortUntilTearDown) {
    // The double hands its service group back from Init. The port must keep that group and route a
    // Notify on it to the group's service request.
    miniport->handGroupToPort = true;
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    auto* wave = dynamic_cast<sim::WavePciPort*>(port);
    ASSERT_NE(wave, nullptr);
    EXPECT_EQ(wave->InitServiceGroup(), miniport->serviceGroup);
    wave->Notify(wave->InitServiceGroup());
    EXPECT_EQ(static_cast<sim::ServiceGroup*>(miniport->serviceGroup)->ServiceRequests(), 1u);
}

TEST_F(WavePciPortTest, AFailedMiniportInitLeavesThePortUninitialisedAndHoldingNothing) {
    // The refusal status passes through unchanged. The description is read only after a successful
    // miniport Init, so here it is never read.
    miniport->refuseInit = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(InitPort(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(miniport->descriptionCalls, 0u);
    EXPECT_EQ(miniport->References(), 1) << "only the creator's reference is left";
    sim::Filter* filter = nullptr;
    // An uninitialised port refuses filters and leaves the out pointer null.
    EXPECT_EQ(sim::OpenFilter(port, &filter), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(filter, nullptr);
}

TEST_F(WavePciPortTest, AMiniportWithoutTheWavePciInterfaceIsRefusedAndNotKept) {
    TopologyMiniportDouble* topology = TopologyMiniportDouble::Create();
    // The topology double does not answer the WavePci miniport interface. Init is therefore
    // refused without calling its Init and without keeping a reference.
    EXPECT_EQ(port->Init(nullptr, nullptr, topology, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(topology->initCalls, 0u);
    EXPECT_EQ(topology->References(), 1);
    topology->Release();
}

TEST_F(WavePciPortTest, WithoutABusTheMasterDmaChannelIsRefusedAndInitFailsWithIt) {
    PPORT bare = nullptr;
    // Clearing the bus here affects only the bare port made next, since the fixture's port is
    // never initialised. TearDown clears the bus again anyway.
    sim::SetDmaBus(nullptr);
    ASSERT_EQ(PcNewPort(&bare, CLSID_PortWavePci), STATUS_SUCCESS);
    Miniport* other = Miniport::Create();
    EXPECT_EQ(bare->Init(nullptr, nullptr, other, nullptr, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    other->Release();  // the miniport still holds the port and its group; it lets go of both
    bare->Release();
}

TEST_F(WavePciPortTest, ThePortRefusesAPagedDmaChannelAndAMissingOutPointer) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    auto* wave = static_cast<IPortWavePci*>(port);
    // channel is preset to its own address, so the check below proves a refusal clears it.
    PDMACHANNEL channel = reinterpret_cast<PDMACHANNEL>(&channel);
    {
        testsupport::ExpectVerifierFailures once(1);
        EXPECT_EQ(wave->NewMasterDmaChannel(&channel, nullptr, PagedPool, nullptr, TRUE, TRUE, FALSE, FALSE,
                                            Width32Bits, MaximumDmaSpeed, 65536, 0),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(channel, nullptr);
    }
    // A null out pointer is refused as well, with one more verifier failure.
    testsupport::ExpectVerifierFailures once(1);
    EXPECT_EQ(wave->NewMasterDmaChannel(nullptr, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE, FALSE, Width32Bits,
                                        MaximumDmaSpeed, 65536, 0),
              STATUS_INVALID_PARAMETER);
    // The only bus request is the one Init made. Both refusals happen before the bus is asked.
    EXPECT_EQ(bus.requests.size(), 1u) << "neither reached the bus";
}

// One fault in the description per row: each stops Init with a verifier report.
TEST(PortDescriptionTest, InitRefusesADescriptionThePortCannotUse) {
    // Each spoil changes one field of a fresh double's description before Init reads it. For the
    // size rows, the record is PinSize bytes long and must be a multiple of 8.
    struct Row {
        const char* label;
        std::function<void(Miniport*)> spoil;
    } rows[] = {
        {"pin size below the record", [](Miniport* m) { m->description.PinSize = sizeof(PCPIN_DESCRIPTOR) - 8; }},
        {"pin size not a multiple of 8", [](Miniport* m) { m->description.PinSize = sizeof(PCPIN_DESCRIPTOR) + 4; }},
        {"node size below the record", [](Miniport* m) { m->description.NodeSize = 8; }},
        {"pins counted, none given", [](Miniport* m) { m->description.Pins = nullptr; }},
        {"a data range shorter than KSDATARANGE", [](Miniport* m) { m->analogRange.FormatSize = 63; }},
        {"a data flow that is neither in nor out", [](Miniport* m) { m->pins[1].KsPinDescriptor.DataFlow = (KSPIN_DATAFLOW)0; }},
        {"a connection to a node that does not exist", [](Miniport* m) { m->connections[1].ToNode = 3; }},
        {"a connection from a filter pin that does not exist",
         [](Miniport* m) { m->connections[0].FromNodePin = Miniport::kPinCount; }},
        {"a node without a type", [](Miniport* m) { m->nodes[2].Type = nullptr; }},
        {"more instances needed than allowed", [](Miniport* m) { m->pins[0].MinFilterInstanceCount = 3; }},
    };
    // One bus serves every row. Each row makes its own port and miniport, so a spoiled field never
    // carries over to the next row.
    DmaBusFake bus;
    sim::SetDmaBus(&bus);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Miniport* miniport = Miniport::Create();
        row.spoil(miniport);
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, CLSID_PortWavePci), STATUS_SUCCESS);
        {
            // Each spoiled description must raise exactly one verifier failure and fail Init with
            // STATUS_INVALID_PARAMETER.
            testsupport::ExpectVerifierFailures once(1);
            EXPECT_EQ(port->Init(nullptr, nullptr, miniport, nullptr, nullptr), STATUS_INVALID_PARAMETER);
        }
        // The port has let go of the miniport, so only the creator's reference remains.
        EXPECT_EQ(miniport->References(), 1);
        port->Release();
        miniport->Release();
    }
    sim::SetDmaBus(nullptr);
}

// ---- Service groups -----------------------------------------------------------------------

TEST(PcNewServiceGroupTest, MakesACountedGroupAndRefusesAnOuterUnknown) {
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    // The group counts as one live block of this kind until its last Release, which returns 0 and
    // frees the block.
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("port class service group"), 1u) << "the group holds the library's memory";
    EXPECT_EQ(group->Release(), 0u);
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("port class service group"), 0u);

    testsupport::ExpectVerifierFailures once(1);
    // group is preset non-null. An outer unknown must be refused with one verifier failure and the
    // out pointer cleared.
    group = reinterpret_cast<PSERVICEGROUP>(&group);
    EXPECT_EQ(PcNewServiceGroup(&group, reinterpret_cast<PUNKNOWN>(&group)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(group, nullptr);
}

TEST(PcNewServiceGroupTest, FailsCleanlyWhenItsMemoryIsRefused) {
    // From here on, every allocation of the service-group kind is refused. PcNewServiceGroup must
    // fail and clear its preset out pointer.
    sim::FailKind("port class service group", true);
    PSERVICEGROUP group = reinterpret_cast<PSERVICEGROUP>(&group);
    EXPECT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(group, nullptr);
}

// ---- Pin creation -------------------------------------------------------------------------

TEST_F(WavePciPortTest, PinCreationChecksTheRequestBeforeNewStream) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    sim::Filter* filter = Open();
    struct Row {
        const char* label;
        ULONG pinId;
        std::function<void(std::vector<UCHAR>&)> change;
        ULONG bufferTrim;  // bytes of the buffer not given
        NTSTATUS expected;
    } rows[] = {
        {"pin id past the last pin", Miniport::kPinCount, nullptr, 0, STATUS_INVALID_PARAMETER},
        {"buffer shorter than a KSDATAFORMAT", 1, nullptr, 82 - 63, STATUS_INVALID_BUFFER_SIZE},
        {"FormatSize below a KSDATAFORMAT", 1, [](std::vector<UCHAR>& f) { SetFormatSize(f, 63); }, 0,
         STATUS_INVALID_BUFFER_SIZE},
        {"FormatSize past the buffer", 1, [](std::vector<UCHAR>& f) { SetFormatSize(f, 83); }, 0,
         STATUS_INVALID_BUFFER_SIZE},
        {"a subformat no range has",
         1, [](std::vector<UCHAR>& f) { std::memcpy(f.data() + 32, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, sizeof(GUID)); },
         0, STATUS_NO_MATCH},
        {"no specifier on a pin with only the wave range",
         1, [](std::vector<UCHAR>& f) { std::memcpy(f.data() + 48, &KSDATAFORMAT_SPECIFIER_NONE, sizeof(GUID)); },
         0, STATUS_NO_MATCH},
        {"a bridge pin, which allows no instance", Miniport::kBridgePin,
         [](std::vector<UCHAR>& f) {
             // SubFormat sits at byte 32 and Specifier at byte 48 of KSDATAFORMAT. They come after
             // the size, flags, sample size, reserved field and the 16-byte MajorFormat.
             std::memcpy(f.data() + 32, &KSDATAFORMAT_SUBTYPE_ANALOG, sizeof(GUID));
             std::memcpy(f.data() + 48, &KSDATAFORMAT_SPECIFIER_NONE, sizeof(GUID));
         },
         0, STATUS_INSUFFICIENT_RESOURCES},
    };
    // A trim of 82 - 63 leaves 63 bytes, one short of the 64-byte header. FormatSize 63 is below
    // that header, and 83 is one past the 82-byte buffer. The bridge row sets the analog subformat
    // and no specifier so the format matches the bridge pin's range, and the refusal comes from
    // its instance count.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<UCHAR> format = WaveFormat();
        if (row.change) row.change(format);
        // pin is preset to a non-null address, so each refusal must be seen to clear it.
        sim::Pin* pin = reinterpret_cast<sim::Pin*>(&format);
        // bufferTrim shortens only the length passed, not the vector.
        EXPECT_EQ(filter->CreatePin(row.pinId, format.data(), (ULONG)format.size() - row.bufferTrim, &pin), row.expected);
        EXPECT_EQ(pin, nullptr);
    }
    // No refused row reached NewStream, and none left a port stream block behind.
    EXPECT_TRUE(miniport->newStreams.empty()) << "no refused request reached the miniport";
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("port class port stream"), 0u);
}

TEST_F(WavePciPortTest, NewStreamGetsThePoolTypePortStreamPinDirectionAndAnExactFormatCopy) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    sim::Filter* filter = Open();
    struct Row {
        const char* label;
        ULONG pinId;
        BOOLEAN capture;
        POOL_TYPE poolType;
        const GUID* specifier;
    } rows[] = {
        {"capture pin, data flowing out", Miniport::kCapturePin, TRUE, NonPagedPool, &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
        {"render pin, data flowing in", Miniport::kRenderPin, FALSE, NonPagedPool, &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
        {"capture pin, DirectSound range, paged pool asked", Miniport::kCapturePin, TRUE, PagedPool,
         &KSDATAFORMAT_SPECIFIER_DSOUND},
        {"render pin, DirectSound format on the wave range", Miniport::kRenderPin, FALSE, NonPagedPool,
         &KSDATAFORMAT_SPECIFIER_DSOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // This sets the pool type the port passes to NewStream, so each row checks that the type
        // arrives unchanged.
        sim::SetNewStreamPoolType(port, row.poolType);
        // The buffer runs 6 bytes past FormatSize: the stream gets FormatSize bytes, not the buffer.
        std::vector<UCHAR> format = WaveFormat(KSDATAFORMAT_SUBTYPE_PCM, *row.specifier);
        std::vector<UCHAR> stated = format;
        // Six 0xEE bytes after the stated 82 make the buffer 88 bytes long. call.format must still
        // equal the 82-byte stated copy.
        format.resize(format.size() + 6, 0xEE);
        sim::Pin* pin = nullptr;
        ASSERT_EQ(filter->CreatePin(row.pinId, format.data(), (ULONG)format.size(), &pin), STATUS_SUCCESS);
        const Miniport::NewStreamCall& call = miniport->newStreams.back();
        EXPECT_EQ(call.poolType, row.poolType);
        EXPECT_EQ(call.pin, row.pinId);
        EXPECT_EQ(call.capture, row.capture);
        EXPECT_EQ(call.outerUnknown, nullptr);
        // The port stream handed to NewStream is the pin's client side.
        EXPECT_EQ(call.portStream, static_cast<PPORTWAVEPCISTREAM>(pin->Client()));
        EXPECT_EQ(call.format, stated);
        EXPECT_NE(reinterpret_cast<const UCHAR*>(call.dataFormat), format.data()) << "a copy, not the client's buffer";
        EXPECT_EQ(pin->Capture(), row.capture);
        EXPECT_EQ(pin->DmaChannel(), miniport->dmaChannel);
        EXPECT_EQ(pin->ServiceGroup(), miniport->serviceGroup);
        // Closed each round because the render pin allows one instance per filter. Without the
        // close, the second render row on this filter would be refused.
        pin->Close();
    }
}

TEST_F(WavePciPortTest, InstanceLimitsCountPerFilterAndAcrossFilters) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    // Render pin: 1 per filter, 2 in all. Capture pin: 2 per filter, 3 in all.
    sim::Filter* a = Open();
    sim::Filter* b = Open();
    sim::Filter* c = Open();
    sim::Pin* renderA = CreatePin(a, Miniport::kRenderPin);
    CreatePin(a, Miniport::kRenderPin, STATUS_INSUFFICIENT_RESOURCES);  // the filter's limit
    sim::Pin* renderB = CreatePin(b, Miniport::kRenderPin);
    CreatePin(c, Miniport::kRenderPin, STATUS_INSUFFICIENT_RESOURCES);  // the global limit
    sim::Pin* capture[3] = {CreatePin(a, Miniport::kCapturePin), CreatePin(a, Miniport::kCapturePin),
                            CreatePin(b, Miniport::kCapturePin)};
    ASSERT_TRUE(renderA && renderB && capture[0] && capture[1] && capture[2]);
    CreatePin(a, Miniport::kCapturePin, STATUS_INSUFFICIENT_RESOURCES);
    CreatePin(c, Miniport::kCapturePin, STATUS_INSUFFICIENT_RESOURCES);
    // Five pins were created, two render and three capture. The four refusals never reached
    // NewStream.
    EXPECT_EQ(miniport->newStreams.size(), 5u) << "refused pins never reach NewStream";
    EXPECT_EQ(a->OpenPins(Miniport::kCapturePin), 2u);

    renderA->Close();
    sim::Pin* renderC = CreatePin(c, Miniport::kRenderPin);  // a closed pin gives its instance back
    ASSERT_NE(renderC, nullptr);
    // Filter a holds no render pin now, but renderB and renderC fill the global limit of 2, so
    // this request is refused.
    CreatePin(a, Miniport::kRenderPin, STATUS_INSUFFICIENT_RESOURCES);
    renderB->Close();
    renderC->Close();
    for (sim::Pin* pin : capture) pin->Close();
    // Six streams in all: the five created first plus renderC. Each Close destroys one stream.
    EXPECT_EQ(miniport->streamsDestroyed, 6u);
}

TEST_F(WavePciPortTest, ThePortTakesTheInstanceLimitsOverAtInit) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    // Raising the limits after Init has no effect. The per-filter limit of 1 taken at Init still
    // applies, so the second render pin is refused.
    miniport->pins[Miniport::kRenderPin].MaxFilterInstanceCount = 5;
    miniport->pins[Miniport::kRenderPin].MaxGlobalInstanceCount = 5;
    sim::Filter* filter = Open();
    sim::Pin* pin = CreatePin(filter, Miniport::kRenderPin);
    CreatePin(filter, Miniport::kRenderPin, STATUS_INSUFFICIENT_RESOURCES);
    pin->Close();
}

TEST_F(WavePciPortTest, ARefusedNewStreamLeavesNoPinNoInstanceAndNoPortStream) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    sim::Filter* filter = Open();
    // NewStream's own refusal status reaches the caller. Nothing the port set up for the pin may
    // survive that refusal.
    miniport->refuseNewStream = STATUS_INVALID_PARAMETER;
    CreatePin(filter, Miniport::kRenderPin, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(filter->OpenPins(Miniport::kRenderPin), 0u);
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("port class port stream"), 0u);
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("port class pin"), 0u);
    // With NewStream accepted again, the render instance the refused try never kept is free for a
    // normal pin.
    miniport->refuseNewStream = STATUS_SUCCESS;
    CreatePin(filter, Miniport::kRenderPin)->Close();
}

TEST_F(WavePciPortTest, ATopologyFilterHasNoStreamingPins) {
    PPORT topologyPort = nullptr;
    ASSERT_EQ(PcNewPort(&topologyPort, CLSID_PortTopology), STATUS_SUCCESS);
    TopologyMiniportDouble* topology = TopologyMiniportDouble::Create();
    ASSERT_EQ(topologyPort->Init(nullptr, nullptr, topology, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(topology->initCalls, 1u);
    EXPECT_EQ(static_cast<IUnknown*>(topology->port), static_cast<IUnknown*>(topologyPort));
    sim::Filter* filter = nullptr;
    ASSERT_EQ(sim::OpenFilter(topologyPort, &filter), STATUS_SUCCESS);
    std::vector<UCHAR> format = WaveFormat();
    sim::Pin* pin = nullptr;
    // Pin 0 is refused with STATUS_INVALID_DEVICE_REQUEST rather than a format or instance status,
    // because a topology filter has no streaming pins.
    EXPECT_EQ(filter->CreatePin(0, format.data(), (ULONG)format.size(), &pin), STATUS_INVALID_DEVICE_REQUEST);
    filter->Close();
    // Torn down and released in the same order the fixture uses for its own port.
    sim::TearDownPort(topologyPort);
    topologyPort->Release();
    topology->Release();
}

// ---- States, client buffers, close ----------------------------------------------------------

TEST_F(WavePciPortTest, StateRequestsAreCarriedOutOneStepAtATime) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    sim::Filter* filter = Open();
    struct Row {
        KSSTATE from;
        KSSTATE to;
        std::vector<KSSTATE> steps;
    } rows[] = {
        {KSSTATE_STOP, KSSTATE_RUN, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}},
        {KSSTATE_RUN, KSSTATE_STOP, {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}},
        {KSSTATE_STOP, KSSTATE_PAUSE, {KSSTATE_ACQUIRE, KSSTATE_PAUSE}},
        {KSSTATE_PAUSE, KSSTATE_ACQUIRE, {KSSTATE_ACQUIRE}},
        {KSSTATE_ACQUIRE, KSSTATE_RUN, {KSSTATE_PAUSE, KSSTATE_RUN}},
        {KSSTATE_RUN, KSSTATE_RUN, {}},
        {KSSTATE_RUN, KSSTATE_ACQUIRE, {KSSTATE_PAUSE, KSSTATE_ACQUIRE}},
    };
    for (const Row& row : rows) {
        // KSSTATE values run STOP 0, ACQUIRE 1, PAUSE 2, RUN 3, so a trace reads, for example, "0
        // -> 3".
        SCOPED_TRACE(std::to_string(row.from) + " -> " + std::to_string(row.to));
        // Each row gets a new render pin and closes it at the end, since the filter allows only
        // one at a time.
        sim::Pin* pin = CreatePin(filter, Miniport::kRenderPin);
        ASSERT_EQ(pin->SetState(row.from), STATUS_SUCCESS);
        StreamDouble* stream = StreamOf(pin);
        // Clearing after reaching row.from leaves only the steps taken toward row.to. STOP to RUN
        // passes through ACQUIRE and PAUSE, while RUN to RUN takes no step at all.
        stream->states.clear();
        EXPECT_EQ(pin->SetState(row.to), STATUS_SUCCESS);
        EXPECT_EQ(stream->states, row.steps);
        EXPECT_EQ(pin->State(), row.to);
        pin->Close();
    }
}

TEST_F(WavePciPortTest, ARefusedStepStopsTheWalkWhereTheStreamIs) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    sim::Pin* pin = CreatePin(Open(), Miniport::kRenderPin);
    StreamDouble* stream = StreamOf(pin);
    // Only the PAUSE step is refused. The walk from STOP reaches ACQUIRE, tries PAUSE, and stops
    // there with the stream's status.
    stream->refuse = KSSTATE_PAUSE;
    stream->refuseStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pin->State(), KSSTATE_ACQUIRE);
    // The refused PAUSE call is still recorded, so the list holds both attempts.
    EXPECT_EQ(stream->states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE}));

    stream->states.clear();
    // 4 is one past KSSTATE_RUN and -1 is below KSSTATE_STOP. Both are refused before any step is
    // taken, so the pin stays in ACQUIRE.
    EXPECT_EQ(pin->SetState((KSSTATE)4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pin->SetState((KSSTATE)-1), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(stream->states.empty()) << "an undefined state never reaches the stream";
    EXPECT_EQ(pin->State(), KSSTATE_ACQUIRE);
    // Disarms the refusal before Close steps the pin down.
    stream->refuse = -1;
    pin->Close();
}

TEST_F(WavePciPortTest, AClientStopRevokesWhatWasLentOnceTheStreamIsInAcquire) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    sim::Pin* pin = CreatePin(Open(), Miniport::kRenderPin);
    StreamDouble* stream = StreamOf(pin);
    // Mappings are cut at 100 bytes. The 250-byte buffer gives 100 + 100 + 50 and the 300-byte
    // buffer gives 3 × 100, six held mappings in all.
    pin->Client()->SetMappingCut(sim::MappingCut::Fixed(100));
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    pin->Client()->SubmitBuffer(250, 0x11);
    pin->Client()->SubmitBuffer(300, 0x22);
    stream->TakeMappings();
    ASSERT_EQ(stream->held.size(), 6u);
    miniport->log.clear();

    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    // Stepping down from RUN, the revoke comes after the step to ACQUIRE (1) and before the step
    // to STOP (0).
    EXPECT_EQ(miniport->log, (std::vector<std::string>{"SetState 2", "SetState 1", "RevokeMappings", "SetState 0"}));
    EXPECT_TRUE(stream->held.empty());
    EXPECT_EQ(pin->Client()->Outstanding(), 0u);
    // Both buffers were still outstanding at the stop, so both complete as Cancelled.
    std::vector<sim::CompletedBuffer> done = pin->Client()->TakeCompleted();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].outcome, sim::BufferOutcome::Cancelled);
    EXPECT_EQ(done[1].outcome, sim::BufferOutcome::Cancelled);
    pin->Close();
}

// A client that submits before it starts the pin (the usual way to prime a stream) keeps
// its buffers on the way up: only a step down to ACQUIRE or STOP is a client stop.
TEST_F(WavePciPortTest, BuffersSubmittedBeforeTheClientStartsSurviveTheStepsUp) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    sim::Pin* pin = CreatePin(Open(), Miniport::kRenderPin);
    pin->Client()->SubmitBuffer(250, 0x11);
    miniport->log.clear();
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // The steps are 1, 2, 3 with no RevokeMappings. Stepping up is not a client stop, so the
    // primed buffer stays pending.
    EXPECT_EQ(miniport->log, (std::vector<std::string>{"SetState 1", "SetState 2", "SetState 3"}));
    EXPECT_TRUE(pin->Client()->TakeCompleted().empty()) << "no buffer was cancelled on the way up";
    EXPECT_EQ(pin->Client()->PendingBuffers(), 1u);
    pin->Close();
}

TEST_F(WavePciPortTest, ACancelledBufferHasItsLentMappingsRevoked) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    sim::Pin* pin = CreatePin(Open(), Miniport::kCapturePin);
    StreamDouble* stream = StreamOf(pin);
    // Each 128-byte buffer splits into two 64-byte mappings. Cancelling the first buffer revokes
    // its two, which leaves the second buffer's two held.
    pin->Client()->SetMappingCut(sim::MappingCut::Fixed(64));
    ULONG first = pin->Client()->SubmitBuffer(128, 0);
    pin->Client()->SubmitBuffer(128, 0);
    stream->TakeMappings();
    ASSERT_TRUE(pin->Client()->CancelBuffer(first));
    EXPECT_EQ(stream->revokeCalls, 1u);
    EXPECT_EQ(stream->held.size(), 2u) << "the second buffer's mappings stay with the stream";
    // Hands the remaining mappings back before Close.
    stream->ReleaseAll();
    pin->Close();
}

TEST_F(WavePciPortTest, ClosingARunningPinStepsDownRevokesLeavesTheGroupAndReleasesTheStream) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    sim::Pin* pin = CreatePin(Open(), Miniport::kRenderPin);
    StreamDouble* stream = StreamOf(pin);
    auto* group = static_cast<sim::ServiceGroup*>(miniport->serviceGroup);
    // The pin joins its stream's service group, so notifying the group services the pin once.
    EXPECT_EQ(group->MemberCount(), 1u) << "the pin is a member of its stream's group";
    auto* wave = dynamic_cast<sim::WavePciPort*>(port);
    wave->Notify(group);
    EXPECT_EQ(pin->Services(), 1u);

    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    pin->Client()->SubmitBuffer(512, 0x33);
    stream->TakeMappings();
    ASSERT_FALSE(stream->held.empty());
    stream->states.clear();
    pin->Close();
    EXPECT_EQ(miniport->streamsDestroyed, 1u);
    EXPECT_EQ(group->MemberCount(), 0u);
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("port class port stream"), 0u);
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("port class pin"), 0u);
    EXPECT_EQ(testsupport::DmaBusFake::References(miniport->dmaChannel), 1)
        << "the channel NewStream handed out carried no reference of the port's";
}

TEST_F(WavePciPortTest, FormatPositionAndFramingGoToTheStream) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    sim::Pin* pin = CreatePin(Open(), Miniport::kRenderPin);
    StreamDouble* stream = StreamOf(pin);
    std::vector<UCHAR> format = WaveFormat();
    std::vector<UCHAR> stated = format;
    // One extra byte past FormatSize, so the stream must receive only the stated 82 bytes.
    format.push_back(0xEE);
    EXPECT_EQ(pin->SetFormat(format.data(), (ULONG)format.size()), STATUS_SUCCESS);
    ASSERT_EQ(stream->formats.size(), 1u);
    EXPECT_EQ(stream->formats[0], stated);
    std::vector<UCHAR> floating = WaveFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    // An IEEE float subformat matches no range, and a 40-byte length is shorter than a
    // KSDATAFORMAT. Neither request reaches the stream, so it still holds one format.
    EXPECT_EQ(pin->SetFormat(floating.data(), (ULONG)floating.size()), STATUS_NO_MATCH);
    EXPECT_EQ(pin->SetFormat(format.data(), 40), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(stream->formats.size(), 1u);

    // Position, normalised physical position and framing all come from the stream double. The port
    // returns the double's answers unchanged.
    stream->position = 0x123456789ull;
    ULONGLONG position = 0;
    EXPECT_EQ(pin->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 0x123456789ull);
    LONGLONG physical = 7;
    EXPECT_EQ(pin->NormalizePhysicalPosition(&physical), STATUS_SUCCESS);
    EXPECT_EQ(physical, 70);
    KSALLOCATOR_FRAMING framing{};
    EXPECT_EQ(pin->GetAllocatorFraming(&framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.FrameSize, 2648u);
    pin->Close();
}

// Only the address sanitizer sees a read one byte past a block; without it these two skip.
#if defined(__SANITIZE_ADDRESS__)
#define TRELLANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRELLANE_ASAN 1
#endif
#endif

TEST_F(WavePciPortTest, NewStreamReadingPastTheStatedFormatSizeReadsMemoryThatIsNotThere) {
#if !defined(TRELLANE_ASAN)
    GTEST_SKIP() << "needs the address sanitizer";
#else
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    sim::Filter* filter = Open();
    // The double reads past the format it was handed. The port's copy is exactly FormatSize bytes
    // long, so the read leaves the heap block even though the client's buffer is longer.
    miniport->readPastFormat = true;
    // The client's buffer is longer than the format says: the stream is given FormatSize bytes.
    std::vector<UCHAR> format = WaveFormat();
    format.resize(format.size() + 16, 0);
    // The threadsafe style re-runs the test in the child rather than forking while other threads
    // are live.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            sim::Pin* pin = nullptr;
            filter->CreatePin(Miniport::kRenderPin, format.data(), (ULONG)format.size(), &pin);
        },
        "heap-buffer-overflow");
    // Turned off again so later tests' NewStream calls read only what they are given.
    miniport->readPastFormat = false;
#endif
}

// ---- Miniport calls that come back unclean --------------------------------------------------

TEST_F(WavePciPortTest, AFilterClosedWithPinsOpenIsReportedAndItsPinsClosed) {
    ASSERT_EQ(InitPort(), STATUS_SUCCESS);
    sim::Filter* filter = nullptr;
    // Opened directly instead of through Open, so TearDown does not close this filter a second
    // time.
    ASSERT_EQ(sim::OpenFilter(port, &filter), STATUS_SUCCESS);
    CreatePin(filter, Miniport::kRenderPin);
    // Closing a filter with a pin still open must raise exactly one verifier failure. The pin is
    // closed along with it and its stream destroyed.
    testsupport::ExpectVerifierFailures once(1);
    filter->Close();
    EXPECT_EQ(miniport->streamsDestroyed, 1u);
}

// ---- Allocation failures --------------------------------------------------------------------

// Fails each allocation of the way from PcNewPort to a running pin in turn, until none fails:
// every failure gives a failure status and leaves nothing behind.
TEST(PortClassAllocationTest, EveryAllocationFailureOnTheWayToAPinFailsCleanly) {
    DmaBusFake bus;
    sim::SetDmaBus(&bus);
    std::vector<UCHAR> format = WaveFormat();
    bool succeeded = false;
    ULONG failures = 0;
    // Counts n up from 1 until a round gets all the way to a pin. The limit of 50 bounds the
    // search.
    for (ULONG n = 1; n < 50 && !succeeded; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        // Blocks allocated after this serial are the ones the round must leave none of.
        ULONGLONG mark = sim::PoolSerial();
        Miniport* miniport = Miniport::Create();
        PPORT port = nullptr;
        sim::Filter* filter = nullptr;
        sim::Pin* pin = nullptr;
        // Armed after the miniport double is made, so only allocations on the port class path are
        // affected.
        sim::FailNthAllocation(n);
        NTSTATUS status = PcNewPort(&port, CLSID_PortWavePci);
        // Each step runs only if the one before it succeeded, so the status checked below is the
        // first failure.
        if (NT_SUCCESS(status)) status = port->Init(nullptr, nullptr, miniport, nullptr, nullptr);
        if (NT_SUCCESS(status)) status = sim::OpenFilter(port, &filter);
        if (NT_SUCCESS(status)) status = filter->CreatePin(Miniport::kRenderPin, format.data(), (ULONG)format.size(), &pin);
        ULONGLONG injected = sim::PoolInjectedFailures();
        // n is set back to 0 before the cleanup below, so the teardown's own allocations are not
        // the ones failed.
        sim::FailNthAllocation(0);
        if (NT_SUCCESS(status)) {
            succeeded = true;
            pin->Close();
        } else {
            ++failures;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(pin, nullptr);
        }
        // Whatever was created is undone in reverse: the filter first, then port teardown and
        // release, then the miniport.
        if (filter != nullptr) filter->Close();
        if (port != nullptr) {
            sim::TearDownPort(port);
            port->Release();
        }
        miniport->Release();
        // Any block left over from this round fails the test, with the leak report naming the
        // block.
        EXPECT_EQ(sim::PoolLiveBlocksSince(mark), 0u) << sim::PoolLeakReport(mark);
        EXPECT_EQ(bus.LiveChannels(), 0u);
        (void)injected;
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GE(failures, 5u) << "port, service group, DMA channel, pin and port stream each failed once";
    sim::SetDmaBus(nullptr);
}

TEST(PortClassLeakTest, APortNeverTornDownShowsAsTheLibrarysMemory) {
    DmaBusFake bus;
    sim::SetDmaBus(&bus);
    Miniport* miniport = Miniport::Create();
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWavePci), STATUS_SUCCESS);
    ASSERT_EQ(port->Init(nullptr, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
    // Both creator references are dropped here, yet the port, its service group and the channel
    // stay live.
    port->Release();
    miniport->Release();
    // The port and the miniport hold each other: without the removal both stay.
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("port class WavePci port"), 1u);
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("port class service group"), 1u);
    EXPECT_EQ(bus.LiveChannels(), 1u);
    // TearDownPort undoes the hold the port and miniport have on each other. That frees the port
    // block and returns the DMA channel to the bus.
    sim::TearDownPort(port);
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("port class WavePci port"), 0u);
    EXPECT_EQ(bus.LiveChannels(), 0u);
    sim::SetDmaBus(nullptr);
}

}  // namespace
