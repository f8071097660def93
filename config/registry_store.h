// Registry store: the driver's settings under the product key and the service's Parameters
// key, and the key-path operations (open, create with missing ancestors, delete) that the
// endpoint names use too.
#pragma once

#include "platform/nt_types.h"
#include "platform/registry.h"
#include "platform/strings.h"

// Every setting is looked for under the product key first, then under the Parameters key;
// writes go to both, product key first. Driver-wide values sit in the key itself, per-cable
// values in a subkey ("Cable 1", "Cable 2", ...).
#define TRELLANE_PRODUCT_KEY_PATH "\\Registry\\Machine\\Software\\Morvell\\Trellane\\4"
extern const CHAR kProductKeyPath[];

// Bounds of the store's buffers. A longer path or name is refused with STATUS_NAME_TOO_LONG,
// never cut: a cut path names a parent key, and the write would land there.
constexpr ULONG kKeyPathMaxChars = 255;    // a full key path, subkey included
constexpr ULONG kValueNameMaxChars = 255;
constexpr ULONG kValueDataMaxBytes = 516;  // what a read takes: 528 bytes of record less its 12-byte header

// Paths and names are narrow ASCII text; they are widened only at the kernel calls. Every key
// is opened as a kernel handle (control requests run in the caller's process, whose own handle
// table the caller could use to close or swap a key under us), and every handle the store opens
// for itself is closed on every path. All of it runs at PASSIVE_LEVEL and takes no lock:
// callers serialise where they need to.

// Passive level, at driver load before any read or write: remembers the Parameters key path,
// the service key path the system passed to the driver's entry followed by \Parameters. The
// registry path is counted and need not be terminated. STATUS_NAME_TOO_LONG when the result
// would pass kKeyPathMaxChars, STATUS_OBJECT_NAME_INVALID for characters outside printable
// ASCII; either way the store stays unstarted.
NTSTATUS RegistryStoreStart(PCUNICODE_STRING registryPath);
// Passive level, at driver unload: forgets the path, so the next load starts afresh.
VOID RegistryStoreStop();
// The Parameters key path; empty while the store is not started.
const CHAR* ParametersKeyPath();

// Passive level. Reads a value of the given registry type (REG_DWORD for every parameter of
// the driver): from the product key, and only if the key or the value is not found there,
// from the Parameters key. A value stored with another type is treated as absent, so a string
// where a number belongs falls back to the next key and then to the caller's default instead
// of being taken for a number. *length is the size of `data` on entry and the number of bytes
// copied on success (the stored size when that is smaller; the bytes past it are left alone).
// STATUS_OBJECT_NAME_NOT_FOUND when neither key holds it; STATUS_BUFFER_OVERFLOW for a value
// longer than kValueDataMaxBytes; STATUS_INVALID_DEVICE_STATE before RegistryStoreStart. The
// first key that answers anything but not-found ends the search. subKeyName null or empty:
// the key itself.
NTSTATUS ReadParameter(const CHAR* subKeyName, const CHAR* valueName, ULONG expectedType, PVOID data, PULONG length);

// Passive level. Writes the value under both keys, product key first, creating missing keys.
// Both writes are always tried; the status is the Parameters key's, so a product key that
// refuses writes does not fail the setting. Names that do not fit are refused before anything
// is written. Keys a write creates stay when the value write itself then fails: an empty key
// reads as a missing value, so nothing half-written is left.
NTSTATUS WriteParameter(const CHAR* subKeyName, const CHAR* valueName, ULONG type, const VOID* data, ULONG length);

// Passive level. *key is a kernel handle for the caller to close on success, null on failure.
NTSTATUS OpenKeyPath(const CHAR* keyPath, ACCESS_MASK desiredAccess, HANDLE* key);

// Passive level. Opens the key, or creates it together with every missing ancestor. When a
// level fails after others were created, the ones this call created are deleted again,
// deepest first: a failed call leaves the registry as it found it, with no chain of empty keys
// behind. Keys that existed before are never touched. *key as for OpenKeyPath.
NTSTATUS CreateKeyPath(const CHAR* keyPath, ACCESS_MASK desiredAccess, HANDLE* key);

// Passive level. Deletes a key that has no subkeys (its values go with it) and closes the
// handle it used for that.
NTSTATUS DeleteKeyPath(const CHAR* keyPath);

// Passive level. The value of an open key, with the type and length rules of ReadParameter
// (another type reads as STATUS_OBJECT_NAME_NOT_FOUND).
NTSTATUS QueryValueData(HANDLE key, const CHAR* valueName, ULONG expectedType, PVOID data, PULONG length);

// Passive level. Writes a value of an open key; a name past kValueNameMaxChars is refused
// before anything is written.
NTSTATUS SetValueData(HANDLE key, const CHAR* valueName, ULONG type, const VOID* data, ULONG length);

// Passive level. Deletes an open key (it must have no subkeys) and closes its handle, whether
// or not the deletion succeeded: a deleted key's handle stays open until it is closed, so a
// caller that only deleted would leak it. The status is the deletion's.
NTSTATUS DeleteOpenKey(HANDLE key);
