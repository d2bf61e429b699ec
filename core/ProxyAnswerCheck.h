// The relay's check of a remote server's answer before the NAS sees it.
#ifndef CORE_PROXY_ANSWER_CHECK_H
#define CORE_PROXY_ANSWER_CHECK_H

#include <netinet/in.h>

#include "MessageAuthenticator.h"
#include "ProxyState.h"

class RadiusPacket;

// 1 when the Response Authenticator of a remote server's answer (an Access-Accept, -Reject or
// -Challenge, as received) is MD5 over the answer with requestAuthenticator in its
// authenticator field, followed by the remote server's secret (RFC 2865 section 3), and a
// Message-Authenticator it carries is right under that secret and authenticator; else 0.
// When the Response Authenticator is right, messageAuthenticator (if given) gets what the
// Message-Authenticator check found.
int verifyProxyResponse(const RadiusPacket* response, const char* requestAuthenticator,
                        const char* secret, int secretLen,
                        MessageAuthenticatorCheck* messageAuthenticator = nullptr);

// The relay's check of a remote server's answer before the NAS sees it: it must come from
// the address and port a request was forwarded to (the authentication port for an
// Access-Accept, -Reject or -Challenge, the accounting port for an Accounting-Response) and
// verify (verifyProxyResponse) under the secret of the proxy-list entry (realm) the request
// was forwarded for, over the authenticator of a request recorded as forwarded there with
// the answer's identifier and the Proxy-State rebuilt from ps (the one the NAS sent for an
// Access-Request, the one we signed an Accounting-Request with). It must also fit that
// request: an Access-Accept, -Reject or -Challenge an Access-Request, an Accounting-Response
// an Accounting-Request; no newer request from the same NAS address and port (forwarded or
// not, see noteRequest) may have taken the Identifier over (with another Request
// Authenticator); the request was forwarded at most 30 seconds ago; and no answer was relayed
// for that forward yet. One that does not is logged and gives 0: as one with a bad authenticator
// when no such forward signs it, else with what it failed.
int checkProxyResponse(const RadiusPacket* response, const ProxyStruct& ps,
                       const sockaddr_in& source);

#endif
