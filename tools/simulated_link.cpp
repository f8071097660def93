// The control commands' link to the driver on a session's simulated machine: filters opened by
// the audio client, as the system's audio stack opens them.
#include "tools/simulated_link.h"

#include "host/audio_client.h"

namespace tools {

namespace {

class SimulatedFilter : public FilterLink {
public:
    explicit SimulatedFilter(std::unique_ptr<host::AudioFilter> filter) : filter_(std::move(filter)) {}
    host::PropertyResult Property(const GUID& set, ULONG id, ULONG verb, const std::vector<UCHAR>& instance,
                                  ULONG valueSize) override {
        return filter_->Property(set, id, verb, instance, valueSize);
    }

private:
    std::unique_ptr<host::AudioFilter> filter_;
};

}  // namespace

NTSTATUS SimulatedLink::OpenFilter(const std::string& referenceName, std::unique_ptr<FilterLink>* filter) {
    filter->reset();
    host::AudioClient client(session_.Machine().Top(), session_.Machine().Pdo());
    std::unique_ptr<host::AudioFilter> opened;
    NTSTATUS status = client.OpenFilter(std::u16string(referenceName.begin(), referenceName.end()), &opened);
    if (NT_SUCCESS(status)) filter->reset(new SimulatedFilter(std::move(opened)));
    return status;
}

}  // namespace tools
