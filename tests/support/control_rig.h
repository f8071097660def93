// An adapter device for the control channel without the driver's boot: a device on a bus
// device whose dispatch entries offer requests to the control channel first, an adapter with
// cables whose miniports exist and whose parameters were loaded from an empty registry, the
// control interface and each cable topology filter's audio interface enabled, and streams
// opened on the cables at the engine's level.
#pragma once

#include <memory>
#include <vector>

#include "driver/adapter.h"
#include "driver/cable.h"
#include "platform/io_manager.h"
#include "tests/support/cable_fixture.h"

namespace testsupport {

class ControlRig {
public:
    struct Options {
        ULONG cableCount = 2;
        // Cables whose topology filter gets no audio interface, so restarting it fails.
        std::vector<ULONG> cablesWithoutTopologyInterface;
    };
    ControlRig() : ControlRig(Options()) {}
    explicit ControlRig(const Options& options);
    // Closes the streams still open, stops the channel, tears the adapter and the devices down.
    ~ControlRig();
    ControlRig(const ControlRig&) = delete;
    ControlRig& operator=(const ControlRig&) = delete;

    // A stream on cable `cableIndex` as NewStream makes one (admitted by the cable's limits,
    // joined to its list, counted in the adapter's open streams); null when the format is
    // refused. It stays stopped until RunStream.
    TestStream* OpenStream(ULONG cableIndex, bool capture, const WAVEFORMATEXTENSIBLE& format);
    // Stop to acquire: the stream attaches, and the cable's first attached stream fixes the
    // cable format.
    NTSTATUS AcquireStream(TestStream* stream);
    void CloseStream(TestStream* stream);

    // As a device teardown leaves things: the cables and the adapter gone, g_driver.adapter
    // null. Streams must be closed first.
    void DropAdapter();
    // As the next start does: a fresh adapter with fresh cables.
    void BuildAdapter();

    // Requests the control channel answered STATUS_MORE_PROCESSING_REQUIRED to, which the rig's
    // stand-in for the port class library then refused with STATUS_INVALID_DEVICE_REQUEST.
    static ULONG passedOn;

    Cable* CableAt(ULONG index) const { return cables[index]; }

    Options options;
    PDRIVER_OBJECT driver;
    PDEVICE_OBJECT physicalDevice;  // the bus device
    PDEVICE_OBJECT device;          // the adapter's device, on top of it
    Adapter* adapter;               // also g_driver.adapter; null after DropAdapter
    std::vector<Cable*> cables;

private:
    struct OpenStreamRecord {
        Cable* cable;
        std::unique_ptr<TestStream> stream;
    };
    std::vector<OpenStreamRecord> streams_;
    std::vector<UNICODE_STRING> topologyLinks_;
    std::vector<sim::WavePciPort*> ports_;
    std::vector<sim::ServiceGroup*> groups_;
};

}  // namespace testsupport
