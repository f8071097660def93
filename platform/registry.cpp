// The registry of the stand-in: an in-memory key tree behind the Zw calls, with handle and
// IRQL checks, fault injection, a call log and a text file form.

// g++ 12 at -O3 reports overlapping copies inside std::string's own inlined code here (a known
// false positive of its restrict check on string insertion); the stand-in's text handling is
// ordinary library use, so the check is off for this file only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include "platform/sim_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/kernel.h"
#include "platform/verifier.h"

namespace {

using Name = std::u16string;
using sim::RegistryCall;

// Key and value names compare by their upper case. The real registry folds all of Unicode;
// ASCII and Latin-1 cover every name the driver and its tests use.
WCHAR Upcase(WCHAR c) {
    // Only ASCII letters and the Latin-1 small letters are shifted. For example, 'é' (0xE9)
    // becomes 'É' (0xC9), while 'ÿ' (0xFF) and every character above it stay as they are.
    if (c >= u'a' && c <= u'z') return (WCHAR)(c - 0x20);
    // 0xF7 is the division sign, which sits inside the lower-case block but has no capital, so it
    // is left out of the shift.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return (WCHAR)(c - 0x20);
    return c;
}

// Folded names are the map keys of Key::children and Key::values, so every lookup through them
// ignores case, while the stored Key::name and Value::name keep the case first written.
Name Fold(const Name& name) {
    Name folded(name);
    for (auto& c : folded) c = Upcase(c);
    return folded;
}

// These two ranges let the encoders spot UTF-16 pairs: a high unit must be followed by a low one
// to form a code point above 0xFFFF.
bool IsHighSurrogate(WCHAR c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(WCHAR c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Encodes one code point as one to four UTF-8 bytes, chosen by its size. For example, U+00E9 gives
// C3 A9 and U+1F600 gives F0 9F 98 80.
void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back((char)cp);
    } else if (cp < 0x800) {
        out->push_back((char)(0xC0 | (cp >> 6)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back((char)(0xE0 | (cp >> 12)));
        out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        out->push_back((char)(0xF0 | (cp >> 18)));
        out->push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    }
}

// For messages and subjects: an unpaired surrogate shows as U+FFFD.
std::string ToUtf8(const Name& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        WCHAR c = s[i];
        // A valid pair is combined before encoding, and both units are consumed. For example, D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (IsHighSurrogate(c) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) {
            AppendUtf8(&out, 0x10000 + (((uint32_t)c - 0xD800) << 10) + ((uint32_t)s[i + 1] - 0xDC00));
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            AppendUtf8(&out, 0xFFFD);
        } else {
            AppendUtf8(&out, c);
        }
    }
    return out;
}

// Decodes one UTF-8 sequence at text[*i]; false on a malformed one.
bool DecodeUtf8(const std::string& text, size_t* i, uint32_t* cp) {
    // Callers must have *i < text.size(). The lead byte alone decides how many continuation bytes
    // follow and how many value bits it contributes itself.
    unsigned char b = (unsigned char)text[*i];
    int extra;
    uint32_t value, minimum;
    if (b < 0x80) {
        *cp = b;
        ++*i;
        return true;
    } else if ((b & 0xE0) == 0xC0) {
        extra = 1, value = b & 0x1F, minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2, value = b & 0x0F, minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3, value = b & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    // All continuation bytes must lie inside the string. With the lead at index 5 of a 7-byte
    // string and extra 2, 5 + 2 = 7 fails, since byte 7 does not exist.
    if (*i + extra >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
        unsigned char c = (unsigned char)text[*i + k];
        if ((c & 0xC0) != 0x80) return false;
        value = (value << 6) | (c & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, under the two-byte minimum 0x80) and code points
    // past U+10FFFF (leads F5 to F7 pass the mask but fail here). It also rejects surrogate code
    // points, which may not appear in UTF-8.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    *i += extra + 1;
    *cp = value;
    return true;
}

// Inverse of the pairing in ToUtf8: 0x1F600 minus 0x10000 is 0xF600, whose top ten bits 0x3D give
// D83D and whose low ten bits 0x200 give DE00.
void AppendUtf16(Name* out, uint32_t cp) {
    if (cp < 0x10000) {
        out->push_back((WCHAR)cp);
    } else {
        cp -= 0x10000;
        out->push_back((WCHAR)(0xD800 + (cp >> 10)));
        out->push_back((WCHAR)(0xDC00 + (cp & 0x3FF)));
    }
}

// The first malformed sequence makes the whole conversion fail. *out then holds only what was
// decoded before it, so callers treat false as having no name at all.
bool FromUtf8(const std::string& text, Name* out) {
    out->clear();
    for (size_t i = 0; i < text.size();) {
        uint32_t cp;
        if (!DecodeUtf8(text, &i, &cp)) return false;
        AppendUtf16(out, cp);
    }
    return true;
}

// ---- The tree -----------------------------------------------------------------------------

constexpr size_t kMaxKeyNameChars = 255;
// Longest value name that ZwSetValueKey and the text parser accept, counted in UTF-16 units.
constexpr size_t kMaxValueNameChars = 16383;

// A key name is 1 to 255 characters without a backslash. The stand-in also refuses control
// characters and unpaired surrogates, so that a key path stays one plain line of the file.
bool ValidKeyName(const Name& name) {
    // For example, u"Services" passes, while an empty name, a 256-unit name, u"a\\b" and a name
    // holding a tab (0x09) all fail.
    if (name.empty() || name.size() > kMaxKeyNameChars) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        WCHAR c = name[i];
        if (c == u'\\' || c < 0x20) return false;
        // A high surrogate passes only with a low one right after it, and the pair is skipped
        // together. A low surrogate reaching the next branch therefore had no high partner.
        if (IsHighSurrogate(c)) {
            if (i + 1 >= name.size() || !IsLowSurrogate(name[i + 1])) return false;
            ++i;
        } else if (IsLowSurrogate(c)) {
            return false;
        }
    }
    return true;
}

// A value is filed in Key::values under its folded name. Its type and bytes are stored exactly as
// given, with no check that the bytes suit the type.
struct Value {
    Name name;  // as first written
    ULONG type;
    std::vector<UCHAR> data;
};

// One node of the tree. Parents own children through shared_ptr and each open handle holds one
// too, so a deleted key stays readable (as deleted) until its last handle is closed.
struct Key {
    Name name;
    Key* parent = nullptr;                          // null for the root and for deleted keys
    std::map<Name, std::shared_ptr<Key>> children;  // by folded name: the enumeration order
    std::map<Name, Value> values;                   // by folded name
    // Set only by ZwCreateKey with REG_OPTION_VOLATILE. WriteKey leaves such keys out together
    // with everything beneath them.
    bool isVolatile = false;
    // The root, the hive roots and the two top keys: no driver call creates or deletes them.
    bool fixed = false;
    // Once set, it is never cleared. Every Zw call through a handle to the key then answers
    // STATUS_KEY_DELETED.
    bool deleted = false;
    std::string deletedPath;  // the full path it had, once deleted
    ULONGLONG lastWrite = 0;  // an increasing count of changes, not a time
};

// Walks the parent links up to the root and joins the names from the top, giving for example
// "\Registry\Machine\SOFTWARE" in the stored case.
std::string PathOf(const Key* key) {
    // A deleted key has no parent any more, so the path captured by MarkDeleted is returned
    // instead of a walk.
    if (key->deleted) return key->deletedPath;
    std::vector<const Key*> chain;
    for (const Key* k = key; k; k = k->parent) chain.push_back(k);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += "\\" + ToUtf8((*it)->name);
    return path;
}

// The child is filed under its folded name, one key per folded name. Every caller creates only
// after Child found no such name.
std::shared_ptr<Key> NewKey(Key* parent, const Name& name) {
    auto key = std::make_shared<Key>();
    key->name = name;
    key->parent = parent;
    if (parent) parent->children[Fold(name)] = key;
    return key;
}

// \Registry with the keys every system has; the driver's own keys live below them.
std::shared_ptr<Key> NewSkeleton() {
    auto root = NewKey(nullptr, u"Registry");
    auto machine = NewKey(root.get(), u"Machine");
    auto user = NewKey(root.get(), u"User");
    auto software = NewKey(machine.get(), u"SOFTWARE");
    auto system = NewKey(machine.get(), u"SYSTEM");
    // Only these five keys refuse deletion. CurrentControlSet, Services and Control below them are
    // ordinary keys that ZwDeleteKey may remove once they are empty.
    for (Key* k : {root.get(), machine.get(), user.get(), software.get(), system.get()}) k->fixed = true;
    auto controlSet = NewKey(system.get(), u"CurrentControlSet");
    NewKey(controlSet.get(), u"Services");
    NewKey(controlSet.get(), u"Control");
    return root;
}

// Children are marked first while every parent link is still intact, so each PathOf here still
// walks a full chain up to \Registry.
void MarkDeleted(Key* key) {
    for (auto& [folded, child] : key->children) MarkDeleted(child.get());
    key->deletedPath = PathOf(key);
    key->deleted = true;
}

// Must run after MarkDeleted, since clearing parent links first would leave PathOf with a chain of
// one key. Clearing children and values releases every key no handle still holds.
void DetachDeleted(Key* key) {
    for (auto& [folded, child] : key->children) DetachDeleted(child.get());
    key->children.clear();
    key->values.clear();
    key->parent = nullptr;
}

// Removes a key with its subtree; handles still open on any of them read it as deleted.
void DeleteSubtree(const std::shared_ptr<Key>& key) {
    // Read before DetachDeleted clears key->parent, because the erase below needs it.
    Key* parent = key->parent;
    MarkDeleted(key.get());
    DetachDeleted(key.get());
    // The root has no parent, so replacing the whole tree only marks it and empties it.
    if (parent) parent->children.erase(Fold(key->name));
}

// What a handle value stands for in Registry::handles. The shared_ptr keeps its key alive even
// after the key is deleted from the tree.
struct HandleEntry {
    std::shared_ptr<Key> key;
    ACCESS_MASK access;  // granted, generic rights mapped
};

// A fault rule from FailRegistryCall. nth 0 refuses every matching call and stays in place; any
// other nth refuses only that match and then removes itself.
struct Rule {
    RegistryCall call;
    std::string pathContains;  // folded
    ULONG nth;
    // Matching calls so far, counted even before nth is reached.
    ULONG seen;
    NTSTATUS status;
};

// Once the log passes this many records, the oldest are dropped.
constexpr size_t kLogLimit = 4096;
// Kernel handles have the top bit set; the low two bits are always clear. Values are never
// reused within a process, so a handle used after its close is told from a made-up one.
constexpr ULONG_PTR kKernelHandleBit = 0x80000000u;

// One shared state for all Zw calls and direct accessors. Every field is read or written only
// while `lock` is held.
struct Registry {
    std::mutex lock;
    std::shared_ptr<Key> root = NewSkeleton();
    std::map<ULONG_PTR, HandleEntry> handles;
    // Starts at 1 so that no handle value is 0. It is never decreased, so serials are not reused,
    // even across CloseAllRegistryHandles or ResetRegistry.
    ULONG_PTR nextSerial = 1;
    std::vector<Rule> rules;
    // Total refusals made by fault rules. ResetRegistryFaults leaves this count as it is.
    ULONGLONG injected = 0;
    sim::RegistrySaveStep failSave = sim::RegistrySaveStep::None;
    std::deque<sim::RegistryCallRecord> log;
    // Source of Key::lastWrite stamps; each Touch raises it by one.
    ULONGLONG changes = 0;
};

Registry& State() {
    static Registry* state = new Registry;  // never destroyed: handles may be closed at exit
    return *state;
}

// Fold applied to UTF-8 text, so subjects and rule paths compare the same way. Text that is not
// valid UTF-8 comes back unchanged rather than folded.
std::string FoldUtf8(const std::string& text) {
    Name wide;
    if (!FromUtf8(text, &wide)) return text;
    return ToUtf8(Fold(wide));
}

// Any covers every call except Close, so a catch-all rule never makes a close fail. A rule naming
// Close itself is never consulted either, since ZwClose does not call Injected.
bool Matches(RegistryCall rule, RegistryCall call) {
    return rule == call || (rule == RegistryCall::Any && call != RegistryCall::Close);
}

// ---- One Zw call --------------------------------------------------------------------------

// Holds the registry lock for one call, gathers the verifier's reports (made once the lock is
// released, so a handler may call back into the registry) and logs the outcome.
class CallScope {
public:
    // The IRQL is checked before the lock is taken, and a wrong level is only reported: the call
    // still goes ahead.
    explicit CallScope(const char* function) : function_(function) {
        if (KeGetCurrentIrql() != PASSIVE_LEVEL)
            Report(std::string(function) + " at IRQL " + std::to_string(KeGetCurrentIrql()) +
                   "; registry calls need PASSIVE_LEVEL");
        guard_ = std::unique_lock<std::mutex>(State().lock);
    }
    // Reports run after the unlock, so a verifier handler can call back into the registry without
    // blocking on this mutex. The value returned from Finish was built before this runs, still
    // under the lock.
    ~CallScope() {
        guard_.unlock();
        for (auto& text : reports_) sim::VerifierFailure("%s", text.c_str());
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    void Report(const std::string& text) { reports_.push_back(text); }
    const char* Function() const { return function_; }

    // The live entry of a handle, or null after reporting why it is no handle.
    HandleEntry* Lookup(HANDLE handle) {
        ULONG_PTR value = (ULONG_PTR)handle;
        auto it = State().handles.find(value);
        if (it != State().handles.end()) return &it->second;
        // Undoes the encoding of NewHandle: 0x8000000C loses the kernel bit and shifts down to
        // serial 3.
        ULONG_PTR serial = (value & ~kKernelHandleBit) >> 2;
        char text[64];
        std::snprintf(text, sizeof text, "%#llx", (unsigned long long)value);
        // A value shaped like one issued here (low bits clear, serial already handed out, fits in
        // 32 bits) but absent from the table must have been closed. Anything else is reported as
        // never having been a handle.
        if ((value & 3) == 0 && serial != 0 && serial < State().nextSerial &&
            ((unsigned long long)value >> 32) == 0)
            Report(std::string(function_) + " on registry handle " + text + " after it was closed");
        else
            Report(std::string(function_) + " on " + text + ", which is not a registry handle");
        return nullptr;
    }

    // Whether a fault rule refuses this call; the status to return is then in *status.
    bool Injected(RegistryCall call, const std::string& subject, NTSTATUS* status) {
        // Subjects are folded the same way as rule paths, so a rule holding "software" matches
        // "\Registry\Machine\SOFTWARE".
        std::string folded = FoldUtf8(subject);
        auto& rules = State().rules;
        // Rules are tried in the order they were added. The first one that fires decides the
        // status, and rules after it do not count this call.
        for (size_t i = 0; i < rules.size(); ++i) {
            Rule& rule = rules[i];
            if (!Matches(rule.call, call)) continue;
            if (!rule.pathContains.empty() && folded.find(rule.pathContains) == std::string::npos) continue;
            // Counts every call that matches both kind and path. With nth 3, the first two calls
            // pass (seen 1 and 2), the third is refused and the rule erased, and later calls pass
            // again.
            ++rule.seen;
            if (rule.nth != 0 && rule.seen != rule.nth) continue;
            *status = rule.status;
            // The return right after this keeps the loop from going on over the shifted elements.
            if (rule.nth != 0) rules.erase(rules.begin() + (ptrdiff_t)i);
            ++State().injected;
            return true;
        }
        return false;
    }

    // Appends the outcome to the call log and hands the given status back unchanged, so each call
    // can end with return scope.Finish(...).
    NTSTATUS Finish(RegistryCall call, const std::string& subject, NTSTATUS status, ACCESS_MASK access = 0,
                    ULONG attributes = 0, ULONG disposition = 0) {
        auto& log = State().log;
        log.push_back(sim::RegistryCallRecord{call, subject, access, attributes, disposition, status});
        while (log.size() > kLogLimit) log.pop_front();
        return status;
    }

private:
    // Only the pointer is kept; every caller passes a string literal.
    const char* function_;
    std::unique_lock<std::mutex> guard_;
    std::vector<std::string> reports_;
};

// A counted string must have an even length within its buffer; false after reporting.
bool ReadCounted(CallScope& scope, PCUNICODE_STRING string, const char* what, Name* out) {
    if (string == nullptr) {
        scope.Report(std::string(scope.Function()) + " with a null " + what);
        return false;
    }
    // Length is in bytes. It must be even, no greater than MaximumLength, and backed by a buffer
    // unless it is zero; Length 0 with a null Buffer reads as an empty string.
    if ((string->Length & 1) != 0 || string->Length > string->MaximumLength ||
        (string->Length != 0 && string->Buffer == nullptr)) {
        scope.Report(std::string(scope.Function()) + " with a malformed counted string for the " + what +
                     " (Length " + std::to_string(string->Length) + ", MaximumLength " +
                     std::to_string(string->MaximumLength) + ")");
        return false;
    }
    // Length 10 gives five WCHARs. No terminator is expected or read.
    out->assign(string->Buffer, string->Buffer + string->Length / sizeof(WCHAR));
    return true;
}

// Replaces generic bits with key rights and passes specific bits through as asked. For example,
// GENERIC_READ becomes KEY_READ, which includes KEY_QUERY_VALUE and KEY_ENUMERATE_SUB_KEYS, so
// such a handle passes those checks in the calls below.
ACCESS_MASK MapAccess(ACCESS_MASK desired) {
    ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ) granted |= KEY_READ;
    if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE) granted |= KEY_EXECUTE;
    // MAXIMUM_ALLOWED is answered with KEY_ALL_ACCESS, the same as GENERIC_ALL.
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) granted |= KEY_ALL_ACCESS;
    return granted;
}

// Where an open or create starts and the names below it.
struct Target {
    std::shared_ptr<Key> start;
    std::vector<Name> components;  // may be empty: the start key itself
    std::string subject;           // full path as asked for
};

// Checks the object attributes, reads the name and splits it into components.
// "\Registry\Machine\SOFTWARE" gives the root as start with [Machine, SOFTWARE]; a RootDirectory
// handle with "Sub\Key" starts at that key with [Sub, Key].
NTSTATUS Resolve(CallScope& scope, POBJECT_ATTRIBUTES attributes, Target* target) {
    if (attributes == nullptr) {
        scope.Report(std::string(scope.Function()) + " with null object attributes");
        return STATUS_INVALID_PARAMETER;
    }
    // A wrong Length or an unknown attribute bit is refused without a report, unlike a null
    // pointer or a malformed name.
    if (attributes->Length != sizeof(OBJECT_ATTRIBUTES)) return STATUS_INVALID_PARAMETER;
    if (attributes->Attributes & ~OBJ_VALID_ATTRIBUTES) return STATUS_INVALID_PARAMETER;
    Name name;
    if (!ReadCounted(scope, attributes->ObjectName, "object name", &name)) return STATUS_INVALID_PARAMETER;
    // A missing OBJ_KERNEL_HANDLE is reported but does not stop the call. NewHandle then leaves
    // the top bit of the handle clear.
    if (!(attributes->Attributes & OBJ_KERNEL_HANDLE))
        scope.Report(std::string(scope.Function()) + " of \"" + ToUtf8(name) +
                     "\" without OBJ_KERNEL_HANDLE: the handle would land in the calling process, "
                     "where user code can close or replace it");
    size_t pos = 0;
    if (attributes->RootDirectory != nullptr) {
        HandleEntry* root = scope.Lookup(attributes->RootDirectory);
        if (root == nullptr) return STATUS_INVALID_HANDLE;
        // A relative open below a deleted key fails here, before any fault rule is consulted.
        if (root->key->deleted) return STATUS_KEY_DELETED;
        if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        target->start = root->key;
        target->subject = PathOf(root->key.get()) + (name.empty() ? "" : "\\" + ToUtf8(name));
    } else {
        // An absolute name must start with a backslash. pos 1 then skips it, so the first
        // component is "Registry".
        if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        target->start = State().root;
        target->subject = ToUtf8(name);
        pos = 1;
    }
    // An empty name relative to an open key names that key itself.
    if (pos < name.size() || attributes->RootDirectory == nullptr) {
        for (;;) {
            // Every piece between backslashes must be a valid key name. So "\Registry\" and "A\\B"
            // fail on an empty component, and an absolute name of just "\" fails too.
            size_t end = name.find(u'\\', pos);
            Name component = name.substr(pos, end == Name::npos ? Name::npos : end - pos);
            if (!ValidKeyName(component)) return STATUS_OBJECT_NAME_INVALID;
            target->components.push_back(component);
            if (end == Name::npos) break;
            pos = end + 1;
        }
    }
    // For an absolute name the loop above ran at least once, so components is not empty here.
    // "\REGISTRY" alone leaves no components after the erase and names the root.
    if (attributes->RootDirectory == nullptr) {
        // Only \Registry exists in this object namespace.
        if (Fold(target->components.front()) != u"REGISTRY") return STATUS_OBJECT_NAME_NOT_FOUND;
        target->components.erase(target->components.begin());
    }
    return STATUS_SUCCESS;
}

// Looks up by folded name, so Child(key, u"services") finds "Services".
std::shared_ptr<Key> Child(const std::shared_ptr<Key>& key, const Name& name) {
    auto it = key->children.find(Fold(name));
    return it == key->children.end() ? nullptr : it->second;
}

// Walks the first `count` components; null when one is missing.
std::shared_ptr<Key> Walk(const Target& target, size_t count) {
    std::shared_ptr<Key> key = target.start;
    // Stops at the first missing component and returns null.
    for (size_t i = 0; i < count && key; ++i) key = Child(key, target.components[i]);
    return key;
}

HANDLE NewHandle(const std::shared_ptr<Key>& key, ACCESS_MASK access, ULONG attributes) {
    // The serial occupies bits 2 and up, leaving the low two bits clear. Serial 5 gives 0x14, or
    // 0x80000014 with OBJ_KERNEL_HANDLE.
    ULONG_PTR value = State().nextSerial++ << 2;
    if (attributes & OBJ_KERNEL_HANDLE) value |= kKernelHandleBit;
    // Access is mapped once, here; every later check reads only the mapped mask.
    State().handles[value] = HandleEntry{key, MapAccess(access)};
    return (HANDLE)value;
}

// Stamps the key with the next change number, so a key written later has the larger lastWrite.
// ZwEnumerateKey reports this number as LastWriteTime.
void Touch(Key* key) { key->lastWrite = ++State().changes; }

std::string ValueSubject(const Key* key, const Name& valueName) { return PathOf(key) + "\\" + ToUtf8(valueName); }

// The size rules of the information calls: below the fixed part nothing is written and the
// call fails; with the fixed part but not all of the variable part, the fixed part and as much
// of the rest as fits are written and the call warns; the needed size is always reported.
NTSTATUS CopyInformation(const std::vector<UCHAR>& record, size_t fixedBytes, PVOID buffer, ULONG length,
                         PULONG resultLength) {
    *resultLength = (ULONG)record.size();
    // A DWORD value makes a 16-byte record (12 fixed plus 4 data). Length 8 writes nothing and
    // fails, Length 12 writes 12 bytes and gives STATUS_BUFFER_OVERFLOW, and Length 16 or more
    // succeeds. *resultLength is 16 each time.
    if (length < fixedBytes) return STATUS_BUFFER_TOO_SMALL;
    size_t n = record.size() < length ? record.size() : length;
    std::memcpy(buffer, record.data(), n);
    return n < record.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Checks shared by the two information calls. A null buffer is accepted only with Length 0, which
// then fails in CopyInformation while still reporting the needed size.
bool CheckOutputs(CallScope& scope, PVOID buffer, ULONG length, PULONG resultLength) {
    if (resultLength == nullptr) {
        scope.Report(std::string(scope.Function()) + " with a null ResultLength");
        return false;
    }
    if (buffer == nullptr && length != 0) {
        scope.Report(std::string(scope.Function()) + " with a null buffer of " + std::to_string(length) + " bytes");
        return false;
    }
    return true;
}

}  // namespace

// ---- The calls ----------------------------------------------------------------------------

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    CallScope scope("ZwOpenKey");
    // Read before any check, so that even a refused call logs the attributes asked for.
    ULONG attributes = ObjectAttributes ? ObjectAttributes->Attributes : 0;
    if (KeyHandle == nullptr) {
        scope.Report("ZwOpenKey with a null KeyHandle");
        return scope.Finish(RegistryCall::OpenKey, "", STATUS_INVALID_PARAMETER, DesiredAccess, attributes);
    }
    Target target;
    NTSTATUS status = Resolve(scope, ObjectAttributes, &target);
    // Fault rules are consulted only once the name resolves and before the walk, so they can
    // refuse opens of existing keys as well as missing ones.
    if (NT_SUCCESS(status) && !scope.Injected(RegistryCall::OpenKey, target.subject, &status)) {
        // An empty component list yields target.start itself, that is the root or the
        // RootDirectory key.
        std::shared_ptr<Key> key = Walk(target, target.components.size());
        // *KeyHandle is written only when the walk finds the key; every failure leaves it
        // untouched.
        if (key == nullptr) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else {
            *KeyHandle = NewHandle(key, DesiredAccess, attributes);
            status = STATUS_SUCCESS;
        }
    }
    // target.subject is empty if Resolve failed before setting it.
    return scope.Finish(RegistryCall::OpenKey, target.subject, status, DesiredAccess, attributes);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    UNREFERENCED_PARAMETER(TitleIndex);
    CallScope scope("ZwCreateKey");
    ULONG attributes = ObjectAttributes ? ObjectAttributes->Attributes : 0;
    if (KeyHandle == nullptr) {
        scope.Report("ZwCreateKey with a null KeyHandle");
        return scope.Finish(RegistryCall::CreateKey, "", STATUS_INVALID_PARAMETER, DesiredAccess, attributes);
    }
    Name className;
    // A class name is checked for form only and then dropped.
    if (Class != nullptr && !ReadCounted(scope, Class, "class", &className))
        return scope.Finish(RegistryCall::CreateKey, "", STATUS_INVALID_PARAMETER, DesiredAccess, attributes);
    Target target;
    NTSTATUS status = Resolve(scope, ObjectAttributes, &target);
    ULONG disposition = 0;
    // Any option besides REG_OPTION_VOLATILE is refused, but only after the name has resolved.
    if (NT_SUCCESS(status) && (CreateOptions & ~REG_OPTION_VOLATILE) != 0) status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status) && !scope.Injected(RegistryCall::CreateKey, target.subject, &status)) {
        size_t n = target.components.size();
        // parent is the key above the last component. A null parent means a key higher up is
        // missing, since this call creates only the last component.
        std::shared_ptr<Key> parent = n == 0 ? nullptr : Walk(target, n - 1);
        // n is 0 only for an empty name relative to an open key, which then opens that key.
        std::shared_ptr<Key> key = n == 0 ? target.start : (parent ? Child(parent, target.components[n - 1]) : nullptr);
        if (key != nullptr) {
            // An existing key is opened whatever its volatility and CreateOptions; only a new key
            // takes the option.
            disposition = REG_OPENED_EXISTING_KEY;
        } else if (parent == nullptr) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else if (parent->parent == nullptr || parent->parent->parent == nullptr) {
            // Keys directly under \Registry, \Registry\Machine and \Registry\User are hives,
            // which a driver cannot make.
            status = STATUS_ACCESS_DENIED;
        } else if (parent->isVolatile && !(CreateOptions & REG_OPTION_VOLATILE)) {
            // A volatile parent accepts only volatile children.
            status = STATUS_CHILD_MUST_BE_VOLATILE;
        } else {
            key = NewKey(parent.get(), target.components[n - 1]);
            // The new key is stamped first and its parent next, so the parent's lastWrite is one
            // higher than the child's.
            key->isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
            Touch(key.get());
            Touch(parent.get());
            disposition = REG_CREATED_NEW_KEY;
        }
        // Reached for opened and created keys alike. Each failure above leaves key null and keeps
        // its own status.
        if (key != nullptr) {
            *KeyHandle = NewHandle(key, DesiredAccess, attributes);
            // Disposition is optional for the caller; the log records it either way.
            if (Disposition != nullptr) *Disposition = disposition;
            status = STATUS_SUCCESS;
        }
    }
    return scope.Finish(RegistryCall::CreateKey, target.subject, status, DesiredAccess, attributes, disposition);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
    CallScope scope("ZwQueryValueKey");
    HandleEntry* entry = scope.Lookup(KeyHandle);
    Name valueName;
    // An unknown handle is logged with an empty subject, since no key path is known.
    if (entry == nullptr) return scope.Finish(RegistryCall::QueryValue, "", STATUS_INVALID_HANDLE);
    std::string subject = PathOf(entry->key.get());
    if (!ReadCounted(scope, ValueName, "value name", &valueName) ||
        !CheckOutputs(scope, KeyValueInformation, Length, ResultLength))
        return scope.Finish(RegistryCall::QueryValue, subject, STATUS_INVALID_PARAMETER);
    // From here on the subject names the value, for example "\Registry\Machine\SOFTWARE\Version",
    // and that is what fault rule paths are matched against.
    subject = ValueSubject(entry->key.get(), valueName);
    NTSTATUS status;
    // The checks run in a fixed order: access, deletion, fault rules, then class and lookup. A
    // rule therefore never fires on a handle that lacks access or points at a deleted key.
    if (!(entry->access & KEY_QUERY_VALUE)) {
        status = STATUS_ACCESS_DENIED;
    } else if (entry->key->deleted) {
        status = STATUS_KEY_DELETED;
    } else if (scope.Injected(RegistryCall::QueryValue, subject, &status)) {
        // refused by a fault rule, which set the status
    } else if (KeyValueInformationClass != KeyValuePartialInformation) {
        // The driver reads data only; the other classes are not modelled.
        scope.Report("ZwQueryValueKey with information class " + std::to_string((int)KeyValueInformationClass) +
                     ", which the stand-in does not model");
        status = STATUS_INVALID_PARAMETER;
    } else {
        // Value names compare folded, and the empty default name is an ordinary entry of the map.
        auto it = entry->key->values.find(Fold(valueName));
        if (it == entry->key->values.end()) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else {
            const Value& value = it->second;
            // The record is TitleIndex 0, Type and DataLength as three ULONGs followed by the
            // data, laid out like KEY_VALUE_PARTIAL_INFORMATION; kFixed is where Data starts.
            constexpr size_t kFixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            std::vector<UCHAR> record(kFixed + value.data.size());
            ULONG header[3] = {0, value.type, (ULONG)value.data.size()};
            std::memcpy(record.data(), header, sizeof header);
            // A zero-length value copies no data, leaving the record at the 12 fixed bytes.
            if (!value.data.empty()) std::memcpy(record.data() + kFixed, value.data.data(), value.data.size());
            status = CopyInformation(record, kFixed, KeyValueInformation, Length, ResultLength);
        }
    }
    return scope.Finish(RegistryCall::QueryValue, subject, status);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    UNREFERENCED_PARAMETER(TitleIndex);
    CallScope scope("ZwSetValueKey");
    HandleEntry* entry = scope.Lookup(KeyHandle);
    Name valueName;
    if (entry == nullptr) return scope.Finish(RegistryCall::SetValue, "", STATUS_INVALID_HANDLE);
    std::string subject = PathOf(entry->key.get());
    if (!ReadCounted(scope, ValueName, "value name", &valueName))
        return scope.Finish(RegistryCall::SetValue, subject, STATUS_INVALID_PARAMETER);
    // Null Data with DataSize 0 is accepted and stores an empty value.
    if (Data == nullptr && DataSize != 0) {
        scope.Report("ZwSetValueKey with null Data of " + std::to_string(DataSize) + " bytes");
        return scope.Finish(RegistryCall::SetValue, subject, STATUS_INVALID_PARAMETER);
    }
    subject = ValueSubject(entry->key.get(), valueName);
    NTSTATUS status;
    if (!(entry->access & KEY_SET_VALUE)) {
        status = STATUS_ACCESS_DENIED;
    } else if (entry->key->deleted) {
        status = STATUS_KEY_DELETED;
    } else if (scope.Injected(RegistryCall::SetValue, subject, &status)) {
        // refused by a fault rule, which set the status
    } else if (valueName.size() > kMaxValueNameChars) {
        // The name length is checked only after the fault rules, so a rule can refuse an over-long
        // name first.
        status = STATUS_INVALID_PARAMETER;
    } else {
        // The type is only a label: the registry stores whatever bytes it is given.
        Value& value = entry->key->values[Fold(valueName)];
        // operator[] has just made an entry for a new name. An existing entry keeps its
        // first-written case while its type and data are replaced.
        if (value.name.empty()) value.name = valueName;
        value.type = Type;
        value.data.assign((const UCHAR*)Data, (const UCHAR*)Data + DataSize);
        // Only the key is stamped, not its parent.
        Touch(entry->key.get());
        status = STATUS_SUCCESS;
    }
    return scope.Finish(RegistryCall::SetValue, subject, status);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    CallScope scope("ZwDeleteValueKey");
    HandleEntry* entry = scope.Lookup(KeyHandle);
    Name valueName;
    if (entry == nullptr) return scope.Finish(RegistryCall::DeleteValue, "", STATUS_INVALID_HANDLE);
    std::string subject = PathOf(entry->key.get());
    if (!ReadCounted(scope, ValueName, "value name", &valueName))
        return scope.Finish(RegistryCall::DeleteValue, subject, STATUS_INVALID_PARAMETER);
    subject = ValueSubject(entry->key.get(), valueName);
    NTSTATUS status;
    // Deleting a value needs KEY_SET_VALUE, the same right as setting one.
    if (!(entry->access & KEY_SET_VALUE)) {
        status = STATUS_ACCESS_DENIED;
    } else if (entry->key->deleted) {
        status = STATUS_KEY_DELETED;
    } else if (scope.Injected(RegistryCall::DeleteValue, subject, &status)) {
        // refused by a fault rule, which set the status
    } else if (entry->key->values.erase(Fold(valueName)) == 0) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    } else {
        Touch(entry->key.get());
        status = STATUS_SUCCESS;
    }
    return scope.Finish(RegistryCall::DeleteValue, subject, status);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    CallScope scope("ZwDeleteKey");
    HandleEntry* entry = scope.Lookup(KeyHandle);
    if (entry == nullptr) return scope.Finish(RegistryCall::DeleteKey, "", STATUS_INVALID_HANDLE);
    std::string subject = PathOf(entry->key.get());
    NTSTATUS status;
    // Only the DELETE bit of the mapped access is checked.
    if (!(entry->access & DELETE)) {
        status = STATUS_ACCESS_DENIED;
    } else if (entry->key->deleted) {
        status = STATUS_KEY_DELETED;
    } else if (scope.Injected(RegistryCall::DeleteKey, subject, &status)) {
        // refused by a fault rule, which set the status
    } else if (entry->key->fixed || !entry->key->children.empty()) {
        // Only a leaf may go: a key with subkeys fails here even though DeleteSubtree could remove
        // them, and the five skeleton keys never go.
        status = STATUS_CANNOT_DELETE;
    } else {
        // Never null here, as only fixed keys lack a parent while they are live.
        Key* parent = entry->key->parent;
        // The handle stays in the table afterwards. Until it is closed, calls through it answer
        // STATUS_KEY_DELETED.
        DeleteSubtree(entry->key);
        Touch(parent);
        status = STATUS_SUCCESS;
    }
    return scope.Finish(RegistryCall::DeleteKey, subject, status);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    CallScope scope("ZwEnumerateKey");
    HandleEntry* entry = scope.Lookup(KeyHandle);
    if (entry == nullptr) return scope.Finish(RegistryCall::EnumerateKey, "", STATUS_INVALID_HANDLE);
    std::string subject = PathOf(entry->key.get());
    if (!CheckOutputs(scope, KeyInformation, Length, ResultLength))
        return scope.Finish(RegistryCall::EnumerateKey, subject, STATUS_INVALID_PARAMETER);
    NTSTATUS status;
    // Needs KEY_ENUMERATE_SUB_KEYS, which KEY_READ includes.
    if (!(entry->access & KEY_ENUMERATE_SUB_KEYS)) {
        status = STATUS_ACCESS_DENIED;
    } else if (entry->key->deleted) {
        status = STATUS_KEY_DELETED;
    } else if (scope.Injected(RegistryCall::EnumerateKey, subject, &status)) {
        // refused by a fault rule, which set the status
    } else if (KeyInformationClass != KeyBasicInformation) {
        scope.Report("ZwEnumerateKey with information class " + std::to_string((int)KeyInformationClass) +
                     ", which the stand-in does not model");
        status = STATUS_INVALID_PARAMETER;
    } else if (Index >= entry->key->children.size()) {
        status = STATUS_NO_MORE_ENTRIES;
    } else {
        auto it = entry->key->children.begin();
        // Steps through the map Index times, so a full enumeration walks the children once per
        // entry.
        std::advance(it, Index);
        const Key& child = *it->second;
        // The record is LastWriteTime, TitleIndex 0 and NameLength, then the name with no
        // terminator, laid out like KEY_BASIC_INFORMATION; kFixed is where Name starts.
        constexpr size_t kFixed = offsetof(KEY_BASIC_INFORMATION, Name);
        // NameLength is in bytes: "Services" gives 16.
        size_t nameBytes = child.name.size() * sizeof(WCHAR);
        std::vector<UCHAR> record(kFixed + nameBytes);
        LARGE_INTEGER lastWrite;
        // LastWriteTime carries the change count from Touch, so only its order between keys means
        // anything.
        lastWrite.QuadPart = (LONGLONG)child.lastWrite;
        ULONG titleAndLength[2] = {0, (ULONG)nameBytes};
        std::memcpy(record.data(), &lastWrite, sizeof lastWrite);
        std::memcpy(record.data() + sizeof lastWrite, titleAndLength, sizeof titleAndLength);
        std::memcpy(record.data() + kFixed, child.name.data(), nameBytes);
        status = CopyInformation(record, kFixed, KeyInformation, Length, ResultLength);
    }
    return scope.Finish(RegistryCall::EnumerateKey, subject, status);
}

NTSTATUS ZwClose(HANDLE Handle) {
    CallScope scope("ZwClose");
    HandleEntry* entry = scope.Lookup(Handle);
    // Closing an unknown or already closed handle is reported and logged as STATUS_INVALID_HANDLE.
    if (entry == nullptr) return scope.Finish(RegistryCall::Close, "", STATUS_INVALID_HANDLE);
    // The path is taken before the erase, which may drop the last reference to a deleted key.
    std::string subject = PathOf(entry->key.get());
    // No fault rule is consulted, so closing a live handle always succeeds.
    State().handles.erase((ULONG_PTR)Handle);
    return scope.Finish(RegistryCall::Close, subject, STATUS_SUCCESS);
}

// ---- Text form ----------------------------------------------------------------------------

namespace {

// Writes one byte as two lower-case hex digits.
void AppendHex2(std::string* out, unsigned v) {
    static const char kDigits[] = "0123456789abcdef";
    out->push_back(kDigits[(v >> 4) & 0xF]);
    out->push_back(kDigits[v & 0xF]);
}

std::string Quote(const Name& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        WCHAR c = s[i];
        if (c == u'"' || c == u'\\') {
            out.push_back('\\');
            out.push_back((char)c);
        } else if (IsHighSurrogate(c) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) {
            AppendUtf8(&out, 0x10000 + (((uint32_t)c - 0xD800) << 10) + ((uint32_t)s[i + 1] - 0xDC00));
            ++i;
        } else if (c < 0x20 || c == 0x7F || IsHighSurrogate(c) || IsLowSurrogate(c)) {
            out += "\\u";
            AppendHex2(&out, c >> 8);
            AppendHex2(&out, c & 0xFF);
        } else {
            AppendUtf8(&out, c);
        }
    }
    return out + "\"";
}

// A REG_SZ is written as text when its bytes are exactly the text and one terminator.
bool IsPlainString(const Value& value) {
    const auto& d = value.data;
    // "ab" stored as 61 00 62 00 00 00 is plain, and so is the empty string 00 00. Data with no
    // terminator, an odd size or a NUL inside is not, and goes out in hex(N) form instead.
    if (d.size() < 2 || d.size() % 2 != 0) return false;
    size_t units = d.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        WCHAR c = (WCHAR)(d[2 * i] | (d[2 * i + 1] << 8));
        // A unit must be zero exactly when it is the last one.
        if ((c == 0) != (i + 1 == units)) return false;
    }
    return true;
}

std::string FormatValue(const Value& value) {
    std::string out = Quote(value.name) + "=";
    // A REG_DWORD of any size but four falls through to the hex(N) form with its type number, so
    // the parser gets it back byte for byte.
    if (value.type == REG_DWORD && value.data.size() == 4) {
        char text[16];
        ULONG v = (ULONG)value.data[0] | ((ULONG)value.data[1] << 8) | ((ULONG)value.data[2] << 16) |
                  ((ULONG)value.data[3] << 24);
        std::snprintf(text, sizeof text, "dword:%08x", v);
        return out + text;
    }
    if (value.type == REG_SZ && IsPlainString(value)) {
        Name text;
        // Stops two bytes short of the end, leaving out the terminator that ParseValue adds back.
        for (size_t i = 0; i + 2 < value.data.size(); i += 2)
            text.push_back((WCHAR)(value.data[i] | (value.data[i + 1] << 8)));
        return out + "sz:" + Quote(text);
    }
    if (value.type == REG_BINARY) {
        out += "hex:";
    } else {
        char text[24];
        // Any other type, including REG_SZ data that is not plain, keeps its number: type 7 with
        // two zero bytes gives "hex(7):00,00".
        std::snprintf(text, sizeof text, "hex(%x):", value.type);
        out += text;
    }
    for (size_t i = 0; i < value.data.size(); ++i) {
        if (i) out.push_back(',');
        AppendHex2(&out, value.data[i]);
    }
    return out;
}

// Volatile keys are left out: like the real ones, they do not outlive the machine's run.
void WriteKey(const Key& key, std::string* out) {
    // The whole subtree is skipped, including any non-volatile keys the direct accessors made
    // below a volatile one.
    if (key.isVolatile) return;
    // A blank line separates sections; the first section, "[\Registry]", starts the text.
    if (!out->empty()) out->push_back('\n');
    *out += "[" + PathOf(&key) + "]\n";
    for (auto& [folded, value] : key.values) *out += FormatValue(value) + "\n";
    // Values and subkeys come out in folded-name order, so the same tree always gives the same
    // text.
    for (auto& [folded, child] : key.children) WriteKey(*child, out);
}

// Returns -1 for a character that is not a hex digit, and every caller tests for that.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses a quoted string at line[*i]; false with *why set when it is malformed.
bool ParseQuoted(const std::string& line, size_t* i, Name* out, std::string* why) {
    out->clear();
    if (*i >= line.size() || line[*i] != '"') {
        *why = "expected a quoted string";
        return false;
    }
    // After the opening quote, each step reads one escape or one UTF-8 sequence until the closing
    // quote.
    ++*i;
    for (;;) {
        if (*i >= line.size()) {
            *why = "unterminated quoted string";
            return false;
        }
        char c = line[*i];
        if (c == '"') {
            ++*i;
            return true;
        }
        if ((unsigned char)c < 0x20 || c == 0x7F) {
            *why = "raw control character inside quotes (write it as \\uXXXX)";
            return false;
        }
        if (c == '\\') {
            if (*i + 1 >= line.size()) {
                *why = "backslash at the end of the line";
                return false;
            }
            char e = line[*i + 1];
            if (e == '"' || e == '\\') {
                out->push_back((WCHAR)e);
                *i += 2;
            } else if (e == 'u') {
                uint32_t v = 0;
                for (int k = 0; k < 4; ++k) {
                    // A line too short for four digits yields -1 for the missing ones instead of
                    // reading past its end.
                    int d = *i + 2 + k < line.size() ? HexDigit(line[*i + 2 + k]) : -1;
                    if (d < 0) {
                        *why = "\\u needs four hexadecimal digits";
                        return false;
                    }
                    v = v * 16 + (uint32_t)d;
                }
                out->push_back((WCHAR)v);
                *i += 6;
            } else {
                *why = std::string("unknown escape \\") + e;
                return false;
            }
            continue;
        }
        uint32_t cp;
        // DecodeUtf8 advances *i past the whole sequence, so characters beyond ASCII are taken as
        // written.
        if (!DecodeUtf8(line, i, &cp)) {
            *why = "text is not valid UTF-8";
            return false;
        }
        AppendUtf16(out, cp);
    }
}

// "01,ff" gives 01 FF: a byte at index 0, a comma at 2, and a byte at 3 ending exactly at 5. "01,"
// fails at index 3 for lack of digits, and "1,2" fails because each byte needs two digits.
bool ParseHexList(const std::string& text, std::vector<UCHAR>* out, std::string* why) {
    out->clear();
    // An empty list is valid and gives zero bytes, as in "hex:" with no data.
    if (text.empty()) return true;
    for (size_t i = 0;; i += 3) {
        if (i + 2 > text.size() || HexDigit(text[i]) < 0 || HexDigit(text[i + 1]) < 0) {
            *why = "expected two hexadecimal digits per byte, separated by commas";
            return false;
        }
        out->push_back((UCHAR)(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])));
        if (i + 2 == text.size()) return true;
        if (text[i + 2] != ',') {
            *why = "expected a comma between bytes";
            return false;
        }
    }
}

// A value line is a quoted name, '=' and one of four data forms; *why names the first problem
// found.
bool ParseValue(const std::string& line, Value* value, std::string* why) {
    size_t i = 0;
    if (!ParseQuoted(line, &i, &value->name, why)) return false;
    if (value->name.size() > kMaxValueNameChars) {
        *why = "value name longer than 16383 characters";
        return false;
    }
    if (i >= line.size() || line[i] != '=') {
        *why = "expected '=' after the value name";
        return false;
    }
    std::string rest = line.substr(i + 1);
    // dword: takes exactly eight digits and stores them little-endian, so "dword:0000002a" gives
    // 2A 00 00 00.
    if (rest.rfind("dword:", 0) == 0) {
        std::string digits = rest.substr(6);
        if (digits.size() != 8) {
            *why = "dword: needs exactly eight hexadecimal digits";
            return false;
        }
        ULONG v = 0;
        for (char c : digits) {
            if (HexDigit(c) < 0) {
                *why = "dword: needs exactly eight hexadecimal digits";
                return false;
            }
            v = v * 16 + (ULONG)HexDigit(c);
        }
        value->type = REG_DWORD;
        value->data = {(UCHAR)v, (UCHAR)(v >> 8), (UCHAR)(v >> 16), (UCHAR)(v >> 24)};
        return true;
    }
    if (rest.rfind("sz:", 0) == 0) {
        size_t j = 3;
        Name text;
        if (!ParseQuoted(rest, &j, &text, why)) return false;
        // Nothing may follow the closing quote, not even a space.
        if (j != rest.size()) {
            *why = "text after the closing quote";
            return false;
        }
        value->type = REG_SZ;
        value->data.clear();
        // Each unit is stored low byte first, then two zero bytes end the string: the layout that
        // IsPlainString accepts when writing.
        for (WCHAR c : text) {
            value->data.push_back((UCHAR)c);
            value->data.push_back((UCHAR)(c >> 8));
        }
        value->data.push_back(0);
        value->data.push_back(0);
        return true;
    }
    if (rest.rfind("hex:", 0) == 0) {
        value->type = REG_BINARY;
        return ParseHexList(rest.substr(4), &value->data, why);
    }
    if (rest.rfind("hex(", 0) == 0) {
        // The type digits lie between "hex(" and the first "):". "hex(7):00" gives type 7, and a
        // line without "):" has no digits and fails.
        size_t close = rest.find("):");
        std::string digits = close == std::string::npos ? "" : rest.substr(4, close - 4);
        // At most eight digits keeps the type within a ULONG.
        if (digits.empty() || digits.size() > 8) {
            *why = "hex(N): needs a type of one to eight hexadecimal digits";
            return false;
        }
        ULONG type = 0;
        for (char c : digits) {
            if (HexDigit(c) < 0) {
                *why = "hex(N): needs a type of one to eight hexadecimal digits";
                return false;
            }
            type = type * 16 + (ULONG)HexDigit(c);
        }
        value->type = type;
        // close was found here, since a missing "):" already failed above.
        return ParseHexList(rest.substr(close + 2), &value->data, why);
    }
    *why = "unknown value form (expected dword:, sz:, hex: or hex(N):)";
    return false;
}

// A path of the text form or of the direct accessors: \Registry followed by key names.
bool ParsePath(const std::string& path, std::vector<Name>* components, std::string* why) {
    // Same component rules as Resolve, applied to UTF-8 text. "\Registry\Machine" gives [Machine],
    // and "\Registry" gives an empty list that names the root.
    Name wide;
    if (!FromUtf8(path, &wide)) {
        *why = "key path is not valid UTF-8";
        return false;
    }
    components->clear();
    if (wide.empty() || wide[0] != u'\\') {
        *why = "key path must start with \\Registry";
        return false;
    }
    size_t pos = 1;
    for (;;) {
        size_t end = wide.find(u'\\', pos);
        Name component = wide.substr(pos, end == Name::npos ? Name::npos : end - pos);
        // A trailing or doubled backslash leaves an empty component and fails here.
        if (!ValidKeyName(component)) {
            *why = "invalid key name \"" + ToUtf8(component) + "\" in the path";
            return false;
        }
        components->push_back(component);
        if (end == Name::npos) break;
        pos = end + 1;
    }
    // The first component compares folded, so "\REGISTRY\machine" is accepted.
    if (Fold(components->front()) != u"REGISTRY") {
        *why = "key path must start with \\Registry";
        return false;
    }
    components->erase(components->begin());
    return true;
}

// The direct accessors use this, so a malformed path throws std::invalid_argument before any lock
// is taken.
std::vector<Name> PathOrThrow(const std::string& path) {
    std::vector<Name> components;
    std::string why;
    if (!ParsePath(path, &components, &why)) throw std::invalid_argument(why + ": " + path);
    return components;
}

// Returns null at the first missing name; an empty list gives root itself.
std::shared_ptr<Key> FindKey(const std::shared_ptr<Key>& root, const std::vector<Name>& components) {
    std::shared_ptr<Key> key = root;
    for (const auto& c : components) {
        key = Child(key, c);
        if (!key) return nullptr;
    }
    return key;
}

// Creates each missing key along the path, so a section for \Registry\Machine\SOFTWARE\A\B makes A
// as well. New keys are not volatile and get no stamp; *created tells whether any key was new.
std::shared_ptr<Key> MakeKey(const std::shared_ptr<Key>& root, const std::vector<Name>& components, bool* created) {
    std::shared_ptr<Key> key = root;
    *created = false;
    for (const auto& c : components) {
        std::shared_ptr<Key> next = Child(key, c);
        if (!next) {
            next = NewKey(key.get(), c);
            *created = true;
        }
        key = next;
    }
    return key;
}

bool ParseText(const std::string& text, std::shared_ptr<Key>* result, std::string* error) {
    // Parsing builds a fresh tree, so an error anywhere leaves the live registry as it was. The
    // skeleton keys exist even when the text lists none of them.
    std::shared_ptr<Key> root = NewSkeleton();
    std::shared_ptr<Key> current;
    // Section paths compare folded, so "[\Registry\A]" and "[\REGISTRY\a]" count as one key listed
    // twice.
    std::map<Name, bool> seenKeys;  // folded full paths of the sections read
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Accepts text with CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string why;
        // Blank lines and lines starting with ';' are skipped; every other line must be a section
        // or a value.
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            std::vector<Name> components;
            // "[" alone ends in '[' and fails here; "[]" passes this test, but ParsePath then
            // rejects the empty path.
            if (line.back() != ']') {
                why = "a key line must end with ']'";
            } else if (ParsePath(line.substr(1, line.size() - 2), &components, &why)) {
                Name folded;
                for (auto& c : components) folded += u"\\" + Fold(c);
                if (seenKeys.count(folded)) {
                    why = "key listed twice";
                } else {
                    seenKeys[folded] = true;
                    bool created;
                    // A section may name a skeleton key or a key whose parent is not listed, since
                    // MakeKey fills in what is missing. The value lines that follow attach to
                    // `current`.
                    current = MakeKey(root, components, &created);
                }
            }
        } else if (line[0] == '"') {
            Value value;
            if (current == nullptr) {
                why = "value before the first key";
            } else if (ParseValue(line, &value, &why)) {
                Name folded = Fold(value.name);
                // Each value name may appear once per key, compared folded.
                if (current->values.count(folded))
                    why = "value \"" + ToUtf8(value.name) + "\" listed twice in its key";
                else
                    current->values[folded] = value;
            }
        } else {
            why = "expected a [key path] line, a \"value\"= line, a ';' comment or a blank line";
        }
        if (!why.empty()) {
            *error = "line " + std::to_string(number) + ": " + why + ": " + line;
            return false;
        }
    }
    *result = root;
    return true;
}

// The old tree is marked deleted, so any handle still on it answers STATUS_KEY_DELETED. Callers
// hold the lock.
void ReplaceRoot(const std::shared_ptr<Key>& root) {
    DeleteSubtree(State().root);
    State().root = root;
}

// Lets each failing path set the optional message and return false in one statement.
bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

}  // namespace

// ---- Controls -----------------------------------------------------------------------------

namespace sim {

// Handles stay in the table, now pointing at deleted keys. Fault rules and the injected count are
// kept; only the tree and the log are reset.
void ResetRegistry() {
    std::lock_guard<std::mutex> guard(State().lock);
    ReplaceRoot(NewSkeleton());
    State().log.clear();
}

std::string RegistryText() {
    std::lock_guard<std::mutex> guard(State().lock);
    std::string out;
    // Each key is written before its values and subkeys, depth first from the root; volatile
    // subtrees are left out.
    WriteKey(*State().root, &out);
    return out;
}

bool RegistryFromText(const std::string& text, std::string* error) {
    std::shared_ptr<Key> root;
    std::string why;
    // The text is parsed before the lock is taken, so a long text does not hold up registry calls,
    // and a parse error leaves the tree untouched.
    if (!ParseText(text, &root, &why)) return Fail(error, why);
    std::lock_guard<std::mutex> guard(State().lock);
    // Open handles point into the current tree, so a replacement is refused while any exist.
    if (!State().handles.empty())
        return Fail(error, std::to_string(State().handles.size()) + " registry handles are open");
    ReplaceRoot(root);
    return true;
}

bool LoadRegistry(const std::string& path, std::string* error) {
    // Read in binary mode so line ends reach ParseText as written; ParseText strips the CR itself.
    std::ifstream file(path, std::ios::binary);
    if (!file) return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return Fail(error, "cannot read " + path);
    std::string why;
    if (!RegistryFromText(text.str(), &why)) return Fail(error, path + ": " + why);
    return true;
}

bool SaveRegistry(const std::string& path, std::string* error) {
    // The text is taken under the lock and the injected save step read under it again; the file
    // itself is written with the lock released.
    std::string text = RegistryText();
    RegistrySaveStep failAt;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        failAt = State().failSave;
    }
    return WriteFileAtomically(path, text, error, failAt);
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error, RegistrySaveStep failAt) {
    size_t slash = path.rfind('/');
    // Splits at the last slash: "out/reg.txt" gives folder "out" and base "reg.txt", "/reg.txt"
    // gives folder "/", and "reg.txt" gives ".".
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file sits in the target's folder so that the rename below stays on one file
    // system and replaces the file in one step; mkstemp fills in the six X's.
    std::string temporary = folder + "/." + base + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back(0);

    // errno 0 at a failure means failAt refused the step rather than the system, which is why
    // errno is cleared before each step.
    auto why = [](const char* what) { return std::string(what) + ": " + (errno ? std::strerror(errno) : "injected"); };
    errno = 0;
    // An injected CreateTemporary skips mkstemp altogether, so no file is left to remove.
    int fd = failAt == RegistrySaveStep::CreateTemporary ? -1 : mkstemp(name.data());
    if (fd < 0) return Fail(error, why(("cannot create a temporary file in " + folder).c_str()));
    std::string tempPath(name.data());
    // Each later failure closes the descriptor if it is still open and removes the temporary file,
    // leaving the target file as it was.
    auto abandon = [&](const std::string& text) {
        if (fd >= 0) close(fd);
        unlink(tempPath.c_str());
        return Fail(error, text);
    };
    // mkstemp creates the file readable by its owner only; this widens it to the usual mode of a
    // saved file.
    fchmod(fd, 0644);
    errno = 0;
    size_t written = 0;
    bool writeFailed = false;
    // write may take fewer bytes than asked, so this loops until all are written; a zero or
    // negative count ends the loop.
    while (written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n <= 0) {
            writeFailed = true;
            break;
        }
        written += (size_t)n;
    }
    // An injected Write failure comes after the real write, so the abandon path runs on a fully
    // written temporary file.
    if (failAt == RegistrySaveStep::Write || writeFailed) return abandon(why(("cannot write " + tempPath).c_str()));
    errno = 0;
    // The data is flushed before the rename, so the target name never points at a partly written
    // file.
    if (failAt == RegistrySaveStep::Flush || fsync(fd) != 0) return abandon(why(("cannot flush " + tempPath).c_str()));
    int closed = close(fd);
    // Cleared so that abandon does not close the descriptor a second time.
    fd = -1;
    if (closed != 0) return abandon(why(("cannot close " + tempPath).c_str()));
    errno = 0;
    // rename replaces the target in one step. If it fails, the old file is unchanged and the
    // temporary file is removed.
    if (failAt == RegistrySaveStep::Rename || rename(tempPath.c_str(), path.c_str()) != 0)
        return abandon(why(("cannot rename " + tempPath + " to " + path).c_str()));
    // The rename itself reaches the disk with the folder's next flush; best effort.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    // A folder that cannot be opened is ignored, since the save has already succeeded.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

// Like every accessor below that takes a path, this throws std::invalid_argument on a malformed
// one.
bool RegistryKeyExists(const std::string& path) {
    std::vector<Name> components = PathOrThrow(path);
    std::lock_guard<std::mutex> guard(State().lock);
    return FindKey(State().root, components) != nullptr;
}

void RegistryCreateKey(const std::string& path) {
    std::vector<Name> components = PathOrThrow(path);
    std::lock_guard<std::mutex> guard(State().lock);
    bool created;
    // Creates missing ancestors too. Nothing is logged and no fault rule applies, since only the
    // Zw calls go through CallScope.
    MakeKey(State().root, components, &created);
}

// Unlike ZwDeleteKey, this removes a key together with all its subkeys and stamps no parent. It
// returns false for a missing key or one of the five fixed ones.
bool RegistryDeleteTree(const std::string& path) {
    std::vector<Name> components = PathOrThrow(path);
    std::lock_guard<std::mutex> guard(State().lock);
    std::shared_ptr<Key> key = FindKey(State().root, components);
    if (key == nullptr || key->fixed) return false;
    DeleteSubtree(key);
    return true;
}

void RegistrySetValue(const std::string& path, const std::string& name, ULONG type, const std::vector<UCHAR>& data) {
    std::vector<Name> components = PathOrThrow(path);
    Name valueName;
    if (!FromUtf8(name, &valueName)) throw std::invalid_argument("value name is not valid UTF-8");
    std::lock_guard<std::mutex> guard(State().lock);
    bool created;
    // A missing key path is created first, so once the path parses, setting a value cannot fail on
    // it.
    std::shared_ptr<Key> key = MakeKey(State().root, components, &created);
    // Same first-written name rule as ZwSetValueKey: setting "version" after "Version" keeps
    // "Version".
    Value& value = key->values[Fold(valueName)];
    if (value.name.empty()) value.name = valueName;
    value.type = type;
    value.data = data;
    Touch(key.get());
}

void RegistrySetDword(const std::string& path, const std::string& name, ULONG v) {
    // Little-endian, as ParseValue stores dword data: 42 gives 2A 00 00 00.
    RegistrySetValue(path, name, REG_DWORD, {(UCHAR)v, (UCHAR)(v >> 8), (UCHAR)(v >> 16), (UCHAR)(v >> 24)});
}

void RegistrySetString(const std::string& path, const std::string& name, const std::string& text) {
    Name wide;
    if (!FromUtf8(text, &wide)) throw std::invalid_argument("text is not valid UTF-8");
    std::vector<UCHAR> data;
    // Stored as UTF-16, low byte first, with a two-byte terminator: the form that WriteKey writes
    // as sz: text.
    for (WCHAR c : wide) {
        data.push_back((UCHAR)c);
        data.push_back((UCHAR)(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    RegistrySetValue(path, name, REG_SZ, data);
}

bool RegistryGetValue(const std::string& path, const std::string& name, ULONG* type, std::vector<UCHAR>* data) {
    std::vector<Name> components = PathOrThrow(path);
    Name valueName;
    // A name that is not valid UTF-8 cannot be in the tree, so it reads as absent instead of
    // throwing.
    if (!FromUtf8(name, &valueName)) return false;
    std::lock_guard<std::mutex> guard(State().lock);
    std::shared_ptr<Key> key = FindKey(State().root, components);
    if (key == nullptr) return false;
    auto it = key->values.find(Fold(valueName));
    if (it == key->values.end()) return false;
    // type and data are each optional.
    if (type) *type = it->second.type;
    if (data) *data = it->second.data;
    return true;
}

std::optional<ULONG> RegistryGetDword(const std::string& path, const std::string& name) {
    ULONG type;
    std::vector<UCHAR> data;
    // Only a REG_DWORD of exactly four bytes reads as a number; anything else gives no value.
    if (!RegistryGetValue(path, name, &type, &data) || type != REG_DWORD || data.size() != 4) return std::nullopt;
    return (ULONG)data[0] | ((ULONG)data[1] << 8) | ((ULONG)data[2] << 16) | ((ULONG)data[3] << 24);
}

std::optional<std::string> RegistryGetString(const std::string& path, const std::string& name) {
    ULONG type;
    std::vector<UCHAR> data;
    // An odd byte count gives no value. Otherwise the text runs to the first zero unit, or to the
    // end if there is none.
    if (!RegistryGetValue(path, name, &type, &data) || type != REG_SZ || data.size() % 2 != 0) return std::nullopt;
    Name text;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        WCHAR c = (WCHAR)(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    return ToUtf8(text);
}

std::vector<std::string> RegistrySubkeys(const std::string& path) {
    std::vector<Name> components = PathOrThrow(path);
    std::lock_guard<std::mutex> guard(State().lock);
    std::vector<std::string> names;
    std::shared_ptr<Key> key = FindKey(State().root, components);
    // A missing key and a key without subkeys both give an empty list. Names come in folded-name
    // order with their stored case.
    if (key)
        for (auto& [folded, child] : key->children) names.push_back(ToUtf8(child->name));
    return names;
}

std::vector<std::string> RegistryValueNames(const std::string& path) {
    std::vector<Name> components = PathOrThrow(path);
    std::lock_guard<std::mutex> guard(State().lock);
    std::vector<std::string> names;
    std::shared_ptr<Key> key = FindKey(State().root, components);
    // Listed in folded-name order with first-written case; the empty default name shows as an
    // empty string.
    if (key)
        for (auto& [folded, value] : key->values) names.push_back(ToUtf8(value.name));
    return names;
}

// Counts every live handle, including those on deleted keys.
ULONG RegistryOpenHandles() {
    std::lock_guard<std::mutex> guard(State().lock);
    return (ULONG)State().handles.size();
}

std::string RegistryHandleReport() {
    std::lock_guard<std::mutex> guard(State().lock);
    std::string report;
    // One line per live handle, in the table's order of handle values. Handles opened without
    // OBJ_KERNEL_HANDLE and keys deleted under an open handle are marked.
    for (auto& [value, entry] : State().handles) {
        char text[96];
        std::snprintf(text, sizeof text, "handle %#llx access %#x%s: ", (unsigned long long)value,
                      entry.access, (value & kKernelHandleBit) ? "" : " (not a kernel handle)");
        report += text + PathOf(entry.key.get()) + (entry.key->deleted ? " (key deleted)" : "") + "\n";
    }
    return report;
}

ULONG CloseAllRegistryHandles() {
    std::lock_guard<std::mutex> guard(State().lock);
    ULONG n = (ULONG)State().handles.size();
    // Handles dropped here are not logged. Because serials are never reused, a later call through
    // one is reported as use after close.
    State().handles.clear();
    return n;
}

// Maps a call kind to the function name used in messages; Any reads as a phrase.
const char* RegistryCallName(RegistryCall call) {
    switch (call) {
        case RegistryCall::OpenKey: return "ZwOpenKey";
        case RegistryCall::CreateKey: return "ZwCreateKey";
        case RegistryCall::QueryValue: return "ZwQueryValueKey";
        case RegistryCall::SetValue: return "ZwSetValueKey";
        case RegistryCall::DeleteValue: return "ZwDeleteValueKey";
        case RegistryCall::DeleteKey: return "ZwDeleteKey";
        case RegistryCall::EnumerateKey: return "ZwEnumerateKey";
        case RegistryCall::Close: return "ZwClose";
        case RegistryCall::Any: return "any registry call";
    }
    // Reached only for a value outside the enumeration.
    return "?";
}

void FailRegistryCall(RegistryCall call, const char* pathContains, ULONG nth, NTSTATUS status) {
    std::lock_guard<std::mutex> guard(State().lock);
    // The path is folded once here, so Injected compares folded text with folded text. A null path
    // becomes empty and matches every subject, and seen starts at 0.
    State().rules.push_back(Rule{call, pathContains ? FoldUtf8(pathContains) : "", nth, 0, status});
}

void ResetRegistryFaults() {
    std::lock_guard<std::mutex> guard(State().lock);
    State().rules.clear();
    // The count of injected failures is not cleared here.
    State().failSave = RegistrySaveStep::None;
}

ULONGLONG RegistryInjectedFailures() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().injected;
}

void FailRegistrySave(RegistrySaveStep step) {
    std::lock_guard<std::mutex> guard(State().lock);
    // Takes effect on the next SaveRegistry and stays until changed or reset.
    State().failSave = step;
}

std::vector<RegistryCallRecord> RegistryCallLog() {
    std::lock_guard<std::mutex> guard(State().lock);
    // A copy, so the caller can read it after the lock is released while calls keep appending.
    return std::vector<RegistryCallRecord>(State().log.begin(), State().log.end());
}

void ClearRegistryCallLog() {
    std::lock_guard<std::mutex> guard(State().lock);
    // Clears only the log; the handles, the tree and the fault rules stay as they are.
    State().log.clear();
}

}  // namespace sim
