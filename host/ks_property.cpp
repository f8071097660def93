// Kernel-streaming property requests built byte by byte.
#include "host/ks_property.h"

#include <cstring>

namespace host {

namespace {

// Grown first and copied into, not inserted (GCC 12 at -O3 misreads an inserted range's bounds).
template <typename Record>
void AppendRecord(std::vector<UCHAR>* bytes, const Record& record) {
    const size_t at = bytes->size();
    bytes->resize(at + sizeof(Record));
    std::memcpy(bytes->data() + at, &record, sizeof(Record));
}

}  // namespace

std::vector<UCHAR> PropertyRequest(const GUID& set, ULONG id, ULONG verb, const std::vector<UCHAR>& instance,
                                   ULONG node) {
    std::vector<UCHAR> request;
    if (node == (ULONG)-1) {
        KSPROPERTY header;
        std::memset(&header, 0, sizeof header);
        header.Set = set;
        header.Id = id;
        header.Flags = verb;
        AppendRecord(&request, header);
    } else {
        KSNODEPROPERTY header;
        std::memset(&header, 0, sizeof header);
        header.Property.Set = set;
        header.Property.Id = id;
        header.Property.Flags = verb | KSPROPERTY_TYPE_TOPOLOGY;
        header.NodeId = node;
        AppendRecord(&request, header);
    }
    request.insert(request.end(), instance.begin(), instance.end());
    return request;
}

}  // namespace host
