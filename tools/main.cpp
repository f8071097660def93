// trellane: the command line. Each run boots the simulated machine with the driver as the last
// run left it loaded, does one command through the driver's control channel and kernel-streaming
// requests, unloads the driver and saves the registry file and the loaded driver.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tools/cable_commands.h"
#include "tools/exit_status.h"
#include "tools/route_command.h"
#include "tools/session.h"
#include "tools/setting_values.h"
#include "tools/simulated_link.h"
#include "tools/topology_command.h"

using tools::Fail;
using tools::kFailed;
using tools::kUsage;

int main(int argc, char** argv) {
    CLI::App app{"trellane: the Trellane virtual-cable driver on a simulated machine.\n"
                 "The driver stays loaded from one run to the next, as on a real machine: settings that need a\n"
                 "restart wait for trellane reload, which loads it afresh from the registry file."};
    app.name("trellane");
    // Exactly one command must be named. fallthrough lets an option the command does not know,
    // such as a --registry typed after "info", fall back to the top level and be matched there.
    app.require_subcommand(1);
    app.fallthrough();
    std::string registry;
    app.add_option("--registry", registry,
                   "registry file (default $XDG_CONFIG_HOME/trellane/registry, else ~/.config/trellane/registry); "
                   "a new one starts with the installer's settings");

    CLI::App* info = app.add_subcommand("info", "the driver's version, cable count, restart flag, open streams and handles");
    CLI::App* cables = app.add_subcommand("cables", "one row per cable: its settings, current format and streams");
    CLI::App* reload = app.add_subcommand("reload", "unload the driver and load it afresh: every stored setting in effect");

    std::vector<std::string> setWords;
    CLI::App* set = app.add_subcommand("set", "change a cable's settings, or the number of cables");
    set->add_option("words", setWords, "CABLE SETTING VALUE [SETTING VALUE ...], or: count N")->required();
    set->footer("\nSettings:\n" + tools::SetSettingsHelp() +
                "\nExamples: trellane set 1 clock +0.1%\n          trellane set 1 rate 8000-96000 bits 16-24 channels 1-2\n"
                "          trellane set 2 lines mic+line connected line\n          trellane set count 4\n");

    std::string topologyCable;
    CLI::App* topology = app.add_subcommand("topology", "a cable's wave and topology filters: pins, nodes, connections, jacks");
    topology->add_option("cable", topologyCable, "cable number, 1 for the first")->required();

    CLI::App* route = app.add_subcommand("route", "play files or signals into cables and record them (see route --help)");
    // Everything after "route" is left unparsed in remaining() for ParseRouteArgs. Turning off
    // fallthrough keeps a --registry typed after route for ParseRouteArgs, which hands it back
    // through routeArgs.registry. Removing the help flag lets --help reach ParseRouteArgs, so
    // RouteHelp is printed.
    route->prefix_command();
    route->fallthrough(false);
    route->allow_extras();
    route->set_help_flag();

    app.footer("\nExamples:\n  trellane cables\n  trellane set 1 rate 44.1k-48k clock +0.1%\n"
               "  trellane route --play 1:sweep:20-20000 -r 44100 --record 1:out.wav -r 48000 --seconds 5\n"
               "Exit status: 0 done, 1 the command failed, 2 the command line was wrong; the registry file is\n"
               "saved only when the command succeeded and the driver unloaded cleanly.\n");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Printing the help is a successful run: app.exit prints the text and returns CLI11's
        // status for a call for help.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // The first word that is not an option (nor --registry's value) names the command.
        for (int i = 1; i < argc; ++i) {
            std::string word = argv[i];
            if (word == "--registry") {
                ++i;
                continue;
            }
            if (word.rfind("-", 0) == 0) continue;
            bool known = false;
            for (const CLI::App* command : app.get_subcommands({})) known = known || command->check_name(word);
            if (!known)
                return Fail(kUsage, "unknown command '" + word + "' (see trellane --help)");
            break;
        }
        std::string text = e.what();
        return Fail(kUsage, text + " (see trellane --help)");
    }

    // Reports counted from here are checked at the end: a run whose command succeeded still exits
    // with status 1 when VerifierReports is not 0.
    tools::InstallVerifierReporting();
    try {
        // Everything typed is read before the driver boots, so that a mistake never touches the
        // registry file.
        tools::SetRequest setRequest;
        tools::RouteArgs routeArgs;
        ULONG topologyNumber = 0;
        // Any UsageError from these parsers is thrown before the Session exists. It ends the run
        // with status 2, and the registry file has not been opened.
        if (set->parsed()) setRequest = tools::ParseSetWords(setWords);
        if (topology->parsed()) topologyNumber = tools::ParseCableNumber(topologyCable);
        if (route->parsed()) {
            routeArgs = tools::ParseRouteArgs(route->remaining());
            if (routeArgs.help) {
                std::cout << tools::RouteHelp();
                return 0;
            }
            // A --registry given after "route" overrides one given before it.
            if (!routeArgs.registry.empty()) registry = routeArgs.registry;
        }
        if (registry.empty()) registry = tools::DefaultRegistryPath();

        // Only a route without --fast runs in real time. Every other command runs on the virtual
        // clock, since none of them waits on cable time.
        host::Clock clock = route->parsed() && !routeArgs.fast ? host::Clock::Real : host::Clock::Virtual;
        tools::Session session(registry, clock, reload->parsed() ? tools::Load::Afresh : tools::Load::Resume);
        tools::SimulatedLink link(session);
        // After a reload, the info rows show the state of the freshly loaded driver.
        if (info->parsed() || reload->parsed()) tools::InfoCommand(link, registry);
        if (cables->parsed()) tools::CablesCommand(link);
        if (set->parsed()) tools::SetCommand(link, setRequest);
        if (topology->parsed()) tools::TopologyCommand(link, topologyNumber);
        if (route->parsed()) tools::RouteCommand(session, routeArgs);
        // A UsageError or CommandError thrown by a command skips Finish. The help footer promises
        // that a failed run does not save the registry file.
        session.Finish();
    } catch (const tools::UsageError& e) {
        return Fail(kUsage, e.what());
    } catch (const tools::CommandError& e) {
        return Fail(kFailed, e.what());
    }
    return tools::VerifierReports() == 0 ? 0 : kFailed;
}
