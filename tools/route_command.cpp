// The route command: reading its words and running the router.
#include "tools/route_command.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tools/setting_values.h"

namespace tools {

namespace {

// Used only when no --seconds was given and no file is played, because nothing else would end the
// route.
constexpr double kSignalOnlySeconds = 5.0;  // a route of generated signals and no --seconds

// Which stream the next -r, -b, -c or --level belongs to.
struct Current {
    // Points into the back element of renders or captures. It is reassigned right after every
    // push_back, so it never points at an element that a later push_back may have moved.
    host::PcmFormat* format = nullptr;
    host::SignalSource* signal = nullptr;
    std::string option;  // "--play 1:sine" for messages
    bool file = false;   // a file played: its rate and channels are its own
};

// The whole text must be consumed, so "12abc" fails. "inf", "nan" and out-of-range values such as
// "1e999" are also rejected. When allowSign is false, a leading '+' or '-' is refused: "-6" passes
// as a level, but "-5" is not accepted as seconds.
double ParseNumber(const std::string& text, const std::string& what, bool allowSign) {
    char* end = nullptr;
    // strtod sets errno only on failure, so a stale value from an earlier call must be cleared
    // first.
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    bool signOk = allowSign || (!text.empty() && text[0] != '-' && text[0] != '+');
    if (text.empty() || end == nullptr || *end != 0 || errno != 0 || !std::isfinite(v) || !signOk)
        throw UsageError(what + " '" + text + "' is not a number");
    return v;
}

// "1:rest": the cable number and what follows the first colon.
std::pair<uint32_t, std::string> CableAndRest(const std::string& option, const std::string& value) {
    // Splits at the first colon only: "1:sine:1000" gives cable 1 and "sine:1000". "1:" is refused
    // because the source or file after it would be empty.
    size_t colon = value.find(':');
    if (colon == std::string::npos || colon + 1 == value.size())
        throw UsageError(option + " '" + value + "' is not CABLE:" + (option == "--play" ? "SOURCE" : "FILE") +
                         " (e.g. " + (option == "--play" ? "1:sine:1000" : "1:out.wav") + ")");
    return {ParseCableNumber(value.substr(0, colon)), value.substr(colon + 1)};
}

// sine[:HZ], sweep[:FROM-TO], silence, noise[:SEED]; anything else is a file.
bool ParseSignal(const std::string& source, host::SignalSource* shape) {
    size_t colon = source.find(':');
    std::string kind = source.substr(0, colon);
    std::string arg = colon == std::string::npos ? "" : source.substr(colon + 1);
    if (kind == "sine") {
        shape->kind = host::SignalKind::Sine;
        if (!arg.empty()) shape->frequencyHz = ParseNumber(arg, "sine frequency", false);
    } else if (kind == "sweep") {
        shape->kind = host::SignalKind::Sweep;
        shape->frequencyHz = 20;
        shape->endFrequencyHz = 20000;
        if (!arg.empty()) {
            size_t dash = arg.find('-');
            // Both ends are required: in "sweep:100-" the end is empty and is rejected by
            // ParseNumber, and so is the start of "sweep:-5-100".
            if (dash == std::string::npos) throw UsageError("sweep '" + arg + "' is not FROM-TO in Hz, e.g. sweep:20-20000");
            shape->frequencyHz = ParseNumber(arg.substr(0, dash), "sweep start", false);
            shape->endFrequencyHz = ParseNumber(arg.substr(dash + 1), "sweep end", false);
        }
    } else if (kind == "silence" && arg.empty()) {
        shape->kind = host::SignalKind::Silence;
    } else if (kind == "noise") {
        shape->kind = host::SignalKind::Noise;
        if (!arg.empty()) shape->seed = ParseUnsigned(arg, "noise seed");
    } else {
        return false;
    }
    return true;
}

// The progress bar is drawn only when standard output is a terminal, so piped output carries just
// the summary.
bool IsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace

// Reads the words left to right. Each --play or --record adds a stream and becomes the target of
// the -r, -b, -c or --level options that follow it. Once every word is read, the default length is
// filled in and each stream is checked.
RouteArgs ParseRouteArgs(const std::vector<std::string>& words) {
    RouteArgs args;
    Current current;
    bool secondsGiven = false;
    bool anyFile = false;
    // Moves i onto the value, so the loop's ++i lands on the next option. An option given as the
    // last word has no value and is refused.
    auto value = [&](size_t* i) -> const std::string& {
        if (*i + 1 >= words.size()) throw UsageError("route option " + words[*i] + " needs a value");
        return words[++*i];
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-h" || w == "--help") {
            args.help = true;
        } else if (w == "--play" || w == "-p") {
            auto [cable, source] = CableAndRest("--play", value(&i));
            host::RenderStream stream;
            stream.cable = cable;
            if (!ParseSignal(source, &stream.signal)) {
                stream.file = source;
                anyFile = true;
            }
            args.options.renders.push_back(stream);
            // words[i] is the value here, because value() has moved i, giving "--play 1:sine".
            // Only a generated signal gets a signal pointer, so --level after a played file is
            // refused.
            current = {&args.options.renders.back().format, stream.file.empty() ? &args.options.renders.back().signal : nullptr,
                       "--play " + words[i], !stream.file.empty()};
        } else if (w == "--record" || w == "-o") {
            auto [cable, file] = CableAndRest("--record", value(&i));
            host::CaptureStream stream;
            stream.cable = cable;
            stream.file = file;
            args.options.captures.push_back(stream);
            current = {&args.options.captures.back().format, nullptr, "--record " + words[i]};
        } else if (w == "-r" || w == "-b" || w == "-c" || w == "--level") {
            const std::string& v = value(&i);
            if (current.format == nullptr) throw UsageError(w + " " + v + " must follow the --play or --record it belongs to");
            if ((w == "-r" || w == "-c") && current.file) {
                throw UsageError(w + " " + v + " cannot change " + current.option +
                                 ": a file plays at its own rate and channels (the cable converts them)");
            }
            if (w == "-r") {
                // The rate is read with the range reader but must be a single value, so
                // "44100-48000" is refused.
                auto rate = ParseRange(v, "rate", true);
                if (rate.first != rate.second) throw UsageError("rate '" + v + "' must be one value");
                current.format->rate = rate.first;
            } else if (w == "-b") {
                current.format->bits = ParseUnsigned(v, "bits");
            } else if (w == "-c") {
                current.format->channels = ParseUnsigned(v, "channels");
            } else {
                if (current.signal == nullptr) throw UsageError("--level " + v + " belongs to a generated signal, not to " + current.option);
                double db = ParseNumber(v, "level", true);
                if (db > 0) throw UsageError("level '" + v + "' is above full scale (0 dBFS)");
                // Converts dBFS to a linear peak: -6 gives 10^(-0.3) ≈ 0.501 and 0 gives 1.0.
                // Values above 0 were refused just before.
                current.signal->amplitude = std::pow(10.0, db / 20.0);
            }
        } else if (w == "--seconds" || w == "-d") {
            const std::string& v = value(&i);
            args.options.seconds = ParseNumber(v, "seconds", false);
            // Signs are already refused, so this catches "0" and "0.0".
            if (args.options.seconds <= 0) throw UsageError("seconds '" + v + "' must be above 0");
            secondsGiven = true;
        } else if (w == "--fast") {
            args.fast = true;
        } else if (w == "--json") {
            args.json = true;
        } else if (w == "--registry") {
            args.registry = value(&i);
        } else {
            throw UsageError("unknown route option '" + w + "' (see trellane route --help)");
        }
    }
    // With --help, none of the stream checks apply, so "route --help" alone succeeds. Unknown
    // options met in the loop have still thrown.
    if (args.help) return args;
    if (args.options.renders.empty() && args.options.captures.empty())
        throw UsageError("route needs at least one --play or --record (see trellane route --help)");
    // When a file plays and no --seconds is given, the length is left as RouteOptions holds it;
    // per the help text, the route then ends with the longest file.
    if (!secondsGiven && !anyFile) args.options.seconds = kSignalOnlySeconds;
    for (host::RenderStream& r : args.options.renders) {
        if (!r.file.empty()) continue;
        // A sweep covers the route once; a route of files ends with the longest one.
        if (r.signal.kind == host::SignalKind::Sweep && args.options.seconds > 0) r.signal.sweepSeconds = args.options.seconds;
        std::string problem = host::CheckPcmFormat(r.format);
        if (problem.empty()) problem = host::CheckSignalSource(r.signal, r.format.rate);
        if (!problem.empty()) throw UsageError("--play " + std::to_string(r.cable) + ": " + problem);
    }
    for (const host::CaptureStream& c : args.options.captures) {
        std::string problem = host::CheckPcmFormat(c.format);
        if (!problem.empty()) throw UsageError("--record " + std::to_string(c.cable) + ":" + c.file + ": " + problem);
    }
    return args;
}

std::string RouteHelp() {
    return R"(Plays files or generated signals into cables and records what comes out of them.

Usage: trellane route [--play CABLE:SOURCE [-r RATE] [-b BITS] [-c CH] [--level DB]]...
                      [--record CABLE:FILE [-r RATE] [-b BITS] [-c CH]]...
                      [--seconds S] [--fast] [--json] [--registry PATH]

Streams (as many as you like, several on one cable are mixed by the cable):
  --play, -p CABLE:SOURCE   play into the cable's render pin. SOURCE is a generated signal
                              sine[:HZ]          a sine, 1000 Hz unless given
                              sweep[:FROM-TO]    a logarithmic sweep over the whole route,
                                                 20-20000 Hz unless given
                              silence
                              noise[:SEED]       uniform white noise
                            or an audio file (WAV, FLAC, AIFF, Ogg, ...; write ./sine for a
                            file named like a signal).
  --record, -o CABLE:FILE   record the cable's capture pin into a WAV file.
Format of the stream just named (sox-like; defaults 48000 Hz, 16 bits, 2 channels; a file
plays at its own rate and channel count, so only -b applies to it):
  -r RATE                   sampling rate in Hz (44100 or 44.1k)
  -b BITS                   bits per sample: 8, 16, 24 or 32
  -c CH                     channels, 1 to 8
  --level DB                peak level of a generated signal in dBFS (default -6)
Run:
  --seconds, -d S           cable time to run; default: the longest file played, or 5 s
                            when only signals play
  --fast                    run on the virtual clock, as fast as the processor allows
                            (default: real time)
  --json                    print the summary as one JSON document
  --registry PATH           the registry file (as for every command)

A progress line shows on a terminal; the summary follows at the end.
Example: trellane route --play 1:sweep:20-20000 -r 44100 -b 16 -c 2 --record 1:out.wav -r 48000 --seconds 5
)";
}

// Runs the route on the session's machine and prints its summary, as text or JSON. On failure it
// throws CommandError only after the summary is printed, so the summary shows even when the run
// exits with status 1.
void RouteCommand(Session& session, const RouteArgs& args) {
    host::RouteOptions options = args.options;
    bool progress = IsTerminal() && !args.json;
    int shown = -1;  // the percentage on the line now
    if (progress) {
        // Redraws only when the rounded percentage changes. For done = 0.503: percent 50, filled
        // 15, giving 15 '#' and 15 '.'.
        options.progress = [&shown](double done) {
            int percent = (int)std::lround(done * 100);
            if (percent == shown) return;
            shown = percent;
            int filled = percent * 30 / 100;
            std::printf("\r[%s%s] %3d %%", std::string(filled, '#').c_str(), std::string(30 - filled, '.').c_str(), percent);
            std::fflush(stdout);
        };
    }
    host::RouteSummary summary = host::Route(session.Machine(), options);
    // shown stays -1 unless the bar was drawn. The 40 blanks cover the bar's 38 characters ("[" +
    // 30 + "] " + "%3d %") before the summary is printed.
    if (shown >= 0) std::printf("\r%40s\r", "");  // the summary takes the progress line's place
    std::string text = args.json ? host::SummaryJson(summary) : host::SummaryText(summary);
    if (!text.empty() && text.back() != '\n') text += '\n';
    std::cout << text;
    if (!args.json && summary.ok) {
        for (const host::CaptureStream& c : options.captures) {
            if (c.file.empty()) continue;
            // Shows the absolute path of each recording. It falls back to the path as typed when
            // realpath fails; freeing a null pointer does nothing.
            char* full = realpath(c.file.c_str(), nullptr);
            std::cout << "recording: " << (full != nullptr ? full : c.file) << "\n";
            std::free(full);
        }
    }
    std::cout.flush();
    if (!summary.ok) throw CommandError(summary.error);
}

}  // namespace tools
