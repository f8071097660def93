// The control commands' link to the driver on a session's simulated machine.
#pragma once

#include "tools/driver_link.h"
#include "tools/session.h"

namespace tools {

class SimulatedLink : public DriverLink {
public:
    explicit SimulatedLink(Session& session) : session_(session) {}
    host::ControlConnection& Control() override { return session_.Control(); }
    NTSTATUS OpenFilter(const std::string& referenceName, std::unique_ptr<FilterLink>* filter) override;

private:
    Session& session_;
};

}  // namespace tools
