// The I/O manager stand-in: how requests travel and complete, what the verifier flags in a
// dispatch routine, file objects, buffered device control, and device interfaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/io_manager.h"
#include "platform/sim_io.h"
#include "tests/support/harness.h"

namespace {

// Two interface classes for the interface tests.
TRELLANE_GUID(kClassA, 0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TRELLANE_GUID(kClassB, 0x01234567, 0x89AB, 0xCDEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF);

// What the test driver's dispatch routine does with the next request.
enum class Act {
    CompleteOk,            // completes with success and returns it
    CompleteTwice,         // completes, then completes again
    ReturnOtherStatus,     // completes with success, returns an error
    NeitherNorPending,     // sets success and returns it without completing
    PendingUnmarked,       // returns STATUS_PENDING without marking, completes first
    PendingMarked,         // marks pending, completes, returns STATUS_PENDING
    CompleteWithError,     // completes with an error and returns it
    SkipDown,              // passes the request down unchanged
    CallDownNoLocation,    // calls the lower device without a location of its own to give it
    PendForever,           // marks pending, returns STATUS_PENDING, never completes
};

// State shared between the tests and the dispatch and completion routines below; SetUp resets act
// and boostUsed before each test.
Act act = Act::CompleteOk;
PDEVICE_OBJECT lowerDevice = nullptr;
// Only the CompleteOk branch passes this boost; the other completing branches always pass
// IO_NO_INCREMENT.
CHAR boostUsed = IO_NO_INCREMENT;

// The one dispatch routine SetUp installs for every major function, so whatever Send builds
// reaches this switch, and the global act picks the behaviour.
NTSTATUS TestDispatch(PDEVICE_OBJECT, PIRP irp) {
    switch (act) {
    case Act::CompleteOk:
        irp->IoStatus.Status = STATUS_SUCCESS;
        IofCompleteRequest(irp, boostUsed);
        return STATUS_SUCCESS;
    case Act::CompleteTwice:
        irp->IoStatus.Status = STATUS_SUCCESS;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    case Act::ReturnOtherStatus:
        irp->IoStatus.Status = STATUS_SUCCESS;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    case Act::NeitherNorPending:
        irp->IoStatus.Status = STATUS_SUCCESS;  // answered, but never completed
        return STATUS_SUCCESS;
    case Act::PendingUnmarked:
        irp->IoStatus.Status = STATUS_SUCCESS;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    case Act::PendingMarked:
        IoMarkIrpPending(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    case Act::CompleteWithError:
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    case Act::SkipDown:
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(lowerDevice, irp);
    case Act::CallDownNoLocation:
        return IoCallDriver(lowerDevice, irp);
    case Act::PendForever:
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    }
    // Reached only for a value outside the listed enumerators.
    return STATUS_UNSUCCESSFUL;
}

// A driver with one device on a bus device, every request going to TestDispatch.
class IoFixture : public testing::Test {
protected:
    void SetUp() override {
        // Globals are reset before anything is created, so a previous test's act cannot steer
        // requests sent during this setup.
        act = Act::CompleteOk;
        boostUsed = IO_NO_INCREMENT;
        sim::ClearCompletions();
        sim::ResetDeviceInterfaces();
        driver = sim::CreateDriverObject(u"\\Driver\\test");
        ASSERT_NE(driver, nullptr);
        // Filling every slot means a request of any major function reaches TestDispatch rather
        // than a default handler.
        for (PDRIVER_DISPATCH& f : driver->MajorFunction) f = TestDispatch;
        bus = sim::CreateBusDevice();
        ASSERT_NE(bus, nullptr);
        ASSERT_EQ(IoCreateDevice(driver, 64, nullptr, FILE_DEVICE_KS, 0, FALSE, &device), STATUS_SUCCESS);
        // With nothing yet attached to the bus, the attach returns the bus itself, and that
        // becomes the target for every forwarded request.
        lowerDevice = IoAttachDeviceToDeviceStack(device, bus);
        ASSERT_EQ(lowerDevice, bus);
    }
    void TearDown() override {
        // Detaching comes before deleting; deleting a device still in a stack is flagged by the
        // verifier, as a test below shows.
        IoDetachDevice(lowerDevice);
        IoDeleteDevice(device);
        sim::DeleteBusDevice(bus);
        sim::DeleteDriverObject(driver);
        sim::ResetDeviceInterfaces();
    }
    // A request straight from the system, as SendPnp would, with a major of the test's choice.
    NTSTATUS Send(UCHAR major, IO_STATUS_BLOCK* io) {
        // One stack location per device in the stack, which is two here: one for this device and
        // one for the bus below it.
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        // A request nobody answers keeps this status, so it shows up in *io.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        // IoCallDriver moves to the next location before dispatching, so the location the device
        // sees as current is the one filled here.
        IoGetNextIrpStackLocation(irp)->MajorFunction = major;
        NTSTATUS status = IoCallDriver(device, irp);
        *io = irp->IoStatus;
        IoFreeIrp(irp);
        return status;
    }
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT bus = nullptr;
    PDEVICE_OBJECT device = nullptr;
};

TEST_F(IoFixture, DeviceStackHasTheDepthAndLinksOfItsDevices) {
    EXPECT_EQ(bus->StackSize, 1);
    // One more than the bus, because attaching on top of a one-location device needs a location
    // for each.
    EXPECT_EQ(device->StackSize, 2);
    EXPECT_EQ(bus->AttachedDevice, device);
    EXPECT_EQ(device->DeviceObjectExtension->AttachedTo, bus);
    EXPECT_EQ(driver->DeviceObject, device);
    EXPECT_NE(device->DeviceExtension, nullptr);
    // The flag is still set because SetUp never clears it.
    EXPECT_TRUE(device->Flags & DO_DEVICE_INITIALIZING);
}

struct DispatchCase {
    const char* label;
    Act act;
    // How many verifier failures the case must raise during its single Send.
    int verifierFailures;
    size_t completionsRecorded;  // completions that reached the top of the stack
};

TEST_F(IoFixture, VerifierFlagsMisusedCompletionAndLetsLegitimateUsesPass) {
    // Each case sends one PnP request with a different dispatch behaviour. Legitimate uses must
    // raise no failure, and each misuse must raise exactly one.
    const DispatchCase cases[] = {
        {"completed once, status returned", Act::CompleteOk, 0, 1},
        {"completed with an error, error returned", Act::CompleteWithError, 0, 1},
        {"marked pending, completed, pending returned", Act::PendingMarked, 0, 1},
        {"passed down to the bus unchanged", Act::SkipDown, 0, 1},
        {"completed twice", Act::CompleteTwice, 1, 1},  // the second completion goes nowhere
        {"returned status differs from the completed one", Act::ReturnOtherStatus, 1, 1},
        {"neither completed nor pending", Act::NeitherNorPending, 1, 0},
        {"pending returned without marking", Act::PendingUnmarked, 1, 1},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.label);
        act = c.act;
        // Cleared for each case, so the size check counts only this case's completions.
        sim::ClearCompletions();
        // Declared before the Send so that the expectation covers that call; it lasts to the end
        // of the iteration.
        testsupport::ExpectVerifierFailures expect(c.verifierFailures);
        IO_STATUS_BLOCK io = {};
        (void)Send(IRP_MJ_PNP, &io);
        EXPECT_EQ(sim::Completions().size(), c.completionsRecorded);
    }
}

// The first request goes through CompleteOk with the sound boost. The second goes through
// CompleteWithError, which always passes IO_NO_INCREMENT, so the two records differ in both status
// and boost.
TEST_F(IoFixture, CompletionRecordsStatusAndPriorityBoost) {
    boostUsed = IO_SOUND_INCREMENT;
    IO_STATUS_BLOCK io = {};
    EXPECT_EQ(Send(IRP_MJ_DEVICE_CONTROL, &io), STATUS_SUCCESS);
    act = Act::CompleteWithError;
    EXPECT_EQ(Send(IRP_MJ_DEVICE_CONTROL, &io), STATUS_INVALID_DEVICE_REQUEST);
    std::vector<sim::Completion> seen = sim::Completions();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].status, STATUS_SUCCESS);
    EXPECT_EQ(seen[0].boost, IO_SOUND_INCREMENT);
    EXPECT_EQ(seen[1].status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(seen[1].boost, IO_NO_INCREMENT);
}

TEST_F(IoFixture, ARequestTheSystemMustHaveAnsweredAndIsStillPendingIsFlagged) {
    act = Act::PendForever;  // legitimate for the dispatch itself, but the simulated system waits for nothing
    testsupport::ExpectVerifierFailures expect(1);
    // The pending status comes back to the caller unchanged, and the one failure is raised because
    // a start request is left unanswered.
    EXPECT_EQ(sim::SendPnp(device, IRP_MN_START_DEVICE), STATUS_PENDING);
}

TEST_F(IoFixture, InterfaceCallsAbovePassiveLevelAreFlagged) {
    UNICODE_STRING ref, link = {};
    RtlInitUnicodeString(&ref, u"wave1");
    KIRQL old;
    // Interface registration is refused at DISPATCH_LEVEL with STATUS_INVALID_DEVICE_STATE. link
    // was zeroed beforehand, so its null Buffer shows that the call wrote nothing.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    {
        testsupport::ExpectVerifierFailures expect(1);
        EXPECT_EQ(IoRegisterDeviceInterface(bus, &kClassA, &ref, &link), STATUS_INVALID_DEVICE_STATE);
    }
    // The IRQL is restored before the remaining checks, so the rest of the test and TearDown run
    // at the level they started at.
    KeLowerIrql(old);
    EXPECT_EQ(link.Buffer, nullptr);
    EXPECT_TRUE(sim::DeviceInterfaces().empty());
}

// ---- Completion routines up the stack ------------------------------------------------------

struct RoutineLog {
    // Each device a completion routine ran for, in call order.
    std::vector<PDEVICE_OBJECT> devices;
    bool pendingReturned = false;
};
RoutineLog routineLog;

// Returning success lets completion carry on to the locations above.
NTSTATUS LogRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    routineLog.devices.push_back(device);
    routineLog.pendingReturned = irp->PendingReturned;
    return STATUS_SUCCESS;
}

// STATUS_MORE_PROCESSING_REQUIRED stops completion at this location, and the request goes back to
// ForwardDispatch still uncompleted.
NTSTATUS HoldRoutine(PDEVICE_OBJECT device, PIRP, PVOID) {
    routineLog.devices.push_back(device);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Chooses which routine ForwardDispatch installs; the completion-routine test sets it for each
// case.
PIO_COMPLETION_ROUTINE middleRoutine = LogRoutine;

// The function device copies its location down with a completion routine; after a hold it
// completes the request itself, as a synchronous forward does.
NTSTATUS ForwardDispatch(PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    // IoSetCompletionRoutine writes into the next location, so it has to follow the copy that
    // fills that location, or the copy would overwrite it. The three TRUE arguments make the
    // routine run on success, error and cancel.
    IoSetCompletionRoutine(irp, middleRoutine, nullptr, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(lowerDevice, irp);
    // After a hold the request still belongs to this driver. The status the bus left is therefore
    // read back and the request is completed again, which is the only way it reaches the top.
    if (middleRoutine == HoldRoutine) {
        status = irp->IoStatus.Status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return status;
}

// In both cases the routine runs exactly once, for the upper device. Exactly one completion
// reaches the top: directly with LogRoutine, and through the driver's second completion with
// HoldRoutine.
TEST_F(IoFixture, CompletionRoutinesRunUpTheStackWithTheUpperDevice) {
    driver->MajorFunction[IRP_MJ_PNP] = ForwardDispatch;
    struct Case {
        const char* label;
        PIO_COMPLETION_ROUTINE routine;
        size_t completions;  // completions that reached the top
    } cases[] = {{"routine lets the request go on", LogRoutine, 1}, {"routine holds it, driver completes again", HoldRoutine, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        routineLog = RoutineLog();
        sim::ClearCompletions();
        middleRoutine = c.routine;
        IO_STATUS_BLOCK io = {};
        EXPECT_EQ(sim::SendPnp(device, IRP_MN_START_DEVICE, &io), STATUS_SUCCESS);
        EXPECT_EQ(io.Status, STATUS_SUCCESS);
        ASSERT_EQ(routineLog.devices.size(), 1u);
        EXPECT_EQ(routineLog.devices[0], device);  // the routine runs for the device that set it
        EXPECT_EQ(sim::Completions().size(), c.completions);
    }
    // The bus log is never cleared between cases, so it holds one start request from each of the
    // two cases.
    std::vector<sim::BusRequest> seen = sim::BusRequests(bus);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].minor, IRP_MN_START_DEVICE);
}

TEST_F(IoFixture, CallingBeyondTheLastStackLocationIsFlagged) {
    // Only one location, although the device sits in a two-deep stack. The device uses that
    // location itself, which leaves none for the bus when CallDownNoLocation forwards the request.
    PIRP irp = IoAllocateIrp(1, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    act = Act::CallDownNoLocation;
    {
        // The call down is refused, and the device then returns with the request unanswered.
        testsupport::ExpectVerifierFailures expect(2);
        IoCallDriver(device, irp);
    }
    // The request was never completed, so the test frees it here.
    IoFreeIrp(irp);
}

TEST_F(IoFixture, DeletingADeviceStillInAStackIsFlaggedAndLeavesItInPlace) {
    PDEVICE_OBJECT other = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &other), STATUS_SUCCESS);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(other, bus), device);  // the top of the stack, not the bus
    // The new device sits on top of `device`, which has two locations, so it needs three.
    EXPECT_EQ(other->StackSize, 3);
    {
        testsupport::ExpectVerifierFailures expect(1);
        IoDeleteDevice(device);  // `other` sits on it
    }
    {
        testsupport::ExpectVerifierFailures expect(1);
        IoDeleteDevice(other);  // not detached from `device`
    }
    // Both deletions were refused, so the stack links are still intact.
    EXPECT_EQ(device->AttachedDevice, other);
    // The argument is the lower device, so this detaches `other` from `device`. After that `other`
    // can be deleted cleanly, while `device` is left for TearDown.
    IoDetachDevice(device);
    IoDeleteDevice(other);
    EXPECT_EQ(device->AttachedDevice, nullptr);
}

// ---- File objects and buffered device control -----------------------------------------------

struct Seen {
    std::u16string fileName;
    ACCESS_MASK access = 0;
    BOOLEAN read = FALSE, write = FALSE;
    std::vector<UCHAR> systemBuffer;
    ULONG in = 0, out = 0, code = 0;
    // Every major function dispatched, in order, for checking the open and close sequence.
    std::vector<UCHAR> majors;
} seen;
// The byte count FileDispatch reports in IoStatus.Information; it may be larger than the output
// length.
ULONG_PTR replyBytes = 0;

NTSTATUS FileDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    seen.majors.push_back(sl->MajorFunction);
    irp->IoStatus.Information = 0;
    if (sl->MajorFunction == IRP_MJ_CREATE) {
        // Length counts bytes, so halving it gives the number of UTF-16 units.
        seen.fileName.assign(sl->FileObject->FileName.Buffer, sl->FileObject->FileName.Length / 2);
        seen.access = sl->Parameters.Create.SecurityContext->DesiredAccess;
        seen.read = sl->FileObject->ReadAccess;
        seen.write = sl->FileObject->WriteAccess;
    } else if (sl->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        seen.in = sl->Parameters.DeviceIoControl.InputBufferLength;
        seen.out = sl->Parameters.DeviceIoControl.OutputBufferLength;
        seen.code = sl->Parameters.DeviceIoControl.IoControlCode;
        PUCHAR b = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        // Captures max(in, out) bytes, the length of the single buffer that input and output
        // share.
        seen.systemBuffer.assign(b, b + std::max(seen.in, seen.out));
        // Writes a pattern over the output length after the capture. For example, with out = 3 the
        // bytes become A0, A1, A2.
        for (ULONG i = 0; i < seen.out; ++i) b[i] = (UCHAR)(0xA0 + i);
        irp->IoStatus.Information = replyBytes;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST_F(IoFixture, OpenCarriesTheFileNameAndTheAccessGranted) {
    for (PDRIVER_DISPATCH& f : driver->MajorFunction) f = FileDispatch;
    struct Case {
        const char* label;
        ACCESS_MASK access;
        bool read, write;
    } cases[] = {{"read only", GENERIC_READ, true, false},
                 {"read and write", GENERIC_READ | GENERIC_WRITE, true, true},
                 {"file data rights", FILE_READ_DATA | FILE_WRITE_DATA, true, true},
                 {"neither", SYNCHRONIZE, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        seen = Seen();
        PFILE_OBJECT file = nullptr;
        ASSERT_EQ(sim::OpenFile(device, u"\\control", c.access, &file), STATUS_SUCCESS);
        EXPECT_EQ(seen.fileName, u"\\control");
        EXPECT_EQ(seen.access, c.access);
        EXPECT_EQ(seen.read, c.read);
        EXPECT_EQ(seen.write, c.write);
        sim::CloseFile(file);
        // Closing sends a cleanup and then a close after the create.
        EXPECT_EQ(seen.majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    }
}

// The cases cover input longer than output, output longer than input, a reply shorter than the
// output, and a reply longer than the output. Only the last raises a verifier failure.
TEST_F(IoFixture, BufferedControlSharesOneBufferOfTheLargerLength) {
    for (PDRIVER_DISPATCH& f : driver->MajorFunction) f = FileDispatch;
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
    EXPECT_EQ(code, 0x00222004u);  // hand-computed: 0x22 << 16 | 0x801 << 2
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(sim::OpenFile(device, u"", GENERIC_READ, &file), STATUS_SUCCESS);
    struct Case {
        const char* label;
        ULONG in, out;
        ULONG_PTR reply;
        int failures;
    } cases[] = {{"input longer", 8, 3, 3, 0}, {"output longer", 2, 6, 6, 0}, {"reply shorter", 4, 6, 2, 0},
                 {"reply longer than output", 4, 4, 5, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        seen = Seen();
        replyBytes = c.reply;
        // Input bytes are 1 to 16, and output bytes start at 0x55 so that any byte the call did
        // not copy back is easy to spot.
        UCHAR in[16], out[16];
        for (int i = 0; i < 16; ++i) {
            in[i] = (UCHAR)(i + 1);
            out[i] = 0x55;
        }
        // Preset to 99, so the check shows that the call overwrote it.
        ULONG_PTR info = 99;
        testsupport::ExpectVerifierFailures expect(c.failures);
        EXPECT_EQ(sim::DeviceIoControl(file, code, in, c.in, out, c.out, &info), STATUS_SUCCESS);
        EXPECT_EQ(seen.code, code);
        EXPECT_EQ(seen.in, c.in);
        EXPECT_EQ(seen.out, c.out);
        ASSERT_EQ(seen.systemBuffer.size(), std::max(c.in, c.out));
        for (ULONG i = 0; i < c.in; ++i) EXPECT_EQ(seen.systemBuffer[i], i + 1);
        // Bytes past the input length come through as zero. In the "output longer" case, bytes 2
        // to 5 are zero.
        for (ULONG i = c.in; i < c.out; ++i) EXPECT_EQ(seen.systemBuffer[i], 0);
        // At most the output length is copied back. In the last case min(5, 4) = 4, so the surplus
        // reply byte is dropped.
        ULONG copied = (ULONG)std::min<ULONG_PTR>(c.reply, c.out);
        EXPECT_EQ(info, copied);
        for (ULONG i = 0; i < 16; ++i) EXPECT_EQ(out[i], i < copied ? 0xA0 + i : 0x55) << "byte " << i;
    }
    sim::CloseFile(file);
}

// ---- Device interfaces --------------------------------------------------------------------


std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

// Walks the multi-string one string and its terminator at a time, and stops at the empty string
// that ends the list. An empty list yields no entries.
std::vector<std::u16string> Split(PZZWSTR list) {
    std::vector<std::u16string> out;
    for (PWSTR p = list; *p; p += wcslen(p) + 1) out.emplace_back(p);
    return out;
}

TEST_F(IoFixture, InterfaceLinksEndInTheReferenceString) {
    struct Case {
        const char* label;
        const char16_t* ref;
        const char16_t* link;
    } cases[] = {
        {"with reference", u"wave1", u"\\??\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave1"},
        {"without reference", nullptr, u"\\??\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UNICODE_STRING ref, link = {};
        // ref is filled only when there is a reference string; otherwise a null pointer is passed
        // in its place.
        if (c.ref) RtlInitUnicodeString(&ref, c.ref);
        ASSERT_EQ(IoRegisterDeviceInterface(bus, &kClassA, c.ref ? &ref : nullptr, &link), STATUS_SUCCESS);
        EXPECT_EQ(Text(link), c.link);
        // The buffer holds a terminator one character past Length.
        EXPECT_EQ(link.Buffer[link.Length / 2], 0);  // terminated as well
        RtlFreeUnicodeString(&link);
        // Freeing also sets the Buffer to null.
        EXPECT_EQ(link.Buffer, nullptr);
    }
    UNICODE_STRING link = {};
    // `device` is the function device attached above the bus, so registration is refused for it.
    EXPECT_EQ(IoRegisterDeviceInterface(device, &kClassA, nullptr, &link), STATUS_INVALID_DEVICE_REQUEST)
        << "only the physical device object has interfaces";
}

TEST_F(IoFixture, EnableAndDisableAnswerAsDocumented) {
    UNICODE_STRING ref, link;
    RtlInitUnicodeString(&ref, u"topo1");
    ASSERT_EQ(IoRegisterDeviceInterface(bus, &kClassA, &ref, &link), STATUS_SUCCESS);
    struct Step {
        const char* label;
        BOOLEAN enable;
        NTSTATUS status;
        bool enabledAfter;
    } steps[] = {{"disable while disabled", FALSE, STATUS_OBJECT_NAME_NOT_FOUND, false},
                 {"enable", TRUE, STATUS_SUCCESS, true},
                 {"enable again", TRUE, STATUS_OBJECT_NAME_EXISTS, true},
                 {"disable", FALSE, STATUS_SUCCESS, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        EXPECT_EQ(IoSetDeviceInterfaceState(&link, s.enable), s.status);
        std::vector<sim::DeviceInterface> all = sim::DeviceInterfaces();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].enabled, s.enabledAfter);
        // The report is empty exactly when the only interface is disabled.
        EXPECT_EQ(sim::EnabledInterfaceReport().empty(), !s.enabledAfter);
    }
    UNICODE_STRING unknown;
    RtlInitUnicodeString(&unknown, u"\\??\\nothing");
    // A link that was never registered is not found, whatever state is asked for.
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    RtlFreeUnicodeString(&link);
}

TEST_F(IoFixture, InterfaceListIsAMultiStringOfTheEnabledLinksOfTheClass) {
    // A second bus with its own instance path, so its link differs from the first bus's links only
    // in that part.
    PDEVICE_OBJECT otherBus = sim::CreateBusDevice({u"ROOT#MEDIA#0001", true});
    const char16_t* refs[] = {u"topo1", u"wave1", u"topo2"};
    // Three links registered on bus and one on otherBus.
    UNICODE_STRING links[4];
    for (int i = 0; i < 3; ++i) {
        UNICODE_STRING ref;
        RtlInitUnicodeString(&ref, refs[i]);
        ASSERT_EQ(IoRegisterDeviceInterface(bus, &kClassA, &ref, &links[i]), STATUS_SUCCESS);
    }
    UNICODE_STRING ref;
    RtlInitUnicodeString(&ref, u"wave9");
    ASSERT_EQ(IoRegisterDeviceInterface(otherBus, &kClassA, &ref, &links[3]), STATUS_SUCCESS);
    // Enables topo1, topo2 and wave9, and leaves wave1 disabled, so that the filters can tell the
    // two apart.
    IoSetDeviceInterfaceState(&links[0], TRUE);
    IoSetDeviceInterfaceState(&links[2], TRUE);
    IoSetDeviceInterfaceState(&links[3], TRUE);
    const std::u16string base = u"\\??\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\";
    const std::u16string other = u"\\??\\ROOT#MEDIA#0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\";
    struct Case {
        const char* label;
        const GUID* cls;
        PDEVICE_OBJECT pdo;
        ULONG flags;
        std::vector<std::u16string> expected;
    } cases[] = {
        {"enabled, any device", &kClassA, nullptr, 0, {base + u"topo1", base + u"topo2", other + u"wave9"}},
        {"enabled, one device", &kClassA, bus, 0, {base + u"topo1", base + u"topo2"}},
        {"all, one device", &kClassA, bus, DEVICE_INTERFACE_INCLUDE_NONACTIVE,
         {base + u"topo1", base + u"wave1", base + u"topo2"}},
        {"other class: empty list", &kClassB, nullptr, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PZZWSTR list = nullptr;
        ASSERT_EQ(IoGetDeviceInterfaces(c.cls, c.pdo, c.flags, &list), STATUS_SUCCESS);
        EXPECT_EQ(Split(list), c.expected);
        if (c.expected.empty()) {
            EXPECT_EQ(list[1], 0);
        }  // an empty list is still two terminators
        // The caller owns the returned list and has to free it.
        ExFreePool(list);
    }
    for (UNICODE_STRING& l : links) {
        // The status is ignored. For wave1, which was never enabled, the disable returns
        // STATUS_OBJECT_NAME_NOT_FOUND.
        IoSetDeviceInterfaceState(&l, FALSE);
        RtlFreeUnicodeString(&l);
    }
    // With every link disabled, the report is empty.
    EXPECT_EQ(sim::EnabledInterfaceReport(), "");
    // Only the extra bus is deleted here; TearDown deletes the fixture's own bus.
    sim::DeleteBusDevice(otherBus);
}

}  // namespace
