// The audio client: interface discovery, filter and pin handles, and the requests the audio stack
// sends on them.
#include "host/audio_client.h"

#include <cstring>

#include "platform/sim_io.h"
#include "platform/verifier.h"
#include "wave/wave_format.h"

namespace host {
namespace {

// Appends the record's raw object bytes, padding included, to the end of the vector, so T must be
// a type whose bytes can be copied as they are. Appending one WCHAR, for example, adds exactly 2
// bytes.
template <typename T>
void Append(std::vector<UCHAR>& bytes, const T& record) {
    // Grown first and copied into, not inserted: GCC 12 at -O3 misreads the inserted range's
    // bounds and warns of an overflow that cannot happen.
    const size_t at = bytes.size();
    bytes.resize(at + sizeof(T));
    std::memcpy(bytes.data() + at, &record, sizeof(T));
}

// Copies n bytes starting at p into a new vector; p must cover at least n readable bytes, and n of
// 0 gives an empty vector.
std::vector<UCHAR> Bytes(const void* p, size_t n) {
    const UCHAR* b = static_cast<const UCHAR*>(p);
    return std::vector<UCHAR>(b, b + n);
}


// A GET of a fixed-size value.
template <typename T>
NTSTATUS GetValue(PFILE_OBJECT file, const GUID& set, ULONG id, const std::vector<UCHAR>& instance, ULONG node,
                  T* out) {
    // The value buffer is exactly sizeof(T). A success that reports any other byte count becomes
    // STATUS_INVALID_BUFFER_SIZE and leaves out untouched, as does any failure, so callers may
    // read out only on success.
    PropertyResult r = SendProperty(file, PropertyRequest(set, id, KSPROPERTY_TYPE_GET, instance, node), sizeof(T));
    if (NT_SUCCESS(r.status)) {
        if (r.bytes != sizeof(T)) return STATUS_INVALID_BUFFER_SIZE;
        std::memcpy(out, r.value.data(), sizeof(T));
    }
    return r.status;
}

template <typename T>
NTSTATUS SetValue(PFILE_OBJECT file, const GUID& set, ULONG id, const std::vector<UCHAR>& instance, ULONG node,
                  const T& value) {
    // The value travels as a buffer of exactly sizeof(T) bytes; only the status comes back, and
    // whatever the driver writes into that buffer is dropped.
    return SendProperty(file, PropertyRequest(set, id, KSPROPERTY_TYPE_SET, instance, node), sizeof(T),
                        Bytes(&value, sizeof(T)))
        .status;
}

// The instance of a per-channel audio property: the channel, then a zero 32-bit word, 8 bytes in
// all.
std::vector<UCHAR> ChannelInstance(LONG channel) {
    std::vector<UCHAR> instance;
    Append(instance, channel);
    Append(instance, (ULONG)0);
    return instance;
}

}  // namespace

// ---- Records --------------------------------------------------------------------------------

std::vector<UCHAR> WaveFormat(ULONG rate, ULONG containerBits, ULONG channels, ULONG validBits, bool floating) {
    // A KSDATAFORMAT header followed by a WAVEFORMATEXTENSIBLE. For 48000 Hz, 16 bits and 2
    // channels, SampleSize and nBlockAlign are 16 / 8 * 2 = 4 and nAvgBytesPerSec is 48000 * 4 =
    // 192000. A containerBits that is not a multiple of 8 is cut down by the integer division.
    KSDATAFORMAT header;
    std::memset(&header, 0, sizeof header);
    header.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
    header.SampleSize = containerBits / 8 * channels;
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = floating ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE wave;
    std::memset(&wave, 0, sizeof wave);
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = (WORD)channels;
    wave.Format.nSamplesPerSec = rate;
    wave.Format.nBlockAlign = (WORD)(containerBits / 8 * channels);
    wave.Format.nAvgBytesPerSec = rate * wave.Format.nBlockAlign;
    wave.Format.wBitsPerSample = (WORD)containerBits;
    wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    // A validBits of 0 means every container bit is valid.
    wave.Samples.wValidBitsPerSample = (WORD)(validBits ? validBits : containerBits);
    wave.dwChannelMask = DefaultChannelMask(channels);
    wave.SubFormat = header.SubFormat;
    std::vector<UCHAR> bytes;
    Append(bytes, header);
    Append(bytes, wave);
    return bytes;
}

// The range always offers PCM. It has a maximum channel count but no minimum, and FormatSize is
// the size of this record alone.
std::vector<UCHAR> AudioRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate) {
    KSDATARANGE_AUDIO range;
    std::memset(&range, 0, sizeof range);
    range.DataRange.FormatSize = sizeof range;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = maxChannels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return Bytes(&range, sizeof range);
}

// The pin's create name: the pin text widened character by character to 16 bits, a backslash, the
// KSPIN_CONNECT, then the format bytes. Because each char is only cast, the pin text must be plain
// ASCII.
std::vector<UCHAR> PinCreateName(ULONG pinId, const std::vector<UCHAR>& format) {
    KSPIN_CONNECT connect;
    std::memset(&connect, 0, sizeof connect);
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = pinId;
    connect.PinToHandle = nullptr;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect.Priority.PrioritySubClass = 1;
    std::vector<UCHAR> name;
    for (const char* c = KSSTRING_Pin_Text; *c; ++c) Append(name, (WCHAR)*c);
    Append(name, (WCHAR)u'\\');
    Append(name, connect);
    name.insert(name.end(), format.begin(), format.end());
    if (name.size() % 2) name.push_back(0);  // a name is whole 16-bit characters
    return name;
}

PropertyResult SendProperty(PFILE_OBJECT file, const std::vector<UCHAR>& request, ULONG valueSize,
                            const std::vector<UCHAR>& value) {
    // The caller's value seeds the buffer and is then cut or zero-padded to valueSize. The driver
    // writes into this same buffer, so its writes are what the caller gets back.
    PropertyResult result{STATUS_PENDING, 0, value};
    result.value.resize(valueSize, 0);
    ULONG_PTR information = 0;
    result.status = sim::DeviceIoControlNeither(file, IOCTL_KS_PROPERTY, request.data(), (ULONG)request.size(),
                                                valueSize ? result.value.data() : nullptr, valueSize, &information);
    // The reported byte count can differ from valueSize. Intersect relies on an overflow reply
    // carrying the size it needs here.
    result.bytes = (ULONG)information;
    return result;
}

// ---- PendingBuffer --------------------------------------------------------------------------

PendingBuffer::~PendingBuffer() {
    // Without a request there is nothing to release, since the send made none.
    if (request_ == nullptr) return;
    if (!sim::RequestResult(request_).done) {
        sim::VerifierFailure("a pending stream buffer was destroyed while the driver still holds it");
        // Left allocated on purpose: the request still points at this header and data.
        (void)storage_.release();
        return;
    }
    // The request is released only once it has finished, as the branch above ensures.
    sim::ReleaseRequest(request_);
}

// A buffer whose send made no request counts as done; Status and Wait then give the status the
// send returned.
bool PendingBuffer::Done() const { return request_ == nullptr || sim::RequestResult(request_).done; }

NTSTATUS PendingBuffer::Status() const {
    if (request_ == nullptr) return sendStatus_;
    return sim::RequestResult(request_).status;
}

NTSTATUS PendingBuffer::Wait() {
    if (request_ == nullptr) return sendStatus_;
    return sim::WaitForRequest(request_).status;
}

// ---- AudioPin -------------------------------------------------------------------------------

AudioPin::~AudioPin() { sim::CloseFile(file_); }

// state_ follows only states the driver accepted, so a refused step leaves it at the last accepted
// one.
NTSTATUS AudioPin::SetStateOnce(KSSTATE state) {
    NTSTATUS status = SetValue(file_, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, {}, (ULONG)-1, state);
    if (NT_SUCCESS(status)) state_ = state;
    return status;
}

// Moves one state at a time. From STOP to RUN it sends ACQUIRE, PAUSE, then RUN, and it stops at
// the first refusal. A value above RUN, including a negative one once cast to ULONG, is sent once
// as it is.
NTSTATUS AudioPin::SetState(KSSTATE state) {
    if ((ULONG)state > (ULONG)KSSTATE_RUN) return SetStateOnce(state);  // let the driver refuse it
    while (state_ != state) {
        KSSTATE next = (KSSTATE)(state_ < state ? state_ + 1 : state_ - 1);
        NTSTATUS status = SetStateOnce(next);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// Asks the driver and leaves state_ unchanged.
NTSTATUS AudioPin::GetState(KSSTATE* state) {
    return GetValue(file_, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, {}, (ULONG)-1, state);
}

NTSTATUS AudioPin::SetFormat(const std::vector<UCHAR>& format) {
    // The format bytes themselves are the SET's value buffer, sized to the format.
    return SendProperty(file_,
                        PropertyRequest(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET,
                                        {}),
                        (ULONG)format.size(), format)
        .status;
}

NTSTATUS AudioPin::GetPosition(KSAUDIO_POSITION* position) {
    return GetValue(file_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, {}, (ULONG)-1, position);
}

NTSTATUS AudioPin::GetAllocatorFraming(KSALLOCATOR_FRAMING* framing) {
    return GetValue(file_, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, {}, (ULONG)-1, framing);
}

// The stream header is the output buffer, and its Data points into storage_. The PendingBuffer
// must therefore outlive the request, which its destructor checks. sendStatus_ keeps the status
// the send returned at once.
std::unique_ptr<PendingBuffer> AudioPin::Submit(ULONG code, std::unique_ptr<PendingBuffer> buffer) {
    buffer->sendStatus_ = sim::SendDeviceIoControl(file_, code, nullptr, 0, &buffer->storage_->header,
                                                   sizeof(KSSTREAM_HEADER), &buffer->request_);
    return buffer;
}

// FrameExtent and DataUsed both equal the payload length; an empty payload gives a null Data.
std::unique_ptr<PendingBuffer> AudioPin::Write(const std::vector<UCHAR>& bytes) {
    std::unique_ptr<PendingBuffer> buffer(new PendingBuffer());
    buffer->storage_->data = bytes;
    KSSTREAM_HEADER& h = buffer->storage_->header;
    h.Size = sizeof(KSSTREAM_HEADER);
    h.FrameExtent = (ULONG)bytes.size();
    h.DataUsed = (ULONG)bytes.size();
    h.Data = buffer->storage_->data.empty() ? nullptr : buffer->storage_->data.data();
    return Submit(IOCTL_KS_WRITE_STREAM, std::move(buffer));
}

// DataUsed starts at 0, and the data is prefilled with fill so bytes the driver never wrote can be
// told apart from written ones.
std::unique_ptr<PendingBuffer> AudioPin::Read(ULONG bytes, UCHAR fill) {
    std::unique_ptr<PendingBuffer> buffer(new PendingBuffer());
    buffer->storage_->data.assign(bytes, fill);
    KSSTREAM_HEADER& h = buffer->storage_->header;
    h.Size = sizeof(KSSTREAM_HEADER);
    h.FrameExtent = bytes;
    h.DataUsed = 0;
    h.Data = buffer->storage_->data.empty() ? nullptr : buffer->storage_->data.data();
    return Submit(IOCTL_KS_READ_STREAM, std::move(buffer));
}

PropertyResult AudioPin::Property(const GUID& set, ULONG id, ULONG verb, const std::vector<UCHAR>& instance,
                                  ULONG valueSize, const std::vector<UCHAR>& value, ULONG node) {
    return SendProperty(file_, PropertyRequest(set, id, verb, instance, node), valueSize, value);
}

// ---- AudioFilter ----------------------------------------------------------------------------

AudioFilter::~AudioFilter() { sim::CloseFile(file_); }

NTSTATUS AudioFilter::CreatePin(ULONG pinId, const std::vector<UCHAR>& format, std::unique_ptr<AudioPin>* pin,
                                ACCESS_MASK access) {
    // Builds the create name from the pin id and format, then opens it through CreatePinWithName.
    return CreatePinWithName(PinCreateName(pinId, format), pin, access);
}

NTSTATUS AudioFilter::CreatePinWithName(const std::vector<UCHAR>& name, std::unique_ptr<AudioPin>* pin,
                                        ACCESS_MASK access) {
    // Emptied first, so on failure pin holds nothing.
    pin->reset();
    PFILE_OBJECT file = nullptr;
    // The pin is opened relative to the filter's file, with the create name as the file name.
    NTSTATUS status = sim::OpenRelatedFile(file_, name.data(), (ULONG)name.size(), access, &file);
    if (NT_SUCCESS(status)) pin->reset(new AudioPin(file));
    return status;
}

NTSTATUS AudioFilter::Intersect(ULONG pinId, const std::vector<UCHAR>& range, std::vector<UCHAR>* format) {
    format->clear();
    // The pin id and its reserved word, the list header, then the range padded to 8 bytes; made
    // at its full size and copied into, since GCC 12 at -O3 misreads the bounds of a vector
    // grown piece by piece and warns of an overflow that cannot happen.
    const ULONG rangeBytes = ((ULONG)range.size() + 7) & ~7u;
    const KSMULTIPLE_ITEM list{(ULONG)sizeof(KSMULTIPLE_ITEM) + rangeBytes, 1};
    const ULONG pinWords[2] = {pinId, 0};
    std::vector<UCHAR> instance(sizeof pinWords + sizeof list + rangeBytes, 0);
    std::memcpy(instance.data(), pinWords, sizeof pinWords);
    std::memcpy(instance.data() + sizeof pinWords, &list, sizeof list);
    if (!range.empty()) std::memcpy(instance.data() + sizeof pinWords + sizeof list, range.data(), range.size());
    // The KSP_PIN header is a KSPROPERTY and the pin id with its reserved word.
    std::vector<UCHAR> request =
        PropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, instance);
    // First pass with no value buffer, expected to fail with STATUS_BUFFER_OVERFLOW and report the
    // size it needs. Success at size zero counts as STATUS_UNSUCCESSFUL, and any other failure is
    // returned as it is.
    PropertyResult size = SendProperty(file_, request, 0);
    if (size.status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(size.status) ? STATUS_UNSUCCESSFUL : size.status;
    // Second pass with exactly the reported size.
    PropertyResult answer = SendProperty(file_, request, size.bytes);
    if (!NT_SUCCESS(answer.status)) return answer.status;
    // Trimmed to the bytes the driver reports writing.
    answer.value.resize(answer.bytes);
    *format = std::move(answer.value);
    return STATUS_SUCCESS;
}

NTSTATUS AudioFilter::PinCount(ULONG* count) {
    // Filter-wide requests here pass no instance and (ULONG)-1 as the node.
    return GetValue(file_, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, {}, (ULONG)-1, count);
}

NTSTATUS AudioFilter::GetVolume(ULONG node, LONG channel, LONG* level) {
    return GetValue(file_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, ChannelInstance(channel), node, level);
}

NTSTATUS AudioFilter::SetVolume(ULONG node, LONG channel, LONG level) {
    return SetValue(file_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, ChannelInstance(channel), node, level);
}

NTSTATUS AudioFilter::GetMute(ULONG node, LONG channel, bool* mute) {
    BOOL value = FALSE;
    // value starts FALSE, so a failed GET leaves *mute false.
    NTSTATUS status = GetValue(file_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, ChannelInstance(channel), node, &value);
    *mute = value != FALSE;
    return status;
}

NTSTATUS AudioFilter::SetMute(ULONG node, LONG channel, bool mute) {
    return SetValue(file_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, ChannelInstance(channel), node,
                    (BOOL)(mute ? TRUE : FALSE));
}

PropertyResult AudioFilter::Property(const GUID& set, ULONG id, ULONG verb, const std::vector<UCHAR>& instance,
                                     ULONG valueSize, const std::vector<UCHAR>& value, ULONG node) {
    return SendProperty(file_, PropertyRequest(set, id, verb, instance, node), valueSize, value);
}

// ---- AudioClient ----------------------------------------------------------------------------

AudioClient::AudioClient(PDEVICE_OBJECT topOfStack, PDEVICE_OBJECT physicalDevice)
    : top_(topOfStack), physicalDevice_(physicalDevice) {}

std::vector<std::u16string> AudioClient::Subdevices() const {
    std::vector<std::u16string> names;
    PZZWSTR list = nullptr;
    // A failure or a null list gives an empty result.
    if (!NT_SUCCESS(IoGetDeviceInterfaces(&KSCATEGORY_AUDIO, physicalDevice_, 0, &list)) || list == nullptr)
        return names;
    // Each link ends "#{class}\<reference string>".
    for (PWSTR link = list; *link; link += std::char_traits<char16_t>::length(link) + 1) {
        std::u16string text(link);
        size_t brace = text.rfind(u'}');
        // Keeps what follows "}\". A link ending "#{class}\wave2" yields "wave2"; a link without
        // that pattern is skipped.
        if (brace != std::u16string::npos && brace + 1 < text.size() && text[brace + 1] == u'\\')
            names.push_back(text.substr(brace + 2));
    }
    // The list is freed once its names have been copied out.
    ExFreePool(list);
    return names;
}

NTSTATUS AudioClient::OpenFilter(const std::u16string& name, std::unique_ptr<AudioFilter>* filter,
                                 ACCESS_MASK access) {
    filter->reset();
    bool offered = false;
    // Short-circuit stops comparing after the first match. The comparison ignores case, and the
    // caller's spelling, not the listed one, is what gets opened.
    for (const std::u16string& subdevice : Subdevices()) offered = offered || sim::SameNameIgnoringCase(subdevice, name);
    if (!offered) return STATUS_OBJECT_NAME_NOT_FOUND;
    PFILE_OBJECT file = nullptr;
    // The filter is opened on the top of the stack as a backslash followed by the name.
    NTSTATUS status = sim::OpenFile(top_, u"\\" + name, access, &file);
    if (NT_SUCCESS(status)) filter->reset(new AudioFilter(file));
    return status;
}

}  // namespace host
