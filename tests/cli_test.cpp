// The trellane command line: the built program run as a person runs it (its output, exit status
// and registry file), routes on the virtual clock checked against the audio model, and the value
// parsers it reads settings with.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/registry_store.h"
#include "host/audio_client.h"
#include "platform/sim_registry.h"
#include "tests/support/audio_model.h"
#include "tests/support/harness.h"
#include "tools/cable_commands.h"
#include "tools/driver_link.h"
#include "tools/initial_settings.h"
#include "tools/session.h"
#include "tools/setting_values.h"
#include "tools/status_text.h"
#include "tools/win32_status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A missing or unreadable file reads as an empty string: the stream inserts nothing from an
// unopened file buffer. When asked, *exists reports whether the file could be opened, which later
// tests use to check that a failed run created no file.
std::string ReadFile(const std::string& path, bool* exists = nullptr) {
    std::ifstream file(path, std::ios::binary);
    if (exists) *exists = (bool)file;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The default open mode truncates, so the file holds exactly these bytes afterwards. Binary mode
// keeps the bytes untranslated, so files read back with ReadFile compare equal byte for byte.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
}

// exitCode stays -1 only if no run filled it in; Trellane always sets it from the child's wait
// status.
struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

// One folder per test: the registry file, XDG_CONFIG_HOME and the audio files live there.
class Cli : public testing::Test {
protected:
    // mkdtemp fills in the XXXXXX and creates the folder, so tests running in parallel never share
    // a registry. The registry file is not created here; the first run of the program writes it.
    void SetUp() override {
        char folder[] = "/tmp/trellane_cli_test.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir = folder;
        registry = dir + "/registry";
    }
    // Removes the whole folder, including the registry file, the config folder and any WAV files.
    // A failing removal fails the test rather than passing silently.
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // The program with --registry (unless withRegistry is false), stdout and stderr captured.
    Outcome Trellane(std::vector<std::string> args, bool withRegistry = true) {
        // Inserted at the front so that the global option comes before the command and its words.
        if (withRegistry) args.insert(args.begin(), {"--registry", registry});
        std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
        // The child redirects its output and replaces itself with the program. The parent waits,
        // then reads both files once the child has exited, so they are complete.
        pid_t pid = fork();
        if (pid == 0) {
            // Opened with O_TRUNC on every run, so the captured text never mixes with an earlier
            // run's output.
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            // Pointing XDG_CONFIG_HOME into the test folder makes the program's default registry
            // location land there. TheDefaultRegistryLivesUnderTheConfigFolder relies on this.
            setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
            std::vector<char*> argv = {const_cast<char*>(TRELLANE_PROGRAM)};
            // args is this call's own copy, so the pointers from data() stay valid until execv
            // copies them.
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(TRELLANE_PROGRAM, argv.data());
            // Reached only if execv failed. _exit leaves the child without running the test
            // process's exit handlers, and the parent sees exit code 127.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        Outcome run;
        // A child killed by a signal reports 128 plus the signal number, as a shell does, so a
        // crash never looks like a clean exit.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = ReadFile(outPath);
        run.err = ReadFile(errPath);
        return run;
    }

    std::string dir;
    std::string registry;
};

// Used as the failure message of assertions, so a failing run shows its status and both outputs
// together.
std::string Describe(const Outcome& run) { return "exit " + std::to_string(run.exitCode) + "\nstdout:\n" + run.out + "stderr:\n" + run.err; }

// The row of a cable in `cables`, split at runs of two or more spaces.
std::vector<std::string> Cells(const std::string& line) {
    // A single space stays inside a cell and only runs of two or more split. For example, "1
    // 1.001007 (+0.1007 %)" gives "1" and "1.001007 (+0.1007 %)". Leading spaces give an empty
    // first piece, which is dropped.
    std::vector<std::string> cells;
    size_t at = 0;
    while (at < line.size()) {
        size_t gap = line.find("  ", at);
        std::string cell = line.substr(at, gap == std::string::npos ? std::string::npos : gap - at);
        if (!cell.empty()) cells.push_back(cell);
        if (gap == std::string::npos) break;
        // Skips the whole run of spaces. If the line ends in spaces this gives npos, which is
        // above size() and ends the loop.
        at = line.find_first_not_of(' ', gap);
    }
    return cells;
}

// The first output line is the header. A column is matched by its position in the header, so it
// works only while header names and cells contain no double spaces. The result is empty when the
// cable or the column is absent, so a missing cable can be checked with empty(), and a found cell
// compares against a one-element vector.
std::vector<std::string> CableRow(const std::string& output, int cable, const std::string& column) {
    std::istringstream in(output);
    std::string line;
    std::vector<std::string> header;
    std::getline(in, line);
    header = Cells(line);
    while (std::getline(in, line)) {
        std::vector<std::string> cells = Cells(line);
        if (!cells.empty() && cells[0] == std::to_string(cable)) {
            for (size_t c = 0; c < header.size() && c < cells.size(); ++c)
                if (header[c] == column) return {cells[c]};
        }
    }
    return {};
}

// ---- WAV files as the tests write and read them ----

void PutLe(std::string& s, uint32_t v, int bytes) {
    // Writes the low byte first: PutLe(s, 16, 4) appends 10 00 00 00.
    for (int i = 0; i < bytes; ++i) s += (char)((v >> (8 * i)) & 0xFF);
}

// Writes a 44-byte canonical header with one 16-byte fmt chunk. The RIFF size of 36 plus the data
// size counts "WAVE" (4 bytes), the fmt chunk with its header (24) and the data chunk header (8).
void WriteWav(const std::string& path, const model::Layout& l, const Bytes& frames) {
    std::string s = "RIFF";
    PutLe(s, 36 + (uint32_t)frames.size(), 4);
    s += "WAVEfmt ";
    PutLe(s, 16, 4);
    PutLe(s, 1, 2);  // integer PCM
    PutLe(s, l.channels, 2);
    PutLe(s, l.rate, 4);
    // Byte rate is rate times frame size. For 44.1 kHz, 16-bit stereo: 44100 * 4 = 176400.
    PutLe(s, l.rate * l.FrameBytes(), 4);
    PutLe(s, l.FrameBytes(), 2);
    PutLe(s, l.bytes * 8, 2);
    s += "data";
    PutLe(s, (uint32_t)frames.size(), 4);
    s.append(frames.begin(), frames.end());
    WriteFile(path, s);
}

uint32_t GetLe(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    // The cast to uint8_t comes before widening, so bytes of 0x80 and above do not sign-extend
    // into the higher bits.
    for (int i = 0; i < bytes; ++i) v |= (uint32_t)(uint8_t)s[at + i] << (8 * i);
    return v;
}

// The data chunk of a WAV file and its layout from the fmt chunk.
bool ReadWav(const std::string& path, model::Layout* l, Bytes* frames) {
    // Walks the chunks after the 12-byte RIFF header and returns the first data chunk that follows
    // a fmt chunk. It returns false for anything that is not RIFF/WAVE or has no such data chunk.
    std::string s = ReadFile(path);
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return false;
    bool haveFormat = false;
    for (size_t at = 12; at + 8 <= s.size();) {
        std::string id = s.substr(at, 4);
        uint32_t size = GetLe(s, at + 4, 4);
        if (id == "fmt ") {
            // These offsets are from the chunk start: the 8-byte chunk header, then format tag
            // (+8), channels (+10), rate (+12), byte rate (+16), block align (+20) and bits per
            // sample (+22).
            l->channels = GetLe(s, at + 10, 2);
            l->rate = GetLe(s, at + 12, 4);
            l->bytes = GetLe(s, at + 22, 2) / 8;
            haveFormat = true;
        } else if (id == "data" && haveFormat) {
            // Clamped to the file's length, so a data size larger than the file yields the bytes
            // actually present instead of reading past the end.
            frames->assign(s.begin() + at + 8, s.begin() + std::min<size_t>(s.size(), at + 8 + size));
            return true;
        }
        // Chunks are padded to an even length, so an odd-sized chunk is followed by one pad byte
        // before the next chunk header.
        at += 8 + size + (size & 1);
    }
    return false;
}

// Where the audio starts: the first frame with a sample other than 0 (16-bit silence).
size_t FirstAudibleFrame(const Bytes& frames, const model::Layout& l) {
    // Scans bytes, then converts to a frame index. The first non-zero byte at offset 9 with 4-byte
    // frames gives frame 2. All-zero input returns the frame count, one past the last frame, which
    // callers read as "silent".
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i] != 0) return i / l.FrameBytes();
    return frames.size() / l.FrameBytes();
}

// Compares the recording, from its first audible frame, with the expected frames: every
// frame the recording holds of them must equal, and it must hold most of them (the route
// stops a tail after the longest file, so all of it arrives).
void ExpectRecordingIs(const Bytes& recording, const Bytes& expected, const model::Layout& l) {
    // start is the byte offset of the first audible frame. Leading silence from the route's
    // start-up is skipped, so the comparison does not depend on latency.
    size_t start = FirstAudibleFrame(recording, l) * l.FrameBytes();
    ASSERT_LT(start, recording.size()) << "the recording is silent";
    size_t have = std::min(recording.size() - start, expected.size());
    // Up to two frames may be missing at the end. For 9600 stereo 16-bit frames (38400 bytes), at
    // least 38392 must be present.
    EXPECT_GE(have, expected.size() - 2 * l.FrameBytes()) << "the recording ends early";
    size_t firstDifference = have;
    for (size_t i = 0; i < have; ++i)
        if (recording[start + i] != expected[i]) {
            firstDifference = i;
            break;
        }
    // firstDifference equals have only when every compared byte matched. Otherwise the message
    // converts the byte index to frames for reading.
    EXPECT_EQ(firstDifference, have) << "first different byte at frame " << firstDifference / l.FrameBytes()
                                     << " of " << have / l.FrameBytes() << " (recording starts at frame "
                                     << start / l.FrameBytes() << ")";
}

// ---- the registry a first run makes ----

TEST_F(Cli, AFirstRunWritesTheInitialSettingsTable) {
    // The first run on a folder with no registry file creates it. LoadRegistry then checks that
    // the file parses in this process.
    Outcome run = Trellane({"info"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    std::string error;
    ASSERT_TRUE(sim::LoadRegistry(registry, &error)) << error;
    // Clears the in-process registry, so that what is read next comes from the file written by the
    // following run and not from this process's leftovers.
    sim::ResetRegistry();
    // The choice itself: converting cables, not the driver's one-format fallbacks.
    Outcome cables = Trellane({"cables"});
    EXPECT_EQ(CableRow(cables.out, 1, "rates Hz"), std::vector<std::string>{"8000-192000"}) << cables.out;
    EXPECT_EQ(CableRow(cables.out, 1, "bits"), std::vector<std::string>{"8-32"}) << cables.out;
    EXPECT_EQ(CableRow(cables.out, 1, "channels"), std::vector<std::string>{"1-8"}) << cables.out;
    EXPECT_EQ(CableRow(cables.out, 1, "limiting"), std::vector<std::string>{"limits"}) << cables.out;
    ASSERT_TRUE(sim::LoadRegistry(registry, &error)) << error;
    const std::string parameters = tools::ParametersKeyPath("Trellane");
    for (ULONG i = 0; i < tools::kInitialSettingCount; ++i) {
        const tools::InitialSetting& s = tools::kInitialSettings[i];
        // Driver-wide settings live directly under the Parameters key and cable settings under its
        // "\Cable 1" subkey.
        std::string sub = s.scope == tools::SettingScope::Driver ? "" : "\\Cable 1";
        // The table's value, and the driver took it: it writes back what it accepted.
        EXPECT_EQ(sim::RegistryGetDword(parameters + sub, s.valueName), s.value) << s.valueName;
        // The same value must appear under kProductKeyPath too; the check passes only if the
        // driver wrote back what it accepted.
        EXPECT_EQ(sim::RegistryGetDword(kProductKeyPath + sub, s.valueName), s.value) << s.valueName;
    }
    // Leaves the in-process registry empty for any later test in the same process.
    sim::ResetRegistry();
}

TEST_F(Cli, TheDefaultRegistryLivesUnderTheConfigFolder) {
    // Without --registry the program picks its default. Because XDG_CONFIG_HOME points into the
    // test folder, the path it prints and the file it creates must be under dir/config/trellane.
    Outcome run = Trellane({"info"}, false);
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find(dir + "/config/trellane/registry"), std::string::npos) << run.out;
    bool exists = false;
    ReadFile(dir + "/config/trellane/registry", &exists);
    EXPECT_TRUE(exists);
}

TEST_F(Cli, ANewCableGetsTheInitialSettingsAndNotTheDriversFallbacks) {
    // The count takes effect only after reload, so cable 2 exists in the run that lists cables
    // only because of the reload.
    ASSERT_EQ(Trellane({"set", "count", "2"}).exitCode, 0);
    ASSERT_EQ(Trellane({"reload"}).exitCode, 0);
    Outcome cables = Trellane({"cables"});
    ASSERT_EQ(cables.exitCode, 0) << Describe(cables);
    EXPECT_EQ(CableRow(cables.out, 2, "rates Hz"), std::vector<std::string>{"8000-192000"}) << cables.out;
    EXPECT_EQ(CableRow(cables.out, 2, "limiting"), std::vector<std::string>{"limits"}) << cables.out;
}

// ---- set, then cables in the next run ----

TEST_F(Cli, SettingsPersistAcrossRuns) {
    struct Row {
        const char* label;
        std::vector<std::string> set;
        const char* column;
        const char* shown;
    };
    // The clock is shown as a 16.16 factor. "+0.1%" gives 65536 * 1.001 = 65601.5, stored as
    // 65602, which reads back as 65602/65536 = 1.001007. Likewise 0.999 gives 65470, which reads
    // back as 0.998993. The rows run in order on one registry, so "connected 4" (spdif) is
    // accepted because the row before it set the lines to mic+spdif.
    const Row rows[] = {
        {"clock as a change in percent", {"clock", "+0.1%"}, "clock", "1.001007 (+0.1007 %)"},
        {"clock as a factor", {"clock", "0.999"}, "clock", "0.998993 (-0.1007 %)"},
        {"rates with kilo", {"rate", "44.1k-96k"}, "rates Hz", "44100-96000"},
        {"bits", {"bits", "16-24"}, "bits", "16-24"},
        {"one channel count", {"channels", "2"}, "channels", "2"},
        {"limiting by name", {"limiting", "match"}, "limiting", "match"},
        {"period with unit", {"period", "10ms"}, "period", "10 ms"},
        {"volume", {"volume", "on"}, "volume", "on"},
        {"lines by name", {"lines", "mic+spdif"}, "lines", "mic+spdif"},
        {"connected by number", {"connected", "4"}, "connected", "spdif"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"set", "1"};
        args.insert(args.end(), row.set.begin(), row.set.end());
        // Setting and listing are separate program runs, so the shown value has gone through the
        // registry file and the loaded driver between them.
        Outcome set = Trellane(args);
        ASSERT_EQ(set.exitCode, 0) << row.label << "\n" << Describe(set);
        Outcome cables = Trellane({"cables"});
        ASSERT_EQ(cables.exitCode, 0) << Describe(cables);
        EXPECT_EQ(CableRow(cables.out, 1, row.column), std::vector<std::string>{row.shown}) << row.label << "\n" << cables.out;
    }
}

// The driver stays loaded between runs: what waits for a restart waits until `reload`, and the
// restart flag is still raised in the runs between.
TEST_F(Cli, SettingsThatNeedARestartWaitForReload) {
    // The clock takes effect at once, so the run reports no restart needed and prints no "stored"
    // notice.
    Outcome now = Trellane({"set", "1", "clock", "1.001"});
    ASSERT_EQ(now.exitCode, 0) << Describe(now);
    EXPECT_NE(now.out.find("restart required: no"), std::string::npos) << now.out;
    EXPECT_EQ(now.out.find("stored; in effect from the driver's next start"), std::string::npos) << now.out;

    // The instance limit and the cable count take effect only at the driver's next start, so each
    // raises the restart flag.
    Outcome later = Trellane({"set", "1", "instances", "7"});
    ASSERT_EQ(later.exitCode, 0) << Describe(later);
    EXPECT_NE(later.out.find("restart required: yes"), std::string::npos) << later.out;
    EXPECT_NE(later.out.find("stored; in effect from the driver's next start: run trellane reload"), std::string::npos)
        << later.out;

    Outcome count = Trellane({"set", "count", "3"});
    ASSERT_EQ(count.exitCode, 0) << Describe(count);
    EXPECT_NE(count.out.find("restart required: yes"), std::string::npos) << count.out;

    // A later run finds the driver as these left it: the flag raised, the old count and
    // instance limit in effect, the clock changed.
    Outcome info = Trellane({"info"});
    ASSERT_EQ(info.exitCode, 0) << Describe(info);
    EXPECT_NE(info.out.find("restart required  yes (run trellane reload)"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("cables            1"), std::string::npos) << info.out;
    Outcome cables = Trellane({"cables"});
    // The old limit of 20 stays in effect until reload, while the clock set earlier is already
    // changed.
    EXPECT_EQ(CableRow(cables.out, 1, "instances"), std::vector<std::string>{"20"}) << cables.out;
    EXPECT_EQ(CableRow(cables.out, 1, "clock"), std::vector<std::string>{"1.001007 (+0.1007 %)"}) << cables.out;
    // No row for cable 2, since the count of 3 is stored but the loaded driver still has one
    // cable.
    EXPECT_TRUE(CableRow(cables.out, 2, "clock").empty()) << cables.out;

    // Reloading puts everything stored in effect and clears the flag.
    Outcome reload = Trellane({"reload"});
    ASSERT_EQ(reload.exitCode, 0) << Describe(reload);
    EXPECT_NE(reload.out.find("restart required  no"), std::string::npos) << reload.out;
    EXPECT_NE(reload.out.find("cables            3"), std::string::npos) << reload.out;
    cables = Trellane({"cables"});
    EXPECT_EQ(CableRow(cables.out, 1, "instances"), std::vector<std::string>{"7"}) << cables.out;
    EXPECT_EQ(CableRow(cables.out, 1, "clock"), std::vector<std::string>{"1.001007 (+0.1007 %)"}) << cables.out;
    // Cable 3 is new after the reload and gets the initial limit of 20, not the 7 set on cable 1.
    EXPECT_EQ(CableRow(cables.out, 3, "instances"), std::vector<std::string>{"20"}) << cables.out;
    EXPECT_NE(Trellane({"info"}).out.find("restart required  no"), std::string::npos);
}

// An edit of the registry file reaches the loaded driver only when it loads again, and no run
// in between writes over it.
TEST_F(Cli, AnEditOfTheRegistryFileWaitsForTheNextLoad) {
    // Sets a clock value first so the file is sure to contain "Clock correction" lines to edit.
    ASSERT_EQ(Trellane({"set", "1", "clock", "1.001"}).exitCode, 0);
    std::string text = ReadFile(registry);
    const std::string clockLine = "\"Clock correction\"=dword:";
    size_t edits = 0;
    // Every occurrence is edited, so no stored copy keeps the old value. The 8 hex digits after
    // "dword:" become 00010800, that is 0x10800/0x10000 = 1.03125.
    for (size_t at = text.find(clockLine); at != std::string::npos; at = text.find(clockLine, at + 1), ++edits)
        text.replace(at + clockLine.size(), 8, "00010800");  // 1.03125
    ASSERT_GT(edits, 0u);
    WriteFile(registry, text);

    Outcome cables = Trellane({"cables"});
    ASSERT_EQ(cables.exitCode, 0) << Describe(cables);
    // The loaded driver still holds 1.001, and the run must neither apply the edit nor save its
    // own state over the edited file.
    EXPECT_EQ(CableRow(cables.out, 1, "clock"), std::vector<std::string>{"1.001007 (+0.1007 %)"}) << cables.out;
    EXPECT_EQ(ReadFile(registry), text) << "the run wrote over the edit";

    // Only a reload reads the edited file, after which the clock shows +3.125 %.
    ASSERT_EQ(Trellane({"reload"}).exitCode, 0);
    cables = Trellane({"cables"});
    EXPECT_EQ(CableRow(cables.out, 1, "clock"), std::vector<std::string>{"1.031250 (+3.1250 %)"}) << cables.out;
}

TEST_F(Cli, ADamagedLoadedDriverFileIsNamedByLineAndReloadRecovers) {
    ASSERT_EQ(Trellane({"set", "1", "clock", "1.001"}).exitCode, 0);
    // The file keeping the loaded driver's state between runs. It is kept apart from the registry
    // file, so damaging it must leave the registry file alone.
    std::string loaded = tools::LoadedDriverPath(registry);
    std::string text = ReadFile(loaded);
    // Replaces only the first occurrence, on a copy. If from is absent the copy equals text, which
    // the check in the loop catches so that a row never tests undamaged input.
    auto replaced = [&text](const std::string& from, const std::string& to) {
        std::string damaged = text;
        size_t at = damaged.find(from);
        if (at != std::string::npos) damaged.replace(at, from.size(), to);
        return damaged;
    };
    struct Row {
        const char* label;
        std::string damaged;
        const char* message;
    };
    const Row rows[] = {
        {"a request line", replaced("\nset ", "\nsat "), "line 3: expected \"set CODE BYTES\" or \"registry\""},
        {"odd request bytes", replaced("\nregistry\n", "0\nregistry\n"), "line 3: the request bytes are not whole"},
        {"a request code", replaced("\nset 0022", "\nset x022"), "line 3: the request code is not"},
        {"cut before the registry", text.substr(0, text.find("\nregistry\n") + 1),
         "the line \"registry\" and the registry after it are missing"},
        {"the registry part", replaced("[\\Registry]", "[\\Registry"), "line 5"},
    };
    std::string before = ReadFile(registry);
    for (const Row& row : rows) {
        const std::string& damaged = row.damaged;
        ASSERT_NE(damaged, text) << row.label;
        WriteFile(loaded, damaged);
        Outcome run = Trellane({"cables"});
        // Exit 1 with a message naming the file and where it went wrong. The damaged file is left
        // for inspection, and the registry file is not rewritten.
        EXPECT_EQ(run.exitCode, 1) << row.label << "\n" << Describe(run);
        EXPECT_NE(run.err.find(loaded + " is damaged"), std::string::npos) << row.label << "\n" << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << row.label << "\n" << run.err;
        EXPECT_EQ(ReadFile(loaded), damaged) << row.label;
        EXPECT_EQ(ReadFile(registry), before) << row.label;
    }
    // A reload rebuilds the loaded driver from the registry file, so the stored clock is back in
    // effect despite the damaged file.
    Outcome reload = Trellane({"reload"});
    ASSERT_EQ(reload.exitCode, 0) << Describe(reload);
    EXPECT_EQ(CableRow(Trellane({"cables"}).out, 1, "clock"), std::vector<std::string>{"1.001007 (+0.1007 %)"})
        << "the stored value is in effect after the reload";
}

TEST_F(Cli, TopologyShowsBothFiltersThroughTheirProperties) {
    // Both settings go in one run. The connected line must be among the lines, and mic is.
    ASSERT_EQ(Trellane({"set", "1", "lines", "mic+line", "connected", "mic"}).exitCode, 0);
    // The topology filter describes its lines only when the device starts, so the reload is what
    // makes the new lines visible.
    ASSERT_EQ(Trellane({"reload"}).exitCode, 0) << "the filter describes its lines when the device starts";
    Outcome run = Trellane({"topology", "1"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find("wave1: 4 pins, 7 nodes, 9 connections"), std::string::npos) << run.out;
    // Two source lines: 5 pins, 7 nodes, 10 connections; the microphone's jack is the connected one.
    EXPECT_NE(run.out.find("topo1: 5 pins, 7 nodes, 10 connections"), std::string::npos) << run.out;
    // The topology filter's pin rows: pin, flow, communication, category, name, instances, jack.
    std::istringstream in(run.out.substr(run.out.find("topo1:")));
    std::vector<std::vector<std::string>> pins;
    for (std::string line; std::getline(in, line) && line.rfind("  node", 0) != 0;) {
        std::vector<std::string> cells = Cells(line);
        // Only 7-cell lines whose first cell is the next pin number count as pin rows. Other lines
        // are skipped, and pins out of order would stop matching.
        if (cells.size() == 7 && cells[0] == std::to_string(pins.size())) pins.push_back(cells);
    }
    ASSERT_EQ(pins.size(), 5u) << run.out;
    EXPECT_EQ(pins[3][3], "KSNODETYPE_MICROPHONE");
    // rfind at position 0 tests for a prefix, so "not connected" does not pass this check.
    EXPECT_EQ(pins[3][6].rfind("connected", 0), 0u) << pins[3][6];
    EXPECT_EQ(pins[4][3], "KSNODETYPE_LINE_CONNECTOR");
    EXPECT_EQ(pins[4][6].rfind("not connected", 0), 0u) << pins[4][6];
    EXPECT_EQ(pins[2][1], "in") << "the render bridge";
    EXPECT_EQ(pins[2][6], "-") << "a bridge pin has no jack";
    EXPECT_NE(run.out.find("node 6 out -> node 0 in 2"), std::string::npos) << run.out;
}

// ---- bad input: one line, non-zero exit, registry file byte for byte as it was ----

TEST_F(Cli, BadInputLeavesTheRegistryFileAsItWas) {
    // Makes sure both the registry file and the loaded driver file exist, so each row can compare
    // them byte for byte.
    ASSERT_EQ(Trellane({"set", "1", "clock", "1.001"}).exitCode, 0);
    WriteFile(dir + "/text.wav", "this is not audio\n");
    struct Row {
        const char* label;
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    // In these rows exit 2 goes with words the program rejects while reading them, and exit 1 with
    // a refusal by the driver or a file it cannot use. The "a later setting refused" row shows
    // that one refused setting leaves the earlier, accepted one unsaved too.
    const Row rows[] = {
        {"unknown option", {"info", "--bogus"}, 2, "--bogus"},
        {"unknown command", {"play"}, 2, "unknown command 'play'"},
        {"unknown setting", {"set", "1", "speed", "2"}, 2, "unknown setting 'speed'"},
        {"cable 0", {"set", "0", "clock", "1"}, 2, "cable '0' is not a cable number"},
        {"cable past the count", {"set", "3", "clock", "1"}, 1, "cable 3 does not exist (STATUS_OBJECT_NAME_NOT_FOUND)"},
        {"topology of a missing cable", {"topology", "2"}, 1, "cable 2 does not exist (STATUS_OBJECT_NAME_NOT_FOUND)"},
        {"period out of range", {"set", "1", "period", "21"}, 1, "it takes 1 to 20 ms (STATUS_INVALID_PARAMETER)"},
        {"clock out of range", {"set", "1", "clock", "+11%"}, 1, "the driver refused clock correction +11%"},
        {"clock not a number", {"set", "1", "clock", "fast"}, 2, "clock correction 'fast' is not a factor"},
        {"rates upside down", {"set", "1", "rate", "96000-8000"}, 2, "has its minimum above its maximum"},
        {"bits out of range", {"set", "1", "bits", "8-64"}, 1, "bits within 8-32 (STATUS_INVALID_PARAMETER)"},
        {"a later setting refused", {"set", "1", "volume", "on", "period", "0"}, 1, "(STATUS_INVALID_PARAMETER)"},
        {"connected line not among the lines", {"set", "1", "connected", "spdif"}, 1, "(STATUS_INVALID_PARAMETER)"},
        {"cable count out of range", {"set", "count", "257"}, 1, "1 to 256 cables (STATUS_INVALID_PARAMETER)"},
        {"volume neither on nor off", {"set", "1", "volume", "loud"}, 2, "is not on or off"},
        {"route without streams", {"route", "--fast"}, 2, "at least one --play or --record"},
        {"route format option first", {"route", "-r", "44100", "--play", "1:sine"}, 2, "must follow the --play or --record"},
        {"route bits", {"route", "--play", "1:sine", "-b", "12", "--fast"}, 2, "--play 1"},
        {"route rate of a file", {"route", "--play", "1:" + dir + "/text.wav", "-r", "48000", "--fast"}, 2, "a file plays at its own rate"},
        {"route unreadable file", {"route", "--play", "1:" + dir + "/missing.wav", "--fast"}, 1, "missing.wav"},
        {"route unsupported file", {"route", "--play", "1:" + dir + "/text.wav", "--fast"}, 1, "text.wav"},
        {"route unwritable output", {"route", "--play", "1:sine", "--record", "1:/nonexistent/dir/out.wav", "--fast", "--seconds", "0.1"}, 1, "/nonexistent/dir/out.wav"},
        {"route to a missing cable", {"route", "--play", "4:sine", "--fast", "--seconds", "0.1"}, 1, "4"},
    };
    for (const Row& row : rows) {
        std::string before = ReadFile(registry);
        std::string loadedBefore = ReadFile(tools::LoadedDriverPath(registry));
        Outcome run = Trellane(row.args);
        EXPECT_EQ(run.exitCode, row.exitCode) << row.label << "\n" << Describe(run);
        EXPECT_NE(run.err.find(row.message), std::string::npos) << row.label << "\n" << Describe(run);
        // Exactly one newline on stderr: a single error line and nothing else.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << row.label << ": one line\n" << run.err;
        EXPECT_EQ(ReadFile(registry), before) << row.label << ": the registry file changed";
        EXPECT_EQ(ReadFile(tools::LoadedDriverPath(registry)), loadedBefore) << row.label << ": the loaded driver changed";
    }
}

// A second run on the same registry file while one is running (a long route, say) would save
// over what the other saved; it is refused instead.
TEST_F(Cli, ASecondRunOnTheSameRegistryFileIsRefusedWhileOneRuns) {
    ASSERT_EQ(Trellane({"set", "1", "clock", "1.001"}).exitCode, 0);
    std::string before = ReadFile(registry), loadedBefore = ReadFile(tools::LoadedDriverPath(registry));
    // The lock file already exists from the earlier run; it is opened without O_CREAT. flock on
    // this separate open file conflicts with the child's attempt on its own descriptor.
    int held = open(tools::RunLockPath(registry).c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    Outcome run = Trellane({"set", "1", "clock", "0.999"});
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    EXPECT_NE(run.err.find("another trellane run is using the registry file"), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(registry), before);
    EXPECT_EQ(ReadFile(tools::LoadedDriverPath(registry)), loadedBefore);
    // Closing the descriptor releases the lock, so the next run proceeds.
    close(held);
    EXPECT_EQ(Trellane({"set", "1", "clock", "0.999"}).exitCode, 0) << "free again once the other run ends";
}

TEST_F(Cli, ADamagedRegistryFileIsNamedByLineAndNeverWritten) {
    ASSERT_EQ(Trellane({"info"}).exitCode, 0);
    std::string text = ReadFile(registry);
    std::istringstream in(text);
    std::string damaged, line;
    // Lines are numbered from 1, and only the seventh is replaced with a value that cannot be read
    // as a dword.
    for (int n = 1; std::getline(in, line); ++n) damaged += (n == 7 ? std::string("\"Clock correction\"=dword:zz") : line) + "\n";
    WriteFile(registry, damaged);
    // A read-only command and a changing one must both stop at the damaged line and leave the file
    // as it is.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info"}, {"set", "1", "clock", "1"}}) {
        Outcome run = Trellane(args);
        EXPECT_EQ(run.exitCode, 1) << Describe(run);
        EXPECT_NE(run.err.find("line 7"), std::string::npos) << run.err;
        EXPECT_EQ(ReadFile(registry), damaged);
    }
}

// The session as the program runs it, here in the test's process so that a handle can be left
// open across the unload.
TEST_F(Cli, AnUncleanUnloadFailsTheRunAndSavesNothing) {
    ASSERT_EQ(Trellane({"info"}).exitCode, 0);
    std::string before = ReadFile(registry);
    // Runs the session in this process on the virtual clock, so that the filter handle below can
    // stay open while Finish unloads the driver.
    auto session = std::make_unique<tools::Session>(registry, host::Clock::Virtual);
    // 65602 is 1.001 in 16.16. A successful Finish would save it, so an unchanged file shows that
    // nothing was saved.
    ASSERT_EQ(session->Control().SetClockCorrection(0, 65602), STATUS_SUCCESS) << "a change a clean run would save";
    host::AudioClient client(session->Machine().Top(), session->Machine().Pdo());
    std::unique_ptr<host::AudioFilter> filter;
    ASSERT_EQ(client.OpenFilter(u"wave1", &filter), STATUS_SUCCESS);
    {
        // Declares the one verifier failure the open handle causes, so it is expected within this
        // scope rather than failing the test.
        testsupport::ExpectVerifierFailures unclean(1);
        try {
            session->Finish();
            ADD_FAILURE() << "the unload with a filter handle open passed";
        } catch (const tools::CommandError& e) {
            EXPECT_NE(std::string(e.what()).find("did not unload cleanly"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(ReadFile(registry), before);
    // The handle is released before the session, so the remaining unload in the session's
    // destructor happens with nothing open.
    filter.reset();
    session.reset();  // the machine unloads what was left, now cleanly
}

TEST_F(Cli, AFailedFirstRunLeavesNoRegistryFile) {
    // A period of 99 is outside 1 to 20 ms. Because this is the first run in the folder, a refusal
    // must leave neither file behind.
    Outcome run = Trellane({"set", "1", "period", "99"});
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    // Starts as true, so a false afterwards comes from ReadFile finding no file.
    bool exists = true;
    ReadFile(registry, &exists);
    EXPECT_FALSE(exists);
    ReadFile(tools::LoadedDriverPath(registry), &exists);
    EXPECT_FALSE(exists);
}

// ---- routes on the virtual clock against the model ----

TEST_F(Cli, ARouteConvertsAsTheModelDoes) {
    // A 44.1 kHz player and a 48 kHz recorder on one cable: the first run's settings allow it.
    const model::Layout player{44100, 2, 2}, recorder{48000, 2, 2};
    // A quarter second at 44.1 kHz, 11025 frames. The "-b 16" that follows applies to this --play,
    // since format options belong to the stream they follow.
    Bytes played = model::Ramp(player, 44100 / 4, 1);
    WriteWav(dir + "/in.wav", player, played);
    Outcome run = Trellane({"route", "--play", "1:" + dir + "/in.wav", "-b", "16", "--record", "1:" + dir + "/out.wav",
                        "-r", "48000", "-b", "16", "-c", "2", "--fast"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    model::Layout got{};
    Bytes recording;
    ASSERT_TRUE(ReadWav(dir + "/out.wav", &got, &recording));
    ASSERT_EQ(got.rate, 48000u);
    ASSERT_EQ(got.channels, 2u);
    ASSERT_EQ(got.bytes, 2u);
    // The expected bytes are the model's conversion from the player's layout to the recorder's,
    // compared from the first audible frame.
    ExpectRecordingIs(recording, model::Convert(played, player, recorder, nullptr), recorder);
}

TEST_F(Cli, TwoPlayersOnOneCableAreMixedAsTheModelDoes) {
    const model::Layout layout{48000, 2, 2};
    Bytes first = model::Ramp(layout, 48000 / 5, 2), second = model::Ramp(layout, 48000 / 5, 3);
    WriteWav(dir + "/a.wav", layout, first);
    WriteWav(dir + "/b.wav", layout, second);
    Outcome run = Trellane({"route", "--play", "1:" + dir + "/a.wav", "--play", "1:" + dir + "/b.wav", "--record",
                        "1:" + dir + "/mix.wav", "--fast", "--json"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(run.out.find('{'), 0u) << "one JSON document\n" << run.out;
    Bytes expected = first;
    // Both files play together on cable 1, so the recording must equal the model's mix of the two
    // ramps.
    model::MixInto(expected, second, 2);
    model::Layout got{};
    Bytes recording;
    ASSERT_TRUE(ReadWav(dir + "/mix.wav", &got, &recording));
    ExpectRecordingIs(recording, expected, layout);
}

TEST_F(Cli, EachCableCarriesOnlyWhatIsPlayedIntoIt) {
    // The count takes effect only at the next start, hence the reload before routing to cable 2.
    ASSERT_EQ(Trellane({"set", "count", "2"}).exitCode, 0);
    ASSERT_EQ(Trellane({"reload"}).exitCode, 0);
    const model::Layout layout{48000, 2, 2};
    Bytes played = model::Ramp(layout, 48000 / 5, 4);
    WriteWav(dir + "/in.wav", layout, played);
    Outcome run = Trellane({"route", "--play", "2:" + dir + "/in.wav", "--record", "1:" + dir + "/one.wav", "--record",
                            "2:" + dir + "/two.wav", "--fast"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    model::Layout got{};
    Bytes one, two;
    ASSERT_TRUE(ReadWav(dir + "/one.wav", &got, &one));
    // The whole cable 1 recording must be silent: the first audible frame equals the frame count.
    // The next check makes sure it recorded something at all.
    EXPECT_EQ(FirstAudibleFrame(one, layout), one.size() / layout.FrameBytes()) << "cable 1 heard cable 2";
    EXPECT_FALSE(one.empty());
    ASSERT_TRUE(ReadWav(dir + "/two.wav", &got, &two));
    ExpectRecordingIs(two, played, layout);
}

// ---- the parsers, without the program ----

TEST(CliValues, ClockCorrectionInEveryNotation) {
    struct Row {
        const char* text;
        ULONG factor16_16;
    };
    // Results are 16.16 factors rounded to the nearest unit. "+10%" gives 72089.6, stored as
    // 72090. An unsigned "0.9%" is a percentage of nominal, not a change: 65536 * 0.009 = 589.8,
    // stored as 590. "100.1%" therefore equals "+0.1%".
    const Row rows[] = {
        {"1", 0x10000},       {"1.0", 0x10000},   {"1.001", 65602},  {"+0.1%", 65602}, {"100.1%", 65602},
        {"-0.25%", 65372},    {"0.999", 65470},   {"0x10000", 0x10000}, {"+10%", 72090}, {"0.9%", 590},
    };
    for (const Row& row : rows) EXPECT_EQ(tools::ParseClockCorrection(row.text), row.factor16_16) << row.text;
    // Each bad text throws UsageError rather than returning a value. Cases include a sign without
    // a percent, a second decimal point, a bare hex prefix and a number too large.
    for (const char* bad : {"", "fast", "+1.0", "1e3", "--1%", "1.0.0", "0x", "-1", "99999999999"})
        EXPECT_THROW(tools::ParseClockCorrection(bad), tools::UsageError) << bad;
}

TEST(CliValues, RangesMasksAndSwitches) {
    using Pair = std::pair<ULONG, ULONG>;
    // The third argument admits kilo notation and decimals. "44.1k" is accepted for the rate but
    // rejected for bits, and a single value becomes an equal pair.
    EXPECT_EQ(tools::ParseRange("8000-96000", "rate", true), Pair(8000, 96000));
    EXPECT_EQ(tools::ParseRange("44.1k-48k", "rate", true), Pair(44100, 48000));
    EXPECT_EQ(tools::ParseRange("48000", "rate", true), Pair(48000, 48000));
    for (const char* bad : {"", "-", "8000-", "1-2-3", "44.1k", "1.5"})
        EXPECT_THROW(tools::ParseRange(bad, "bits", false), tools::UsageError) << bad;
    // 44.0505k would be 44050.5 Hz, and 1.5 is not whole, so both are refused. A range with an
    // empty side is refused too.
    for (const char* bad : {"44.0505k", "k", "1.5", "44.1k-"})
        EXPECT_THROW(tools::ParseRange(bad, "rate", true), tools::UsageError) << bad;
    EXPECT_EQ(tools::ParseLineMask("mic+line,spdif", "lines"), 7u);
    EXPECT_EQ(tools::ParseLineMask("line-in", "lines"), 2u);
    EXPECT_EQ(tools::ParseLineMask("0x4", "lines"), 4u);
    EXPECT_THROW(tools::ParseLineMask("headphones", "lines"), tools::UsageError);
    EXPECT_EQ(tools::FormatLineMask(5), "mic+spdif");
    EXPECT_EQ(tools::FormatLineMask(0x9), "mic+0x8");
    EXPECT_TRUE(tools::ParseOnOff("ON", "volume"));
    EXPECT_FALSE(tools::ParseOnOff("0", "volume"));
    EXPECT_EQ(tools::ParseFormatLimiting("any"), 0u);
    EXPECT_EQ(tools::ParseFormatLimiting("2"), 2u);
}

TEST(CliValues, SetWordsAreReadBeforeTheDriverBoots) {
    struct Row {
        const char* label;
        std::vector<std::string> words;
    };
    const Row bad[] = {
        {"nothing", {}},
        {"no setting", {"1"}},
        {"no value", {"1", "clock"}},
        {"count with a cable", {"1", "count", "2"}},
        {"count without a value", {"count"}},
        {"a setting twice", {"1", "clock", "1", "clock", "1.001"}},
        {"cable 0", {"0", "clock", "1"}},
    };
    for (const Row& row : bad) EXPECT_THROW(tools::ParseSetWords(row.words), tools::UsageError) << row.label;
    // Each change is stored as a pair: a range gives its minimum and maximum, and a single bit
    // depth gives the same value twice.
    tools::SetRequest r = tools::ParseSetWords({"2", "rate", "8k-48k", "bits", "16"});
    EXPECT_EQ(r.cableNumber, 2u);
    ASSERT_EQ(r.changes.size(), 2u);
    EXPECT_EQ(r.changes[0].first, 8000u);
    EXPECT_EQ(r.changes[0].second, 48000u);
    EXPECT_EQ(r.changes[1].first, 16u);
    EXPECT_EQ(r.changes[1].second, 16u);
}

// The Windows program gets the driver's statuses back as Win32 errors and maps them back. The
// pairs are the system's published translation (error numbers from winerror.h, statuses from
// ntstatus.h), written here as numbers.
struct Win32Row {
    const char* label;
    ULONG error;
    ULONG status;
    const char* name;
};

// Each row maps a Win32 error to a status and names it. An error the driver has no status for is
// wrapped as 0xC007 plus the error number: 1234 (0x4D2) gives 0xC00704D2, which is named back as
// "Win32 error 1234".
TEST(CliValues, Win32ErrorsNameTheDriversStatuses) {
    const Win32Row rows[] = {
        {"ERROR_SUCCESS", 0, 0x00000000, "STATUS_SUCCESS"},
        {"ERROR_INVALID_FUNCTION: an unknown request", 1, 0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"},
        {"ERROR_FILE_NOT_FOUND: no such cable", 2, 0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND"},
        {"ERROR_ACCESS_DENIED: a change on a read-only handle", 5, 0xC0000022, "STATUS_ACCESS_DENIED"},
        {"ERROR_INVALID_PARAMETER: a value out of range", 87, 0xC000000D, "STATUS_INVALID_PARAMETER"},
        {"ERROR_INSUFFICIENT_BUFFER", 122, 0xC0000023, "STATUS_BUFFER_TOO_SMALL"},
        {"ERROR_MORE_DATA: a property size query", 234, 0x80000005, "STATUS_BUFFER_OVERFLOW"},
        {"ERROR_NOT_FOUND: a property the filter lacks", 1168, 0xC0000225, "STATUS_NOT_FOUND"},
        {"ERROR_SET_NOT_FOUND: a property set the filter lacks", 1170, 0xC0000230, "STATUS_PROPSET_NOT_FOUND"},
        {"ERROR_NO_SYSTEM_RESOURCES", 1450, 0xC000009A, "STATUS_INSUFFICIENT_RESOURCES"},
        {"ERROR_INVALID_USER_BUFFER", 1784, 0xC0000206, "STATUS_INVALID_BUFFER_SIZE"},
        {"ERROR_DEVICE_IN_USE: streams are open", 2404, 0xC0000108, "STATUS_CONNECTION_IN_USE"},
        {"an error of no status of the driver's", 1234, 0xC00704D2, "Win32 error 1234"},
        {"ERROR_NO_MORE_ITEMS, kept as an error", 259, 0xC0070103, "Win32 error 259"},
    };
    for (const Win32Row& row : rows) {
        NTSTATUS status = tools::StatusFromWin32Error(row.error);
        EXPECT_EQ((ULONG)status, row.status) << row.label;
        // A non-zero error must never map to a success status.
        EXPECT_FALSE(row.error != 0 && NT_SUCCESS(status)) << row.label << ": a failure stays a failure";
        EXPECT_EQ(tools::StatusName(status), row.name) << row.label;
    }
    // Codes that are not wrapped errors keep their hexadecimal form.
    EXPECT_EQ(tools::StatusName((NTSTATUS)0xC0080001), "status 0xC0080001");
    EXPECT_EQ(tools::StatusName((NTSTATUS)0x40070001), "status 0x40070001");
}

// A driver reached through a link other than the simulated machine, as the Windows program
// reaches it: its refusals arrive as Win32 errors mapped back, and `set` must name them as the
// Linux program does.
class RefusingConnection : public host::ControlConnection {
public:
    explicit RefusingConnection(ULONG win32Error) : error_(win32Error) {}
    // The two info requests succeed with zero-filled output of the asked length, so the set
    // command gets past reading driver and cable details. Every other request fails with the
    // configured error mapped to a status.
    host::RawReply Send(ULONG code, const std::vector<UCHAR>&, ULONG outputLength) override {
        if (code == IOCTL_CABLE_GET_DRIVER_INFO || code == IOCTL_CABLE_GET_CABLE_INFO)
            return {STATUS_SUCCESS, outputLength, std::vector<UCHAR>(outputLength, 0)};
        return {tools::StatusFromWin32Error(error_), 0, {}};
    }

private:
    ULONG error_;
};

class RefusingLink : public tools::DriverLink {
public:
    // Only the control connection is used by SetCommand here. Opening a filter always fails with
    // STATUS_OBJECT_NAME_NOT_FOUND.
    explicit RefusingLink(ULONG win32Error) : control_(win32Error) {}
    host::ControlConnection& Control() override { return control_; }
    NTSTATUS OpenFilter(const std::string&, std::unique_ptr<tools::FilterLink>*) override {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }

private:
    RefusingConnection control_;
};

struct RefusalRow {
    const char* label;
    ULONG error;
    const char* message;
};

TEST(CliValues, ARefusalArrivingAsAWin32ErrorIsExplainedAsOnLinux) {
    const RefusalRow rows[] = {
        {"ERROR_DEVICE_IN_USE", 2404,
         "cable 1: the driver refused clock correction 1.001: streams are open (STATUS_CONNECTION_IN_USE)"},
        {"ERROR_INVALID_PARAMETER", 87,
         "cable 1: the driver refused clock correction 1.001: it takes factors from 0.894501 (-10.5499 %) to "
         "1.104492 (+10.4492 %) (STATUS_INVALID_PARAMETER)"},
        {"ERROR_ACCESS_DENIED", 5, "cable 1: the driver refused clock correction 1.001 (STATUS_ACCESS_DENIED)"},
        {"an error of no status of the driver's", 1234,
         "cable 1: the driver refused clock correction 1.001 (Win32 error 1234)"},
    };
    // Parsed once. Each row then sends the same request through a link that refuses with a
    // different Win32 error.
    const tools::SetRequest request = tools::ParseSetWords({"1", "clock", "1.001"});
    for (const RefusalRow& row : rows) {
        RefusingLink link(row.error);
        // Stays as "no refusal" if SetCommand returns without throwing, so a missing refusal fails
        // the comparison with a readable message.
        std::string message = "no refusal";
        try {
            tools::SetCommand(link, request);
        } catch (const tools::CommandError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, row.message) << row.label;
    }
}

}  // namespace
