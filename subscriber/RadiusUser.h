// The subscriber of one request: the login split into user name and realm (upper case), a
// value-added-service (VAS) order login recognised by its prefix, and what the store holds.
//   RadiusUser user(ar, errlog, rs);
//   user.setUsernameAndRealm(userName);
//   if (!user.LookupUser()) ... store failed; else if (user.getUsername().isNull()) ... reject
#ifndef SUBSCRIBER_RADIUSUSER_H
#define SUBSCRIBER_RADIUSUSER_H

#include <string_view>

#include "Collectable.h"
#include "RWCString.h"

class ApplicationResource;
class logstream;
class RadiusStorage;

// The parts of a login. The realm is the text after the first "@", else defaultRealm; both
// parts upper case. A user name that starts with the (upper-cased) prefix is a VAS login whose
// order id is the rest of the user name.
struct SubscriberLogin {
    RWCString username;
    RWCString realm;
    int isVasUser = 0;
    RWCString vasOrderId;
};
SubscriberLogin splitLogin(std::string_view name, std::string_view defaultRealm,
                           std::string_view vasPrefix);

class RadiusUser : public RWCollectable {
public:
    RadiusUser(ApplicationResource* resources, logstream* log, RadiusStorage* storage);
    ~RadiusUser() override = default;
    RadiusUser(const RadiusUser&) = delete;
    RadiusUser& operator=(const RadiusUser&) = delete;

    // Reads "default-realm" and "vas-username-prefix".
    void setUsernameAndRealm(const RWCString& name);
    // 1 the store answered (an empty user name afterwards: no usable subscriber), 0 it failed.
    int LookupUser();

    const RWCString& getUserId() const { return userId; }
    const RWCString& getPassword() const { return password; }
    const RWCString& getRealm() const { return realm; }
    const RWCString& getUsername() const { return username; }
    int getActStatus() const { return actStatus; }
    int getNumConcurrentSessions() const { return numConcurrentSessions; }
    const RWCString& getAuthAttrId() const { return authAttrId; }
    const RWCString& getRealmId() const { return realmId; }
    const RWCString& getDealAuthAttrId() const { return dealAuthAttrId; }
    char getUseAuthAttr() const { return useAuthAttr; }
    // The attribute sets an Access-Accept is checked against, by the stored letter: 'N' none,
    // 'B' the subscriber's own then the deal's, 'D' the deal's only, any other the own only.
    enum class AttrSets { None, Both, Deal, Own };
    AttrSets attrSets() const {
        switch (useAuthAttr) {
        case 'N': return AttrSets::None;
        case 'B': return AttrSets::Both;
        case 'D': return AttrSets::Deal;
        default: return AttrSets::Own;
        }
    }
    int getIsVasUser() const { return isVasUser; }
    const RWCString& getHurlRadius() const { return hurlRadius; }
    const RWCString& getVasOrderId() const { return vasOrderId; }
    void setIsVasUser(int vas) { isVasUser = vas; }
    void setVasOrderId(const RWCString& id) { vasOrderId = id; }

private:
    RWCString userId = "-1";
    RWCString password;
    RWCString realm;
    RWCString username;
    int actStatus = 0;
    int numConcurrentSessions = 0;
    RWCString authAttrId;
    RWCString realmId = "-1";
    RWCString dealAuthAttrId;
    // Not 'N', 'B' or 'D': the subscriber's own attribute set applies until a lookup says more.
    char useAuthAttr = ' ';
    logstream* log;
    ApplicationResource* resources;
    RadiusStorage* storage;
    int isVasUser = 0;
    RWCString hurlRadius;
    RWCString vasOrderId;
};

#endif
