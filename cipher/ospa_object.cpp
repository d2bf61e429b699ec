// Reference-counted objects of the cipher library.
#include "ospa_internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {

// The root type has a null initializer, and each other type names the type it is filed under. isA
// compares type pointers exactly, so an object of a subtype never matches its parent type there.
const Ospa_Type Ospa_T_OBJECT[1] = {{nullptr}};
const Ospa_Type Ospa_T_SW_CONTEXT[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_DES[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_RNG[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_SHA[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_SHA256[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_SHA384[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_SHA512[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_MD5[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_MD2[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_AES[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_RC2[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_RC4[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_RC5W32[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_RC5W64[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_KEY[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_CERT[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_BLOB[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_RSA[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_RSA_PRIVATE_KEY[1] = {{Ospa_T_RSA}};
const Ospa_Type Ospa_T_RSA_PUBLIC_KEY[1] = {{Ospa_T_RSA}};
const Ospa_Type Ospa_T_DSA[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_DSA_PRIVATE_KEY[1] = {{Ospa_T_DSA}};
const Ospa_Type Ospa_T_DSA_PUBLIC_KEY[1] = {{Ospa_T_DSA}};
const Ospa_Type Ospa_T_DSA_PARAMS[1] = {{Ospa_T_DSA}};
const Ospa_Type Ospa_T_DH[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_DH_PRIVATE_KEY[1] = {{Ospa_T_DH}};
const Ospa_Type Ospa_T_DH_PUBLIC_KEY[1] = {{Ospa_T_DH}};
const Ospa_Type Ospa_T_DH_PARAMS[1] = {{Ospa_T_DH}};
const Ospa_Type Ospa_T_TOKEN[1] = {{Ospa_T_OBJECT}};
const Ospa_Type Ospa_T_P12[1] = {{Ospa_T_TOKEN}};

}  // extern "C"

namespace ospa {

namespace {
// Called by Ospa_dispose on each freed block; null means no hook.
ReleaseHook releaseHook = nullptr;
}

void setReleaseHook(ReleaseHook hook) { releaseHook = hook; }

ObjectHeader* headerOf(const void* payload) {
    if (payload == nullptr) return nullptr;
    // The header sits directly before the payload, so this is valid only for payloads that
    // Ospa_new returned.
    return reinterpret_cast<ObjectHeader*>(const_cast<char*>(static_cast<const char*>(payload))) -
           1;
}

bool isA(const void* payload, const Ospa_Type* type) {
    const ObjectHeader* h = headerOf(payload);
    return h != nullptr && h->type == type;
}

void setDestructor(void* payload, Destructor destructor) {
    if (ObjectHeader* h = headerOf(payload)) h->destructor = destructor;
}

}  // namespace ospa

using ospa::headerOf;
using ospa::ObjectHeader;

extern "C" void* Ospa_new(void** handle, void* context, const Ospa_Type* type, unsigned int size) {
    // An existing object is reused only when it is large enough and this handle holds its sole
    // reference. Otherwise this handle's reference is dropped. A null context inherits the old
    // object's context.
    if (handle != nullptr && *handle != nullptr) {
        ObjectHeader* old = headerOf(*handle);
        if (context == nullptr) context = old->context;
        if (old->capacity >= size && old->refCount == 1) {
            // Reuse in place; the old object's resources go first so nothing leaks.
            if (old->destructor != nullptr) {
                ospa::Destructor d = old->destructor;
                old->destructor = nullptr;
                // The destructor is cleared before it runs, so it runs once. The old payload bytes
                // and the larger old capacity stay as they were.
                d(*handle);
            }
            old->type = type;
            old->context = context;
            old->refCount = 1;
            return *handle;
        }
        // If the object has other holders, this only decrements the count and leaves their object
        // intact.
        Ospa_dispose(handle);
    }
    void* block = std::malloc(sizeof(ObjectHeader) + static_cast<std::size_t>(size));
    if (block == nullptr) return nullptr;
    // The count starts at 1 with no destructor, and capacity records exactly the requested size.
    auto* h = new (block) ObjectHeader{type, context, size, 1, nullptr};
    void* payload = h + 1;
    // A null handle is allowed; the payload then reaches the caller only through the return value.
    if (handle != nullptr) *handle = payload;
    return payload;
}

extern "C" void Ospa_dispose(void** handle) {
    if (handle == nullptr || *handle == nullptr) return;
    ObjectHeader* h = headerOf(*handle);
    // Only the last reference frees the object, so each Ospa_link needs a matching dispose.
    if (--h->refCount >= 1) return;
    if (h->destructor != nullptr) {
        ospa::Destructor d = h->destructor;
        h->destructor = nullptr;
        d(*handle);
    }
    // explicit_bzero cannot be dropped as a dead store, so key material never outlives the object.
    const std::size_t size = sizeof(ObjectHeader) + h->capacity;
    // The size is computed before the wipe, because the wipe zeroes capacity along with everything
    // else.
    explicit_bzero(h, size);
    // The hook sees the block after the wipe and before free.
    if (ospa::releaseHook != nullptr) ospa::releaseHook(h, size);
    std::free(h);
    *handle = nullptr;
}

extern "C" int Ospa_link(void* object) {
    ObjectHeader* h = headerOf(object);
    if (h == nullptr) return OSPA_ERR_ARGUMENT;
    ++h->refCount;
    return OSPA_OK;
}

extern "C" void Ospa_illegalDispose(void) {}

extern "C" int Ospa_getSize(void* object) {
    const ObjectHeader* h = headerOf(object);
    if (h == nullptr) return OSPA_ERR_ARGUMENT;
    const Ospa_Type* t = h->type;
    // These digest types have fixed sizes. The key and parameter types below instead store their
    // size as the first 32-bit value of the payload.
    if (t == Ospa_T_SHA || t == Ospa_T_SHA256 || t == Ospa_T_MD5) return 64;
    if (t == Ospa_T_MD2) return 16;
    if (t == Ospa_T_RSA_PRIVATE_KEY || t == Ospa_T_RSA_PUBLIC_KEY || t == Ospa_T_DSA_PRIVATE_KEY ||
        t == Ospa_T_DSA_PUBLIC_KEY || t == Ospa_T_DSA_PARAMS || t == Ospa_T_DH_PRIVATE_KEY ||
        t == Ospa_T_DH_PUBLIC_KEY || t == Ospa_T_DH_PARAMS) {
        // Rejects payloads too small to hold that value.
        if (h->capacity < sizeof(std::int32_t)) return OSPA_ERR_ARGUMENT;
        std::int32_t first;
        std::memcpy(&first, object, sizeof first);
        return first;
    }
    return OSPA_ERR_ARGUMENT;
}
