// trellane.exe: the command line on Windows. The control commands (info, cables, set, topology)
// are the Linux program's own, sent to the installed driver instead of a simulated machine; the
// commands that need the simulated machine (route, and the registry file behind it) are not here.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tools/cable_commands.h"
#include "tools/exit_status.h"
#include "tools/setting_values.h"
#include "tools/topology_command.h"
#include "tools/windows/windows_link.h"

using tools::Fail;
using tools::kFailed;
using tools::kUsage;

// On Windows the driver reads what waits for a restart when its device starts again, and the
// cable count when it loads again: disabling and enabling the device does both, since the
// driver unloads with its only device.
std::string tools::RestartHint() { return "disable and enable the device, or restart Windows"; }

int main(int argc, char** argv) {
    CLI::App app{"trellane: shows and changes the settings of the installed Trellane virtual-cable driver."};
    app.name("trellane");
    app.require_subcommand(1);

    CLI::App* info = app.add_subcommand("info", "the driver's version, cable count, restart flag, open streams and handles");
    CLI::App* cables = app.add_subcommand("cables", "one row per cable: its settings, current format and streams");
    std::vector<std::string> setWords;
    CLI::App* set = app.add_subcommand("set", "change a cable's settings, or the number of cables");
    set->add_option("words", setWords, "CABLE SETTING VALUE [SETTING VALUE ...], or: count N")->required();
    set->footer("\nSettings:\n" + tools::SetSettingsHelp());
    std::string topologyCable;
    CLI::App* topology = app.add_subcommand("topology", "a cable's wave and topology filters: pins, nodes, connections, jacks");
    topology->add_option("cable", topologyCable, "cable number, 1 for the first")->required();
    app.footer("\nExit status: 0 done, 1 the command failed (or no driver is installed), 2 the command line was wrong.\n");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return Fail(kUsage, std::string(e.what()) + " (see trellane --help)");
    }

    try {
        // Everything typed is read before the driver is looked for, so that a mistake is
        // reported as one whether or not a driver is installed.
        tools::SetRequest setRequest;
        ULONG topologyNumber = 0;
        if (set->parsed()) setRequest = tools::ParseSetWords(setWords);
        if (topology->parsed()) topologyNumber = tools::ParseCableNumber(topologyCable);

        tools::WindowsLink link;
        // The settings live in the system registry, which the driver reads and writes itself.
        if (info->parsed()) tools::InfoCommand(link, "");
        if (cables->parsed()) tools::CablesCommand(link);
        if (set->parsed()) tools::SetCommand(link, setRequest);
        if (topology->parsed()) tools::TopologyCommand(link, topologyNumber);
    } catch (const tools::UsageError& e) {
        return Fail(kUsage, e.what());
    } catch (const tools::CommandError& e) {
        return Fail(kFailed, e.what());
    }
    return 0;
}
