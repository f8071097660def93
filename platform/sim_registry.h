// Controls of the stand-in's registry for the tests and the host: file load and save, direct
// access without the Zw calls, the open-handle report, fault injection and the call log.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace sim {

// Paths here are narrow UTF-8 text such as "\\Registry\\Machine\\Software\\X"; names compare
// case-insensitively. None of these controls checks the IRQL, injects faults or is logged.

// A fresh tree: \Registry with Machine (SOFTWARE, SYSTEM\CurrentControlSet\Services and
// \Control) and User. Keys still open through a handle read as deleted afterwards. Clears the
// call log. The registry starts out this way.
void ResetRegistry();

// The text form: one "[key path]" line per key, parents before children, siblings sorted
// case-insensitively, then one line per value, sorted the same way:
//   "Name"=dword:00000007          REG_DWORD of exactly 4 bytes
//   "Name"=sz:"text \" \\ \u0001"  REG_SZ holding one terminator at its end and no other
//   "Name"=hex:01,02,ff            REG_BINARY
//   "Name"=hex(N):01,02            any other type or size, N in hexadecimal
// and a blank line between keys. Inside quotes, " and \ are escaped with a backslash, control
// characters and unpaired surrogates are written \uXXXX, other characters as UTF-8. Lines
// starting with ';' are comments when read.
std::string RegistryText();
// Replaces the tree with the one the text describes; on failure the tree is unchanged and
// *error names the line and the fault. Refused while a registry handle is open.
bool RegistryFromText(const std::string& text, std::string* error);
bool LoadRegistry(const std::string& path, std::string* error);
// Writes a temporary file in the target's folder, flushes it to disk, then renames it over the
// target, so the target is either the old file or the complete new one.
bool SaveRegistry(const std::string& path, std::string* error);
enum class RegistrySaveStep;
// The same way of writing for any text file: the target is the old file or the complete new
// one. failAt injects a failure at that step (None: none).
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error, RegistrySaveStep failAt);

// Direct access. Writers create the key and any missing ancestors.
bool RegistryKeyExists(const std::string& path);
void RegistryCreateKey(const std::string& path);
// Removes the key with everything below it; false when it does not exist or is a fixed key.
bool RegistryDeleteTree(const std::string& path);
void RegistrySetValue(const std::string& path, const std::string& name, ULONG type, const std::vector<UCHAR>& data);
void RegistrySetDword(const std::string& path, const std::string& name, ULONG value);
// REG_SZ of the text in UTF-16 with its terminator.
void RegistrySetString(const std::string& path, const std::string& name, const std::string& text);
bool RegistryGetValue(const std::string& path, const std::string& name, ULONG* type, std::vector<UCHAR>* data);
// The value when it is a REG_DWORD of 4 bytes.
std::optional<ULONG> RegistryGetDword(const std::string& path, const std::string& name);
// The text of a REG_SZ value without its terminator.
std::optional<std::string> RegistryGetString(const std::string& path, const std::string& name);
// Names of the subkeys and of the values of a key, in enumeration order (empty if absent).
std::vector<std::string> RegistrySubkeys(const std::string& path);
std::vector<std::string> RegistryValueNames(const std::string& path);

// Handles open right now, and one line per handle: value, key path, access, whether the key
// was deleted. The host fails an unload with handles open; the test harness fails a test.
ULONG RegistryOpenHandles();
std::string RegistryHandleReport();
// Closes every open handle without the checks of ZwClose; the harness uses it after reporting
// a leak so that the next test starts clean. Returns how many it closed.
ULONG CloseAllRegistryHandles();

enum class RegistryCall { OpenKey, CreateKey, QueryValue, SetValue, DeleteValue, DeleteKey, EnumerateKey, Close, Any };
const char* RegistryCallName(RegistryCall call);

// Fault injection. A rule fails calls of one kind (Any: every kind except Close, which cannot
// fail) whose subject contains pathContains, compared case-insensitively (null or empty: every
// path). The subject is the key's full path, followed for the value calls by a backslash and
// the value name, so a rule can single out one value. nth 0 fails every matching call; nth n
// fails only the n-th matching call after the rule is set. The failed call does nothing and
// returns `status`. Rules add up; ResetRegistryFaults drops them all.
void FailRegistryCall(RegistryCall call, const char* pathContains, ULONG nth, NTSTATUS status);
void ResetRegistryFaults();
// Calls refused by fault injection since the process started.
ULONGLONG RegistryInjectedFailures();

// A save step that is to fail (tests of the atomic save); reset by ResetRegistryFaults.
enum class RegistrySaveStep { None, CreateTemporary, Write, Flush, Rename };
void FailRegistrySave(RegistrySaveStep step);

// Every Zw call in order (the last 4096): kind, subject (as for fault injection), desired
// access and object attributes of opens and creates, the disposition of creates, the status.
struct RegistryCallRecord {
    RegistryCall call;
    std::string subject;
    ACCESS_MASK access;
    ULONG attributes;
    ULONG disposition;
    NTSTATUS status;
};
std::vector<RegistryCallRecord> RegistryCallLog();
void ClearRegistryCallLog();

}  // namespace sim
