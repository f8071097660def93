// Registry store: parameter reads and writes over the product and Parameters keys, and the
// key-path operations beneath them.
#include "config/registry_store.h"

#include "platform/kernel.h"

const CHAR kProductKeyPath[] = TRELLANE_PRODUCT_KEY_PATH;

namespace {

// "<service key path>\Parameters". Written by RegistryStoreStart and RegistryStoreStop only,
// which driver load and unload run alone; read-only in between.
CHAR parametersKeyPath[kKeyPathMaxChars + 1];

// A key of at most 255 characters has at most this many levels ("\a\b..." takes two
// characters a level).
constexpr ULONG kMaxKeyLevels = (kKeyPathMaxChars + 1) / 2;

// The whole record a read takes in: the 12-byte header and up to kValueDataMaxBytes of data.
constexpr ULONG kPartialRecordBytes = 528;
constexpr ULONG kPartialHeaderBytes = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
static_assert(kPartialRecordBytes - kPartialHeaderBytes == kValueDataMaxBytes, "record = header + data");

bool HasText(const CHAR* text) { return text != nullptr && text[0] != 0; }

// The length of `text` when it is at most `limit` characters, else limit + 1; never reads
// further than that.
ULONG BoundedLength(const CHAR* text, ULONG limit) {
    ULONG n = 0;
    while (n <= limit && text[n] != 0) ++n;
    return n;
}

// Characters of "<keyPath>\<subKeyName>" (or of keyPath alone), or kKeyPathMaxChars + 1 when
// that would not fit.
ULONG FullPathChars(const CHAR* keyPath, const CHAR* subKeyName) {
    ULONG chars = BoundedLength(keyPath, kKeyPathMaxChars);
    if (HasText(subKeyName)) chars += 1 + BoundedLength(subKeyName, kKeyPathMaxChars);
    return chars > kKeyPathMaxChars ? kKeyPathMaxChars + 1 : chars;
}

// A path or name widened for a kernel call: the terminated text and the counted string over it.
struct WideName {
    WCHAR text[kKeyPathMaxChars + 1];
    UNICODE_STRING string;
};
static_assert(kValueNameMaxChars == kKeyPathMaxChars, "one buffer size serves paths and names");

// Widens "<first>\<second>" (or `first` alone when `second` has no text) through the "%S"
// conversion.
NTSTATUS Widen(WideName* name, const CHAR* first, const CHAR* second, ULONG maxChars) {
    ULONG chars = HasText(second) ? FullPathChars(first, second) : BoundedLength(first, maxChars);
    if (chars > maxChars) return STATUS_NAME_TOO_LONG;
    INT n = HasText(second) ? _snwprintf(name->text, maxChars + 1, W16("%S\\%S"), first, second)
                            : _snwprintf(name->text, maxChars + 1, W16("%S"), first);
    // The formatter leaves the buffer unterminated when the text fills it exactly and returns a
    // negative count when it had to cut; neither kind of text may reach a kernel call.
    if (n < 0 || (ULONG)n > maxChars) return STATUS_NAME_TOO_LONG;
    name->text[n] = 0;
    RtlInitUnicodeString(&name->string, name->text);
    return STATUS_SUCCESS;
}

// A full key path starts at the root of the object namespace.
NTSTATUS WidenKeyPath(WideName* name, const CHAR* keyPath, const CHAR* subKeyName) {
    if (keyPath == nullptr || keyPath[0] != '\\') return STATUS_INVALID_PARAMETER;
    return Widen(name, keyPath, subKeyName, kKeyPathMaxChars);
}

NTSTATUS WidenValueName(WideName* name, const CHAR* valueName) {
    if (valueName == nullptr) return STATUS_INVALID_PARAMETER;
    return Widen(name, valueName, nullptr, kValueNameMaxChars);
}

VOID InitKeyAttributes(OBJECT_ATTRIBUTES* attributes, PUNICODE_STRING path) {
    InitializeObjectAttributes(attributes, path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
}

NTSTATUS OpenKey(PUNICODE_STRING path, ACCESS_MASK desiredAccess, HANDLE* key) {
    OBJECT_ATTRIBUTES attributes;
    InitKeyAttributes(&attributes, path);
    return ZwOpenKey(key, desiredAccess, &attributes);
}

NTSTATUS CreateKey(PUNICODE_STRING path, ACCESS_MASK desiredAccess, HANDLE* key, ULONG* disposition) {
    OBJECT_ATTRIBUTES attributes;
    InitKeyAttributes(&attributes, path);
    return ZwCreateKey(key, desiredAccess, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
}

// The first `chars` characters of a widened path: a counted string needs no terminator, so
// every ancestor is a prefix of the one buffer.
UNICODE_STRING Prefix(const WideName& name, ULONG chars) {
    UNICODE_STRING prefix = name.string;
    prefix.Length = (USHORT)(chars * sizeof(WCHAR));
    return prefix;
}

// Where the ancestor one level above a prefix of `chars` characters ends; 0 at the top.
ULONG ParentChars(const WideName& name, ULONG chars) {
    while (chars > 0 && name.text[--chars] != u'\\') {
    }
    return chars;
}

// Where the level one below a prefix of `chars` characters ends.
ULONG ChildChars(const WideName& name, ULONG chars) {
    ULONG total = name.string.Length / sizeof(WCHAR);
    do {
        ++chars;
    } while (chars < total && name.text[chars] != u'\\');
    return chars;
}

// The ancestors one CreateKeyPath made, held open with DELETE access until the call's
// outcome is known: kept if it succeeds, deleted again (deepest first) if it fails.
struct CreatedAncestors {
    HANDLE keys[kMaxKeyLevels];
    ULONG count = 0;

    NTSTATUS Create(const WideName& name, ULONG chars) {
        UNICODE_STRING prefix = Prefix(name, chars);
        HANDLE key = nullptr;
        ULONG disposition = 0;
        NTSTATUS status = CreateKey(&prefix, DELETE, &key, &disposition);
        if (!NT_SUCCESS(status)) return status;
        if (disposition == REG_CREATED_NEW_KEY && count < kMaxKeyLevels) keys[count++] = key;
        else ZwClose(key);  // someone else made it meanwhile: not ours to take away
        return status;
    }

    VOID Finish(NTSTATUS outcome) {
        while (count > 0) {
            HANDLE key = keys[--count];
            if (!NT_SUCCESS(outcome)) ZwDeleteKey(key);  // empty: the level below went first
            ZwClose(key);
        }
    }
};

NTSTATUS CreateWideKeyPath(const WideName& name, ACCESS_MASK desiredAccess, HANDLE* key) {
    UNICODE_STRING path = name.string;
    NTSTATUS status = CreateKey(&path, desiredAccess, key, nullptr);
    if (status != STATUS_OBJECT_NAME_NOT_FOUND) return status;

    // Some ancestor is missing. Climb to the deepest one whose own parent exists (trying to
    // create each one on the way: that fails without effect while its parent is missing)...
    ULONG total = name.string.Length / sizeof(WCHAR);
    CreatedAncestors created;
    ULONG chars = total;
    do {
        chars = ParentChars(name, chars);
        if (chars == 0) return STATUS_OBJECT_NAME_NOT_FOUND;  // not even the top level exists
        status = created.Create(name, chars);
    } while (status == STATUS_OBJECT_NAME_NOT_FOUND);
    // ...then make the levels below it, down to the key itself.
    while (NT_SUCCESS(status)) {
        chars = ChildChars(name, chars);
        if (chars >= total) break;
        status = created.Create(name, chars);
    }
    if (NT_SUCCESS(status)) status = CreateKey(&path, desiredAccess, key, nullptr);
    created.Finish(status);
    return status;
}

NTSTATUS QueryWideValue(HANDLE key, PUNICODE_STRING valueName, ULONG expectedType, PVOID data, PULONG length) {
    // ULONG-aligned, so that the header can be read in place.
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[kPartialRecordBytes];
    } record;
    ULONG resultLength = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, valueName, KeyValuePartialInformation, &record, sizeof record, &resultLength);
    // The header is there both on success and when only the data did not fit. A value of
    // another type is not the setting asked for, whatever its size.
    if ((NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) && record.info.Type != expectedType)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!NT_SUCCESS(status)) return status;
    ULONG copied = record.info.DataLength < *length ? record.info.DataLength : *length;
    RtlCopyMemory(data, record.bytes + kPartialHeaderBytes, copied);
    *length = copied;
    return STATUS_SUCCESS;
}

// The two keys, in the order they are consulted and written.
const CHAR* const kParameterKeys[] = {kProductKeyPath, parametersKeyPath};

// Whether a read of the value from the product key finds nothing there (and so goes on to the
// Parameters key) or finds exactly `length` bytes of `data` with this type: either way a read
// returns what was just written.
bool ProductKeyReadsAs(const CHAR* subKeyName, PUNICODE_STRING valueName, ULONG type, const VOID* data,
                       ULONG length) {
    WideName path;
    if (!NT_SUCCESS(WidenKeyPath(&path, kProductKeyPath, subKeyName))) return false;
    HANDLE key = nullptr;
    NTSTATUS status = OpenKey(&path.string, KEY_READ, &key);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return true;
    if (!NT_SUCCESS(status)) return false;
    UCHAR stored[kValueDataMaxBytes];
    ULONG storedLength = sizeof stored;
    status = QueryWideValue(key, valueName, type, stored, &storedLength);
    ZwClose(key);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return true;
    return NT_SUCCESS(status) && storedLength == length &&
           (length == 0 || RtlEqualMemory(stored, data, length));
}

// Both full paths must fit before either key is touched, so that a too-long subkey name
// never reads from one key and fails on the other, nor writes one key only.
NTSTATUS CheckParameterPaths(const CHAR* subKeyName) {
    for (const CHAR* keyPath : kParameterKeys)
        if (FullPathChars(keyPath, subKeyName) > kKeyPathMaxChars) return STATUS_NAME_TOO_LONG;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RegistryStoreStart(PCUNICODE_STRING registryPath) {
    PAGED_CODE();
    parametersKeyPath[0] = 0;
    if (registryPath == nullptr || (registryPath->Length != 0 && registryPath->Buffer == nullptr))
        return STATUS_INVALID_PARAMETER;
    ULONG chars = registryPath->Length / sizeof(WCHAR);
    // Paths are narrowed here and widened again character by character at every kernel call;
    // only ASCII makes that round trip on every code page.
    for (ULONG i = 0; i < chars; ++i)
        if (registryPath->Buffer[i] < 0x20 || registryPath->Buffer[i] > 0x7E) return STATUS_OBJECT_NAME_INVALID;
    if (chars == 0 || registryPath->Buffer[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    INT n = _snprintf(parametersKeyPath, sizeof parametersKeyPath, "%.*S\\Parameters", (INT)chars,
                      registryPath->Buffer);
    // As for the wide formatter: no terminator on an exact fit, a negative count on a cut.
    if (n < 0 || (ULONG)n > kKeyPathMaxChars) {
        parametersKeyPath[0] = 0;
        return STATUS_NAME_TOO_LONG;
    }
    parametersKeyPath[n] = 0;
    return STATUS_SUCCESS;
}

VOID RegistryStoreStop() {
    PAGED_CODE();
    parametersKeyPath[0] = 0;
}

const CHAR* ParametersKeyPath() { return parametersKeyPath; }

NTSTATUS ReadParameter(const CHAR* subKeyName, const CHAR* valueName, ULONG expectedType, PVOID data,
                       PULONG length) {
    PAGED_CODE();
    if (parametersKeyPath[0] == 0) return STATUS_INVALID_DEVICE_STATE;
    if (data == nullptr || length == nullptr) return STATUS_INVALID_PARAMETER;
    WideName value;
    NTSTATUS status = WidenValueName(&value, valueName);
    if (NT_SUCCESS(status)) status = CheckParameterPaths(subKeyName);
    if (!NT_SUCCESS(status)) return status;
    for (const CHAR* keyPath : kParameterKeys) {
        WideName path;
        status = WidenKeyPath(&path, keyPath, subKeyName);
        if (!NT_SUCCESS(status)) return status;
        HANDLE key = nullptr;
        status = OpenKey(&path.string, KEY_READ, &key);
        if (NT_SUCCESS(status)) {
            status = QueryWideValue(key, &value.string, expectedType, data, length);
            ZwClose(key);
        }
        // A missing key and a missing value both send the search on to the next key.
        if (status != STATUS_OBJECT_NAME_NOT_FOUND) return status;
    }
    return status;
}

NTSTATUS WriteParameter(const CHAR* subKeyName, const CHAR* valueName, ULONG type, const VOID* data, ULONG length) {
    PAGED_CODE();
    if (parametersKeyPath[0] == 0) return STATUS_INVALID_DEVICE_STATE;
    if (data == nullptr && length != 0) return STATUS_INVALID_PARAMETER;
    WideName value;
    NTSTATUS status = WidenValueName(&value, valueName);
    if (NT_SUCCESS(status)) status = CheckParameterPaths(subKeyName);
    if (!NT_SUCCESS(status)) return status;
    NTSTATUS productStatus = STATUS_SUCCESS;
    for (const CHAR* keyPath : kParameterKeys) {
        WideName path;
        status = WidenKeyPath(&path, keyPath, subKeyName);
        if (!NT_SUCCESS(status)) continue;
        HANDLE key = nullptr;
        status = CreateWideKeyPath(path, KEY_ALL_ACCESS, &key);
        if (NT_SUCCESS(status)) {
            status = ZwSetValueKey(key, &value.string, 0, type, const_cast<PVOID>(data), length);
            ZwClose(key);
        }
        if (keyPath == kProductKeyPath) productStatus = status;
    }
    // A product key we could not write is harmless while it has nothing to say about the value:
    // reads then fall through to the Parameters key just written. One that still answers with
    // something else would win every later read, so the write did not take and must not be
    // reported as done.
    if (NT_SUCCESS(status) && !NT_SUCCESS(productStatus) &&
        !ProductKeyReadsAs(subKeyName, &value.string, type, data, length))
        return productStatus;
    return status;
}

NTSTATUS OpenKeyPath(const CHAR* keyPath, ACCESS_MASK desiredAccess, HANDLE* key) {
    PAGED_CODE();
    *key = nullptr;
    WideName path;
    NTSTATUS status = WidenKeyPath(&path, keyPath, nullptr);
    if (!NT_SUCCESS(status)) return status;
    return OpenKey(&path.string, desiredAccess, key);
}

NTSTATUS CreateKeyPath(const CHAR* keyPath, ACCESS_MASK desiredAccess, HANDLE* key) {
    PAGED_CODE();
    *key = nullptr;
    WideName path;
    NTSTATUS status = WidenKeyPath(&path, keyPath, nullptr);
    if (!NT_SUCCESS(status)) return status;
    return CreateWideKeyPath(path, desiredAccess, key);
}

NTSTATUS DeleteKeyPath(const CHAR* keyPath) {
    PAGED_CODE();
    HANDLE key = nullptr;
    NTSTATUS status = OpenKeyPath(keyPath, DELETE, &key);
    if (!NT_SUCCESS(status)) return status;
    return DeleteOpenKey(key);
}

NTSTATUS QueryValueData(HANDLE key, const CHAR* valueName, ULONG expectedType, PVOID data, PULONG length) {
    PAGED_CODE();
    if (data == nullptr || length == nullptr) return STATUS_INVALID_PARAMETER;
    WideName value;
    NTSTATUS status = WidenValueName(&value, valueName);
    if (!NT_SUCCESS(status)) return status;
    return QueryWideValue(key, &value.string, expectedType, data, length);
}

NTSTATUS SetValueData(HANDLE key, const CHAR* valueName, ULONG type, const VOID* data, ULONG length) {
    PAGED_CODE();
    if (data == nullptr && length != 0) return STATUS_INVALID_PARAMETER;
    WideName value;
    NTSTATUS status = WidenValueName(&value, valueName);
    if (!NT_SUCCESS(status)) return status;
    return ZwSetValueKey(key, &value.string, 0, type, const_cast<PVOID>(data), length);
}

NTSTATUS DeleteOpenKey(HANDLE key) {
    PAGED_CODE();
    NTSTATUS status = ZwDeleteKey(key);
    ZwClose(key);
    return status;
}
