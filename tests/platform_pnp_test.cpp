// The bus device under an adapter's device: the standard bus interface answered or refused,
// the DMA adapter it hands out, start and stop sent down the stack, power requests.
#include <gtest/gtest.h>

#include <vector>

#include "platform/io_manager.h"
#include "platform/sim_io.h"
#include "tests/support/harness.h"

namespace {

// This is the device directly below ours, as returned by IoAttachDeviceToDeviceStack. It is kept
// at namespace scope because the dispatch routines have no access to the fixture.
PDEVICE_OBJECT lower = nullptr;

// A function driver that passes everything down untouched.
NTSTATUS PassDown(PDEVICE_OBJECT, PIRP irp) {
    // Skipping hands the lower driver the current stack location unchanged. That is enough here
    // because PassDown sets no completion routine.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

class PnpFixture : public testing::Test {
protected:
    // The dispatch table is filled in before IoCreateDevice, so any request sent through the new
    // device finds PassDown. The bus device is made first because the new device is attached on
    // top of it.
    void SetUp() override {
        driver = sim::CreateDriverObject(u"\\Driver\\test");
        ASSERT_NE(driver, nullptr);
        driver->MajorFunction[IRP_MJ_PNP] = PassDown;
        driver->MajorFunction[IRP_MJ_POWER] = PassDown;
        bus = sim::CreateBusDevice();
        ASSERT_NE(bus, nullptr);
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &device), STATUS_SUCCESS);
        lower = IoAttachDeviceToDeviceStack(device, bus);
    }
    // Undoes SetUp in reverse: detach from the bus, delete our device, then the bus and the driver
    // object.
    void TearDown() override {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        sim::DeleteBusDevice(bus);
        sim::DeleteDriverObject(driver);
    }
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT bus = nullptr;
    PDEVICE_OBJECT device = nullptr;
};

TRELLANE_GUID(kOtherInterface, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);

TEST_F(PnpFixture, QueryInterfaceIsAnsweredOrRefusedAsTheTestChooses) {
    struct Case {
        const char* label;
        bool answer;
        const GUID* type;
        USHORT size, version;
        NTSTATUS status;
        bool filled;
    } cases[] = {
        {"answered", true, &GUID_BUS_INTERFACE_STANDARD, sizeof(BUS_INTERFACE_STANDARD), 1, STATUS_SUCCESS, true},
        {"refused", false, &GUID_BUS_INTERFACE_STANDARD, sizeof(BUS_INTERFACE_STANDARD), 1, STATUS_NOT_SUPPORTED,
         false},
        {"short size", true, &GUID_BUS_INTERFACE_STANDARD, sizeof(BUS_INTERFACE_STANDARD) - 1, 1,
         STATUS_INVALID_PARAMETER, false},
        {"version 0", true, &GUID_BUS_INTERFACE_STANDARD, sizeof(BUS_INTERFACE_STANDARD), 0,
         STATUS_INVALID_PARAMETER, false},
        {"unknown interface", true, &kOtherInterface, sizeof(BUS_INTERFACE_STANDARD), 1, STATUS_NOT_SUPPORTED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::SetBusAnswersInterface(bus, c.answer);
        BUS_INTERFACE_STANDARD bi;
        // Every byte is set to 0xEE, so a query that wrote nothing leaves the USHORT Size reading
        // 0xEEEE.
        std::memset(&bi, 0xEE, sizeof bi);
        IO_STATUS_BLOCK io = {};
        EXPECT_EQ(sim::SendQueryInterface(device, *c.type, c.size, c.version, reinterpret_cast<PINTERFACE>(&bi), &io),
                  c.status);
        EXPECT_EQ(io.Status, c.status);
        if (c.filled) {
            EXPECT_EQ(bi.Size, sizeof(BUS_INTERFACE_STANDARD));
            EXPECT_EQ(bi.Version, 1);
            // An answered query holds one reference on the bus. InterfaceDereference drops it, so
            // every case ends with the count back at 0.
            EXPECT_EQ(sim::BusInterfaceReferences(bus), 1);
            ASSERT_NE(bi.InterfaceDereference, nullptr);
            bi.InterfaceDereference(bi.Context);
        } else {
            EXPECT_EQ(bi.Size, 0xEEEE) << "nothing written into a refused interface";
        }
        EXPECT_EQ(sim::BusInterfaceReferences(bus), 0);
    }
}

TEST_F(PnpFixture, DmaAdapterComesThroughTheBusInterfaceAndGoesBack) {
    BUS_INTERFACE_STANDARD bi = {};
    ASSERT_EQ(sim::SendQueryInterface(device, GUID_BUS_INTERFACE_STANDARD, sizeof bi, 1,
                                      reinterpret_cast<PINTERFACE>(&bi)),
              STATUS_SUCCESS);
    struct Case {
        const char* label;
        ULONG maximumLength;
        ULONG setCount;  // 0: the bus's own rule
        ULONG expected;
    } cases[] = {{"one page", 4096, 0, 2}, {"64 KiB", 65536, 0, 17}, {"under a page", 100, 0, 1}, {"set", 4096, 5, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::SetBusMapRegisters(bus, c.setCount);
        DEVICE_DESCRIPTION d = {};
        d.Version = DEVICE_DESCRIPTION_VERSION;
        d.Master = TRUE;
        d.ScatterGather = TRUE;
        d.Dma32BitAddresses = TRUE;
        d.InterfaceType = PCIBus;
        d.MaximumLength = c.maximumLength;
        ULONG registers = 0;
        PDMA_ADAPTER adapter = bi.GetDmaAdapter(bi.Context, &d, &registers);
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ(registers, c.expected);
        EXPECT_EQ(sim::LiveDmaAdapters(bus), 1u);
        // The bus records each description it is handed, and the last one recorded is this case's.
        EXPECT_EQ(sim::DmaAdapterRequests(bus).back().MaximumLength, c.maximumLength);
        PHYSICAL_ADDRESS logical = {};
        PVOID common = adapter->DmaOperations->AllocateCommonBuffer(adapter, 256, &logical, FALSE);
        ASSERT_NE(common, nullptr);
        EXPECT_NE(logical.QuadPart, 0);
        // The 256-byte common buffer is freed through the adapter before PutDmaAdapter.
        // PutDmaAdapter brings the bus's live adapter count back to 0.
        adapter->DmaOperations->FreeCommonBuffer(adapter, 256, logical, common, FALSE);
        adapter->DmaOperations->PutDmaAdapter(adapter);
        EXPECT_EQ(sim::LiveDmaAdapters(bus), 0u);
    }
    DEVICE_DESCRIPTION future = {};
    // Version 3 is newer than the descriptions the bus accepts, so GetDmaAdapter answers with a
    // null adapter instead of one.
    future.Version = 3;
    ULONG registers = 0;
    EXPECT_EQ(bi.GetDmaAdapter(bi.Context, &future, &registers), nullptr) << "a description newer than the bus knows";
    // Drops the reference the query took, so the bus carries no reference when TearDown deletes
    // it.
    bi.InterfaceDereference(bi.Context);
}

TEST_F(PnpFixture, ABusInterfaceReferenceNeverDroppedIsReportedWhenTheBusGoes) {
    BUS_INTERFACE_STANDARD bi = {};
    ASSERT_EQ(sim::SendQueryInterface(device, GUID_BUS_INTERFACE_STANDARD, sizeof bi, 1,
                                      reinterpret_cast<PINTERFACE>(&bi)),
              STATUS_SUCCESS);
    // Detaching first lets the bus be deleted while the query's reference is still held. That
    // deletion must raise exactly one verifier failure inside this block.
    IoDetachDevice(lower);
    {
        testsupport::ExpectVerifierFailures expect(1);
        sim::DeleteBusDevice(bus);
    }
    // A fresh bus and a fresh attachment give TearDown a device to detach and a bus to delete.
    bus = sim::CreateBusDevice();
    lower = IoAttachDeviceToDeviceStack(device, bus);
}

TEST_F(PnpFixture, StartStopAndPowerRequestsTravelDownToTheBus) {
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    EXPECT_EQ(sim::SendPnp(device, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(sim::SendSetPower(device, DevicePowerState, d3), STATUS_SUCCESS);
    EXPECT_EQ(sim::SendSetPower(device, DevicePowerState, d0), STATUS_SUCCESS);
    EXPECT_EQ(sim::SendPnp(device, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    // The bus logs each request that reached it, with major code, minor code and final status, in
    // arrival order.
    std::vector<sim::BusRequest> seen = sim::BusRequests(bus);
    struct Expected {
        UCHAR major, minor;
    } expected[] = {{IRP_MJ_PNP, IRP_MN_START_DEVICE},
                    {IRP_MJ_POWER, IRP_MN_SET_POWER},
                    {IRP_MJ_POWER, IRP_MN_SET_POWER},
                    {IRP_MJ_PNP, IRP_MN_STOP_DEVICE}};
    ASSERT_EQ(seen.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i].major, expected[i].major) << i;
        EXPECT_EQ(seen[i].minor, expected[i].minor) << i;
        EXPECT_EQ(seen[i].status, STATUS_SUCCESS) << i;
    }
}

// A function driver whose start waits for the bus's answer, then adds its own.
bool startedAfterBus = false;
// This completion routine marks the bus as done through its context. It returns
// STATUS_MORE_PROCESSING_REQUIRED, so completion stops here and StartAfterBus gets the IRP back to
// finish.
NTSTATUS HoldForDriver(PDEVICE_OBJECT, PIRP, PVOID context) {
    *static_cast<bool*>(context) = true;
    return STATUS_MORE_PROCESSING_REQUIRED;
}
NTSTATUS StartAfterBus(PDEVICE_OBJECT, PIRP irp) {
    // Only IRP_MN_START_DEVICE is held back. Other minors go down through PassDown, which ignores
    // its device argument.
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_START_DEVICE) return PassDown(nullptr, irp);
    bool busDone = false;
    // Copying instead of skipping gives the lower driver its own stack location.
    // IoSetCompletionRoutine needs that location so the routine runs on the way back up.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, HoldForDriver, &busDone, TRUE, TRUE, TRUE);
    IoCallDriver(lower, irp);
    // busDone is true only if the completion routine ran before IoCallDriver returned. The bus's
    // status then decides whether the start counts as done after the bus.
    startedAfterBus = busDone && NT_SUCCESS(irp->IoStatus.Status);
    NTSTATUS status = irp->IoStatus.Status;
    // Because the completion routine halted completion, the IRP is finished here with the bus's
    // status, and that same status is returned.
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

TEST_F(PnpFixture, StartIsHandledOnTheWayUpAfterTheBusAnswered) {
    driver->MajorFunction[IRP_MJ_PNP] = StartAfterBus;
    // Reset first because the flag is a namespace-scope global that outlives any single test.
    startedAfterBus = false;
    EXPECT_EQ(sim::SendPnp(device, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(startedAfterBus);
}

}  // namespace
