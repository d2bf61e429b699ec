/* Cipher library: reference-counted objects, DES and triple DES, a software random-number
 * generator seeded from the kernel and clock jitter, and SHA-1. Plain C interface.
 *
 * Every object is a payload preceded by a private header; callers keep the payload pointer in
 * a handle variable (void*) and release it with Ospa_dispose(&handle). */
#ifndef OSPA_H
#define OSPA_H

#ifdef __cplusplus
extern "C" {
#endif

/* Results. Ospa_des gives OSPA_DES_BLOCK on success, Ospa_shaInit and a finishing Ospa_sha give
 * OSPA_SHA_DIGEST, an absorbing Ospa_sha gives OSPA_SHA_BLOCK. */
#define OSPA_OK 0
#define OSPA_ERR_ARGUMENT (-4)
#define OSPA_ERR_TYPE (-5)
#define OSPA_ERR_MEMORY (-7)
#define OSPA_DES_BLOCK 8
#define OSPA_SHA_DIGEST 20
#define OSPA_SHA_BLOCK 64

/* A type descriptor holds the address of its parent; the root holds null. Each descriptor is
 * declared as a one-element array so that its name can be passed as the type argument. */
typedef struct Ospa_Type {
    const struct Ospa_Type* parent;
} Ospa_Type;

extern const Ospa_Type Ospa_T_OBJECT[1];
extern const Ospa_Type Ospa_T_SW_CONTEXT[1];
extern const Ospa_Type Ospa_T_DES[1];
extern const Ospa_Type Ospa_T_RNG[1];
extern const Ospa_Type Ospa_T_SHA[1];
extern const Ospa_Type Ospa_T_SHA256[1];
extern const Ospa_Type Ospa_T_SHA384[1];
extern const Ospa_Type Ospa_T_SHA512[1];
extern const Ospa_Type Ospa_T_MD5[1];
extern const Ospa_Type Ospa_T_MD2[1];
extern const Ospa_Type Ospa_T_AES[1];
extern const Ospa_Type Ospa_T_RC2[1];
extern const Ospa_Type Ospa_T_RC4[1];
extern const Ospa_Type Ospa_T_RC5W32[1];
extern const Ospa_Type Ospa_T_RC5W64[1];
extern const Ospa_Type Ospa_T_KEY[1];
extern const Ospa_Type Ospa_T_CERT[1];
extern const Ospa_Type Ospa_T_BLOB[1];
extern const Ospa_Type Ospa_T_RSA[1];
extern const Ospa_Type Ospa_T_RSA_PRIVATE_KEY[1];
extern const Ospa_Type Ospa_T_RSA_PUBLIC_KEY[1];
extern const Ospa_Type Ospa_T_DSA[1];
extern const Ospa_Type Ospa_T_DSA_PRIVATE_KEY[1];
extern const Ospa_Type Ospa_T_DSA_PUBLIC_KEY[1];
extern const Ospa_Type Ospa_T_DSA_PARAMS[1];
extern const Ospa_Type Ospa_T_DH[1];
extern const Ospa_Type Ospa_T_DH_PRIVATE_KEY[1];
extern const Ospa_Type Ospa_T_DH_PUBLIC_KEY[1];
extern const Ospa_Type Ospa_T_DH_PARAMS[1];
extern const Ospa_Type Ospa_T_TOKEN[1];
extern const Ospa_Type Ospa_T_P12[1];

/* Objects. */
void* Ospa_new(void** handle, void* context, const Ospa_Type* type, unsigned int size);
void Ospa_dispose(void** handle);
int Ospa_link(void* object);
void Ospa_illegalDispose(void);
int Ospa_getSize(void* object);

/* DES (one key) and triple DES (EDE with two or three keys), ECB when iv is null, else CBC. */
int Ospa_desKey(void** keyHandle, void* context, int flags, const unsigned char* key,
                unsigned int keyLength);
int Ospa_des(void* keyObject, int decrypt, unsigned char* iv, const unsigned char* in,
             unsigned char* out, unsigned int length);

/* Software context and its random-number generator. */
int Ospa_getDefaultContext(void** contextHandle);
int Ospa_newRng(void** rngHandle, void* context, int reseedInterval, int reseedPeriod);
int Ospa_seed(void* rng, const unsigned char* data, int length);
int Ospa_random(void* rng, unsigned char* out, int length);
int Ospa_setRandomParams(void* rng, int reseedInterval, int reseedPeriod);
unsigned char Ospa_nextRandomByte(void* rng);

/* SHA-1. */
int Ospa_shaInit(void** shaHandle, void* context);
int Ospa_sha(void* sha, const unsigned char* data, unsigned int length, unsigned char* digest);

#ifdef __cplusplus
}
#endif

#endif /* OSPA_H */
