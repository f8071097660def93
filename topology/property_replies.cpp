// Property replies shared by both filters: size checks, basic-support descriptions, CPU resources.
#include "topology/property_replies.h"

namespace {

constexpr ULONG kVolumeSteppingDb = 0x00010000;      // 1 dB in 1/65536 dB
constexpr LONG kVolumeMinimumDb = (LONG)0xFF9C0000;  // -100 dB
constexpr LONG kVolumeMaximumDb = 0;

// The full reply to a volume level's basic support: description, members header, one range.
struct VolumeSupport {
    KSPROPERTY_DESCRIPTION description;
    KSPROPERTY_MEMBERSHEADER members;
    KSPROPERTY_STEPPING_LONG range;
};
// The description (40 bytes), members header (16) and stepping range (16) add up to 72 with no
// padding, so the struct's layout is the byte layout the caller reads.
static_assert(sizeof(VolumeSupport) == 72, "a volume basic-support reply is 72 bytes");

// Writes only the description's fields. The caller must already know that ValueSize holds a whole
// description. AccessFlags echo the table entry's verbs, e.g. GET | BASICSUPPORT.
VOID FillDescription(PPCPROPERTY_REQUEST request, ULONG descriptionSize, ULONG variantType, ULONG membersLists) {
    auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(request->Value);
    description->AccessFlags = request->PropertyItem->Flags;
    description->DescriptionSize = descriptionSize;
    description->PropTypeSet.Set = KSPROPTYPESETID_General;
    description->PropTypeSet.Id = variantType;
    description->PropTypeSet.Flags = 0;
    description->MembersListCount = membersLists;
    description->Reserved = 0;
}

// The part common to both basic-support forms below the description's size: a size query
// (fullSize), the access flags alone, or too small. FALSE when the buffer holds a description.
bool AnswerShortBasicSupport(PPCPROPERTY_REQUEST request, ULONG fullSize, NTSTATUS* status) {
    ULONG size = request->ValueSize;
    // A buffer of at least 40 bytes falls through to the caller, which writes the description
    // itself.
    if (size >= sizeof(KSPROPERTY_DESCRIPTION)) return false;
    if (size == 0) {
        // A zero-size buffer is a size query; for a volume, for example, ValueSize becomes 72.
        request->ValueSize = fullSize;
        *status = STATUS_BUFFER_OVERFLOW;
    } else if (size < sizeof(ULONG)) {
        // Sizes 1 to 3 cannot even take the flags ULONG.
        request->ValueSize = 0;
        *status = STATUS_BUFFER_TOO_SMALL;
    } else {
        *static_cast<PULONG>(request->Value) = request->PropertyItem->Flags;
        // Sizes 4 to 39 get the access flags alone, with success.
        request->ValueSize = sizeof(ULONG);
        *status = STATUS_SUCCESS;
    }
    return true;
}

}  // namespace

NTSTATUS ValidatePropertyBuffers(PPCPROPERTY_REQUEST request, ULONG minInstance, ULONG minValue) {
    // The instance is checked first, so a size query with a short instance fails with
    // STATUS_INVALID_PARAMETER instead of STATUS_BUFFER_OVERFLOW.
    if (minInstance != 0 && request->InstanceSize < minInstance) return STATUS_INVALID_PARAMETER;
    if (request->ValueSize == 0) {
        request->ValueSize = minValue;
        return STATUS_BUFFER_OVERFLOW;
    }
    // For example, with minValue 4, a ValueSize of 2 gets STATUS_BUFFER_TOO_SMALL.
    if (request->ValueSize < minValue) return STATUS_BUFFER_TOO_SMALL;
    return STATUS_SUCCESS;
}

NTSTATUS BasicSupportSimple(PPCPROPERTY_REQUEST request, ULONG variantType) {
    NTSTATUS status;
    if (AnswerShortBasicSupport(request, sizeof(KSPROPERTY_DESCRIPTION), &status)) return status;
    FillDescription(request, sizeof(KSPROPERTY_DESCRIPTION), variantType, 0);
    request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}

NTSTATUS BasicSupportVolume(PPCPROPERTY_REQUEST request) {
    NTSTATUS status;
    if (AnswerShortBasicSupport(request, sizeof(VolumeSupport), &status)) return status;
    FillDescription(request, sizeof(VolumeSupport), VT_I4, 1);
    // A buffer of 40 to 71 bytes gets only the description. DescriptionSize still says 72, so the
    // caller can ask again with room for the range.
    if (request->ValueSize < sizeof(VolumeSupport)) {
        request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    // This overlay is only valid because the static_assert fixes the layout.
    auto* reply = static_cast<VolumeSupport*>(request->Value);
    reply->members.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    reply->members.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    reply->members.MembersCount = 1;
    reply->members.Flags = 0;
    reply->range.SteppingDelta = kVolumeSteppingDb;
    reply->range.Reserved = 0;
    reply->range.Bounds.SignedMinimum = kVolumeMinimumDb;
    reply->range.Bounds.SignedMaximum = kVolumeMaximumDb;
    request->ValueSize = sizeof(VolumeSupport);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI CpuResourcesHandler(PPCPROPERTY_REQUEST request) {
    // Basic support is answered before the size checks because it has its own buffer rules.
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return BasicSupportSimple(request, VT_UI4);
    NTSTATUS status = ValidatePropertyBuffers(request, 0, sizeof(ULONG));
    if (!NT_SUCCESS(status)) return status;
    *static_cast<PULONG>(request->Value) = KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// Every verb and buffer is ignored, so nothing in the request is touched.
NTSTATUS NTAPI NotImplementedHandler(PPCPROPERTY_REQUEST) { return STATUS_NOT_IMPLEMENTED; }
