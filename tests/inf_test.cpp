// The installer's file, image/trellane.inf: read as Windows reads it (sections, lines of comma
// separated fields, %tokens% from [Strings]), checked against the table of initial settings the
// command line starts a fresh registry from, and against the kernel streaming values the
// stand-in uses for the interfaces the port class library registers.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/parameters.h"
#include "platform/ks.h"
#include "tools/initial_settings.h"

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = (char)std::tolower((unsigned char)c);
    return text;
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// One line of a section: "key = fields" or, without an equals sign outside quotes, fields only.
struct InfLine {
    std::string key;  // lower case; empty when the line has no key
    std::vector<std::string> fields;  // trimmed, quotes removed, %tokens% resolved
};

class InfFile {
public:
    explicit InfFile(const std::string& path) {
        std::ifstream file(path);
        loaded_ = (bool)file;
        std::string text, section;
        std::vector<std::pair<std::string, std::string>> raw;  // section, line
        while (std::getline(file, text)) {
            text = Trim(StripComment(text));
            if (text.empty()) continue;
            if (text.front() == '[' && text.back() == ']') {
                section = Lower(Trim(text.substr(1, text.size() - 2)));
                order_.push_back(section);
                sections_[section];
                continue;
            }
            raw.emplace_back(section, text);
        }
        // Strings first, so every other line can have its tokens replaced.
        for (const auto& [name, line] : raw)
            if (name == "strings") {
                InfLine parsed = Split(line, false);
                if (!parsed.key.empty() && parsed.fields.size() == 1) strings_[parsed.key] = parsed.fields[0];
            }
        for (const auto& [name, line] : raw) sections_[name].push_back(Split(line, name != "strings"));
    }

    bool loaded() const { return loaded_; }
    bool Has(const std::string& section) const { return sections_.count(Lower(section)) != 0; }
    const std::vector<InfLine>& Section(const std::string& section) const {
        static const std::vector<InfLine> none;
        auto it = sections_.find(Lower(section));
        return it == sections_.end() ? none : it->second;
    }
    const std::vector<std::string>& SectionNames() const { return order_; }
    // Every value of `key` in a section (a directive such as AddReg may appear more than once
    // and list several sections), each field on its own.
    std::vector<std::string> Values(const std::string& section, const std::string& key) const {
        std::vector<std::string> values;
        for (const InfLine& line : Section(section))
            if (line.key == Lower(key))
                for (const std::string& field : line.fields) values.push_back(field);
        return values;
    }

private:
    static std::string StripComment(const std::string& text) {
        bool quoted = false;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '"') quoted = !quoted;
            if (text[i] == ';' && !quoted) return text.substr(0, i);
        }
        return text;
    }

    InfLine Split(const std::string& text, bool resolve) const {
        InfLine line;
        std::string rest = text;
        bool quoted = false;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '"') quoted = !quoted;
            if (text[i] == '=' && !quoted) {
                line.key = Lower(Trim(text.substr(0, i)));
                rest = text.substr(i + 1);
                break;
            }
        }
        std::string field;
        quoted = false;
        auto finish = [&] {
            std::string value = Trim(field);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            line.fields.push_back(resolve ? Resolve(value) : value);
            field.clear();
        };
        for (char c : rest) {
            if (c == '"') quoted = !quoted;
            if (c == ',' && !quoted) finish();
            else field += c;
        }
        finish();
        return line;
    }

    // Replaces a %token% that names a string; dirids such as %12% stay as they are.
    std::string Resolve(const std::string& value) const {
        std::string out;
        size_t i = 0;
        while (i < value.size()) {
            size_t open = value.find('%', i);
            size_t close = open == std::string::npos ? std::string::npos : value.find('%', open + 1);
            if (close == std::string::npos) {
                out += value.substr(i);
                break;
            }
            out += value.substr(i, open - i);
            auto it = strings_.find(Lower(value.substr(open + 1, close - open - 1)));
            out += it == strings_.end() ? value.substr(open, close - open + 1) : it->second;
            i = close + 1;
        }
        return out;
    }

    bool loaded_ = false;
    std::map<std::string, std::vector<InfLine>> sections_;
    std::vector<std::string> order_;
    std::map<std::string, std::string> strings_;
};

const InfFile& Inf() {
    static const InfFile inf(TRELLANE_INF);
    return inf;
}

constexpr ULONG kRegDwordFlag = 0x00010001;

// The device install section of the one model line, for the first NTx86 models section.
std::string DeviceSection() {
    const std::vector<InfLine>& manufacturer = Inf().Section("Manufacturer");
    if (manufacturer.empty() || manufacturer[0].fields.size() < 2) return "";
    std::string models = manufacturer[0].fields[0] + "." + manufacturer[0].fields[1];
    const std::vector<InfLine>& devices = Inf().Section(models);
    if (devices.empty() || devices[0].fields.size() < 2) return "";
    return devices[0].fields[0];
}

// The service install section the device's AddService line names, with the service's name.
std::string ServiceSection(std::string* serviceName = nullptr, std::string* flags = nullptr) {
    for (const InfLine& line : Inf().Section(DeviceSection() + ".NT.Services"))
        if (line.key == "addservice" && line.fields.size() >= 3) {
            if (serviceName) *serviceName = line.fields[0];
            if (flags) *flags = line.fields[1];
            return line.fields[2];
        }
    return "";
}

struct RegRow {
    std::string subkey, name;
    ULONG flags = 0, value = 0;
    bool valueIsNumber = false;
};

bool ParseNumber(const std::string& text, ULONG* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || parsed > 0xFFFFFFFFul) return false;
    *value = (ULONG)parsed;
    return true;
}

// The HKR lines of the named AddReg sections that write into Parameters or a key under it.
std::vector<RegRow> ParametersRows(const std::vector<std::string>& addRegSections) {
    std::vector<RegRow> rows;
    for (const std::string& section : addRegSections)
        for (const InfLine& line : Inf().Section(section)) {
            if (!line.key.empty() || line.fields.size() < 5 || Lower(line.fields[0]) != "hkr") continue;
            std::string subkey = Lower(line.fields[1]);
            if (subkey != "parameters" && subkey.rfind("parameters\\", 0) != 0) continue;
            RegRow row;
            row.subkey = line.fields[1];
            row.name = line.fields[2];
            EXPECT_TRUE(ParseNumber(line.fields[3], &row.flags)) << row.name << ": flags " << line.fields[3];
            row.valueIsNumber = line.fields.size() == 5 && ParseNumber(line.fields[4], &row.value);
            rows.push_back(row);
        }
    return rows;
}

std::string GuidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned)guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

TEST(InfFile, IsARootEnumeratedMediaDeviceWithAKernelDriverService) {
    ASSERT_TRUE(Inf().loaded()) << TRELLANE_INF;
    EXPECT_EQ(Inf().Values("Version", "Signature"), std::vector<std::string>{"$WINDOWS NT$"});
    EXPECT_EQ(Lower(Inf().Values("Version", "Class").at(0)), "media");
    EXPECT_EQ(Lower(Inf().Values("Version", "ClassGUID").at(0)), "{4d36e96c-e325-11ce-bfc1-08002be10318}");

    std::string device = DeviceSection();
    ASSERT_FALSE(device.empty());
    const InfLine& model = Inf().Section(Inf().Section("Manufacturer")[0].fields[0] + "." +
                                         Inf().Section("Manufacturer")[0].fields[1])[0];
    EXPECT_EQ(Lower(model.fields[1]).rfind("root\\trellane", 0), 0u) << model.fields[1];

    EXPECT_EQ(Inf().Values(device + ".NT", "Include"), (std::vector<std::string>{"ks.inf", "wdmaudio.inf"}));
    EXPECT_EQ(Inf().Values(device + ".NT", "Needs"),
              (std::vector<std::string>{"KS.Registration", "WDMAUDIO.Registration"}));

    std::string serviceName, flags;
    std::string service = ServiceSection(&serviceName, &flags);
    ASSERT_TRUE(Inf().Has(service)) << service;
    EXPECT_EQ(serviceName, "trellane");
    ULONG flagValue = 0;
    ASSERT_TRUE(ParseNumber(flags, &flagValue));
    EXPECT_EQ(flagValue & 0x2u, 0x2u) << "the service must be the device's function driver";
    EXPECT_EQ(Inf().Values(service, "ServiceType"), std::vector<std::string>{"1"});  // kernel driver
    EXPECT_EQ(Inf().Values(service, "ServiceBinary"), std::vector<std::string>{"%12%\\trellane.sys"});
    std::vector<std::string> copied;
    for (const std::string& section : Inf().Values(device + ".NT", "CopyFiles"))
        for (const InfLine& line : Inf().Section(section)) copied.push_back(line.fields.at(0));
    EXPECT_EQ(copied, std::vector<std::string>{"trellane.sys"});
}

// Cable 1's subdevices as the adapter registers them (reference strings wave1 and topo1), each
// with the interface classes the port class library gives such a port.
TEST(InfFile, RegistersEachSubdeviceInterfaceWithItsReferenceString) {
    ASSERT_TRUE(Inf().loaded()) << TRELLANE_INF;
    const std::string topologyCategory = "{DDA54A40-1E4C-11D1-A050-405705C10000}";
    const std::set<std::pair<std::string, std::string>> expected = {
        {GuidText(KSCATEGORY_AUDIO), "wave1"},   {GuidText(KSCATEGORY_RENDER), "wave1"},
        {GuidText(KSCATEGORY_CAPTURE), "wave1"}, {GuidText(KSCATEGORY_AUDIO), "topo1"},
        {topologyCategory, "topo1"},
    };
    std::set<std::pair<std::string, std::string>> found;
    for (const InfLine& line : Inf().Section(DeviceSection() + ".NT.Interfaces")) {
        ASSERT_EQ(line.key, "addinterface");
        ASSERT_GE(line.fields.size(), 3u);
        std::string guid = line.fields[0];
        for (char& c : guid) c = (char)std::toupper((unsigned char)c);
        EXPECT_TRUE(found.emplace(guid, line.fields[1]).second) << guid << " " << line.fields[1] << " twice";
        EXPECT_TRUE(Inf().Has(line.fields[2])) << line.fields[2];
    }
    EXPECT_EQ(found, expected);
}

// Every row of the table is written, under the key its scope names, as a REG_DWORD with the
// table's value, and the file writes nothing else into the Parameters key; all of it from the
// service's own AddReg sections, where HKR is the service key the driver reads.
TEST(InfFile, ParametersAgreeWithTheInitialSettingsTable) {
    ASSERT_TRUE(Inf().loaded()) << TRELLANE_INF;
    std::string service = ServiceSection();
    ASSERT_FALSE(service.empty());
    std::vector<RegRow> rows = ParametersRows(Inf().Values(service, "AddReg"));

    ULONG cables = 0;
    for (ULONG i = 0; i < tools::kInitialSettingCount; ++i)
        if (std::string(tools::kInitialSettings[i].valueName) == kNumCablesValue) cables = tools::kInitialSettings[i].value;
    ASSERT_GE(cables, 1u) << "the table sets no cable count";

    // (subkey, value name) -> value, the table expanded over its cables.
    std::map<std::pair<std::string, std::string>, ULONG> expected;
    for (ULONG i = 0; i < tools::kInitialSettingCount; ++i) {
        const tools::InitialSetting& setting = tools::kInitialSettings[i];
        if (setting.scope == tools::SettingScope::Driver) {
            expected[{"parameters", Lower(setting.valueName)}] = setting.value;
        } else {
            for (ULONG cable = 1; cable <= cables; ++cable)
                expected[{"parameters\\cable " + std::to_string(cable), Lower(setting.valueName)}] = setting.value;
        }
    }

    std::map<std::pair<std::string, std::string>, ULONG> written;
    for (const RegRow& row : rows) {
        std::pair<std::string, std::string> where{Lower(row.subkey), Lower(row.name)};
        SCOPED_TRACE(row.subkey + " \"" + row.name + "\"");
        EXPECT_EQ(row.flags, kRegDwordFlag) << "not written as REG_DWORD";
        EXPECT_TRUE(row.valueIsNumber) << "value is not one number";
        EXPECT_TRUE(written.emplace(where, row.value).second) << "written twice";
        EXPECT_EQ(expected.count(where), 1u) << "not in the table of initial settings";
    }
    for (const auto& [where, value] : expected) {
        SCOPED_TRACE(where.first + " \"" + where.second + "\"");
        auto it = written.find(where);
        if (it == written.end()) {
            ADD_FAILURE() << "table row missing from the file";
            continue;
        }
        EXPECT_EQ(it->second, value);
    }
}

// A Parameters line in any other section would land in the device's or an interface's key,
// where the driver never looks.
TEST(InfFile, OnlyTheServiceWritesParameters) {
    ASSERT_TRUE(Inf().loaded()) << TRELLANE_INF;
    std::set<std::string> serviceSections;
    for (const std::string& section : Inf().Values(ServiceSection(), "AddReg")) serviceSections.insert(Lower(section));
    ASSERT_FALSE(serviceSections.empty());
    for (const std::string& section : Inf().SectionNames()) {
        if (serviceSections.count(section)) continue;
        EXPECT_TRUE(ParametersRows({section}).empty()) << "[" << section << "] writes Parameters";
    }
}

}  // namespace
