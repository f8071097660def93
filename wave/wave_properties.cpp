// The wave filter's own property handlers: volume level, sampling rate and channel configuration.
#include "wave/wave_properties.h"

#include "topology/property_replies.h"
#include "wave/wave_miniport.h"
#include "wave/wave_stream.h"

namespace {

// Each handler's work happens in one of these, between the handler's lock taking and giving
// back, so that no early answer can leave a lock held.

NTSTATUS AnswerVolumeLevel(PPCPROPERTY_REQUEST request, WaveMiniport* miniport, WaveStream* stream) {
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return BasicSupportVolume(request);
    NTSTATUS status = ValidatePropertyBuffers(request, sizeof(LONG), sizeof(LONG));
    if (!NT_SUCCESS(status)) return status;
    // The Channel member of KSNODEPROPERTY_AUDIO_CHANNEL, the first of the instance.
    LONG channel = *static_cast<const LONG*>(request->Instance);
    LONG* value = static_cast<LONG*>(request->Value);
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        if (stream) {
            status = stream->GetChannelLevel(channel, value);
        } else if (channel < 0 || channel >= (LONG)kMaxChannels) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            *value = miniport->filterVolumeLevel;
        }
        if (NT_SUCCESS(status)) request->ValueSize = sizeof(LONG);
        return status;
    }
    if (request->Verb & KSPROPERTY_TYPE_SET) {
        if (stream) return stream->SetChannelLevel(channel, *value);
        if (channel != -1 && (channel < 0 || channel >= (LONG)kMaxChannels)) return STATUS_INVALID_PARAMETER;
        miniport->filterVolumeLevel = *value;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS AnswerSamplingRate(PPCPROPERTY_REQUEST request, WaveStream* stream) {
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return BasicSupportSimple(request, VT_UI4);
    NTSTATUS status = ValidatePropertyBuffers(request, 0, sizeof(ULONG));
    if (!NT_SUCCESS(status)) return status;
    // The filter has no rate of its own; each stream has its format's.
    if (stream == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG* value = static_cast<ULONG*>(request->Value);
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        status = stream->GetSamplingRate(value);
        if (NT_SUCCESS(status)) request->ValueSize = sizeof(ULONG);
        return status;
    }
    if (request->Verb & KSPROPERTY_TYPE_SET) {
        ULONG rate = *value;
        if (rate < kMinRate || rate > kMaxRate) return STATUS_INVALID_PARAMETER;
        return stream->SetSamplingRate(rate);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS AnswerChannelConfig(PPCPROPERTY_REQUEST request, WaveMiniport* miniport) {
    if (!(request->Verb & KSPROPERTY_TYPE_SET)) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = ValidatePropertyBuffers(request, 0, sizeof(ULONG));
    if (!NT_SUCCESS(status)) return status;
    miniport->channelConfig = *static_cast<const ULONG*>(request->Value);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NTAPI WaveVolumeLevelHandler(PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    WaveMiniport* miniport = WaveMiniportOfTarget(request->MajorTarget);
    if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
    if (miniport->CableGone()) return STATUS_DEVICE_NOT_READY;
    WaveStream* stream = WaveStreamOfTarget(request->MinorTarget);
    // The data path only: no tick is inside the transfer, which reads the stream's gains.
    HoldDataPath(&miniport->bus);
    NTSTATUS status = AnswerVolumeLevel(request, miniport, stream);
    ReleaseDataPath(&miniport->bus);
    return status;
}

NTSTATUS NTAPI WaveSamplingRateHandler(PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    WaveMiniport* miniport = WaveMiniportOfTarget(request->MajorTarget);
    if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
    if (miniport->CableGone()) return STATUS_DEVICE_NOT_READY;
    WaveStream* stream = WaveStreamOfTarget(request->MinorTarget);
    // The mutex keeps the format from changing under the request, the data path keeps the tick
    // out of the converter while its rate changes.
    miniport->bus.cableMutex->Acquire();
    HoldDataPath(&miniport->bus);
    NTSTATUS status = AnswerSamplingRate(request, stream);
    ReleaseDataPath(&miniport->bus);
    miniport->bus.cableMutex->Release();
    return status;
}

NTSTATUS NTAPI WaveChannelConfigHandler(PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    WaveMiniport* miniport = WaveMiniportOfTarget(request->MajorTarget);
    if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
    if (miniport->CableGone()) return STATUS_DEVICE_NOT_READY;
    HoldDataPath(&miniport->bus);
    NTSTATUS status = AnswerChannelConfig(request, miniport);
    ReleaseDataPath(&miniport->bus);
    return status;
}
