// The route command: its own argument grammar (format options follow the stream they belong
// to, as sox has them) and the run through the router.
#pragma once

#include <string>
#include <vector>

#include "host/router.h"
#include "tools/session.h"

namespace tools {

struct RouteArgs {
    host::RouteOptions options;
    bool fast = false;
    bool json = false;
    bool help = false;
    std::string registry;  // empty: not given here
};

// The words after "route". Throws UsageError.
RouteArgs ParseRouteArgs(const std::vector<std::string>& words);
std::string RouteHelp();

// Routes on the session's machine; prints the summary (text or JSON). Throws CommandError when
// the route failed, after printing what the streams did.
void RouteCommand(Session& session, const RouteArgs& args);

}  // namespace tools
