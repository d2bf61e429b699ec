/*
 * User exits of the RADIUS server: the interface for customer routines.
 *
 * A user exit is a function in a shared library, named in the server configuration by the
 * keys "<point>-exit-dll-name" and "<point>-exit-function-name" (points: pre-auth,
 * proxy-pre-auth, auth, proxy-post-auth, pre-acct, proxy-acct, acct-start, acct-stop). The
 * server loads the library with dlopen(RTLD_NOW | RTLD_GLOBAL), finds the function by its
 * unmangled name (declare it extern "C" in C++) and calls it with the address of an
 * ExitParameterBlock. The function's own return value is not used; it answers through
 * returnCode.
 *
 * returnCode is 0 (RADIUS_EXIT_DONE) on entry. A routine that returns without setting it has
 * answered DONE: at the auth point that makes the reply an Access-Accept whatever the password
 * check decided, so an auth routine that does nothing lets every login in. Set
 * RADIUS_EXIT_CONTINUE to leave the server's own decision standing.
 *
 * Build a library from exit.c with this header's directory and unixODBC's headers:
 *
 *     cc -shared -fPIC -I/usr/local/include -o libexit.so exit.c
 *
 * The routine runs inside a serving process under a time limit ("<point>-exit-timeout",
 * seconds; 0 or less means none). A routine that runs out of time or faults (SIGSEGV) is cut
 * off, counts as RADIUS_EXIT_FAILURE and the serving process is replaced after it has answered
 * the request, so the routine must not rely on state kept between calls being intact.
 */
#ifndef RADIUS_EXIT_H
#define RADIUS_EXIT_H

#include <sqltypes.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One RADIUS packet as it is on the wire (RFC 2865 section 3): code, identifier, length,
 * authenticator, attributes. The server owns data; the routine may rewrite its bytes and may
 * shorten the packet by lowering length (to no less than 20), but must neither free nor
 * replace data, nor write past the length it was given. A packet whose length ends outside
 * 20..(given length) is not taken back.
 */
typedef struct ExitBuffer {
    char *data;
    int length;
} ExitBuffer;

/* Values of returnCode. Any other value is treated like RADIUS_EXIT_CONTINUE. */
#define RADIUS_EXIT_FAILURE (-1) /* reject or drop the request, as the point decides */
#define RADIUS_EXIT_DONE 0       /* take back both packets; the reply gets the point's code */
#define RADIUS_EXIT_CONTINUE 1   /* carry on as if no exit were configured */
#define RADIUS_EXIT_STOP 2       /* answer now with the reply (taken back) as it stands */

/*
 * The block handed to the routine. Texts are NUL-terminated and owned by the server; a field
 * that does not apply is NULL. The routine may point userID (read back after the auth exit)
 * and errorText at texts of its own, which must stay valid after it returns.
 */
typedef struct ExitParameterBlock {
    ExitBuffer receivedPacket; /* the request (or, at proxy-post-auth, the remote answer) */
    ExitBuffer responsePacket; /* the reply being built, encoded just before the call */
    char *nasAddress;          /* dotted-quad address of the NAS's client entry, or NULL */
    int nasVendorId;           /* that entry's vendor id, 0 without an entry */
    char *userID;              /* subscriber id, NULL when unknown */
    char *userName;            /* user part of the login (upper case), NULL when empty */
    char *realm;               /* realm of the login (upper case), NULL without user name */
    int returnCode;            /* set by the routine; 0 on entry */
    char *errorText;           /* may be set by the routine with RADIUS_EXIT_FAILURE */
    SQLHDBC *dbConnection;     /* address of the server's ODBC connection handle; the
                                  handle is SQL_NULL_HDBC while the server is unconnected */
} ExitParameterBlock;

/* The type of a user-exit routine. */
typedef void RadiusExitRoutine(ExitParameterBlock *block);

#ifdef __cplusplus
}
#endif

#endif /* RADIUS_EXIT_H */
