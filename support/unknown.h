// Unknown: the reference-counted base of every object the port sees (non-delegating IUnknown).
#pragma once

#include "platform/portcls.h"

// The non-delegating half of an aggregatable object.
struct INonDelegatingUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

// Construction takes one reference for the creator, so a creator whose initialisation fails
// releases the object and so destroys it. The last Release sets the count back to 1 (so that
// anything the destructor does with the object cannot bring it to 0 again) and destroys.
// Objects are made with PoolNew and therefore freed with PoolDelete.
class Unknown : public INonDelegatingUnknown {
public:
    // outer: the aggregating object, or null for an object that is its own outer unknown.
    explicit Unknown(PUNKNOWN outer);
    virtual ~Unknown() = default;
    Unknown(const Unknown&) = delete;
    Unknown& operator=(const Unknown&) = delete;

    // Answers IID_IUnknown only; any other id: null and STATUS_INVALID_PARAMETER.
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    PUNKNOWN OuterUnknown() const { return outerUnknown; }
    LONG ReferenceCount() const { return ReadNoFence(&referenceCount); }

protected:
    LONG volatile referenceCount;
    PUNKNOWN outerUnknown;

private:
    // The IUnknown an object without an outer unknown answers through: it forwards to the
    // object's own non-delegating methods. (Reading the non-delegating table as an IUnknown
    // would work on the target's compilers but is not valid C++.)
    struct SelfUnknown final : IUnknown {
        explicit SelfUnknown(Unknown* o) : owner(o) {}
        NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) override {
            return owner->NonDelegatingQueryInterface(interfaceId, object);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return owner->NonDelegatingAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return owner->NonDelegatingRelease(); }
        Unknown* owner;
    };
    SelfUnknown self;
};

// The primary interface's IUnknown methods of an object on this base forward to the outer
// unknown; put this in the class body.
#define IMP_UNKNOWN_FORWARDING                                                                  \
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) override {     \
        return OuterUnknown()->QueryInterface(interfaceId, object);                             \
    }                                                                                           \
    ULONG STDMETHODCALLTYPE AddRef() override { return OuterUnknown()->AddRef(); }              \
    ULONG STDMETHODCALLTYPE Release() override { return OuterUnknown()->Release(); }
