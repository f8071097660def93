// Completion of the requests the driver answers itself.
#include "driver/request.h"

VOID CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    // A cancelled request gives its thread nothing to hurry for.
    IofCompleteRequest(irp, status == STATUS_CANCELLED ? IO_NO_INCREMENT : IO_SOUND_INCREMENT);
}
