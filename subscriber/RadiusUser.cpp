/*
 * Splits a login into an upper-case user name and realm, marks a value-added-service (VAS) order
 * login by its configured prefix, and fills a RadiusUser from the store. setUsernameAndRealm must
 * run before LookupUser: it sets the user name, realm and VAS fields that the lookup sends to the
 * store. The realm settings come from one process-wide cache that is read again only when the
 * configuration manager or its change count differs. LookupUser sends VAS logins to LookupVasUser
 * and all others to LookupUser.
 */
#include "RadiusUser.h"

#include "ApplicationResource.h"
#include "RadiusStorage.h"
#include "StorageSettings.h"
#include "StoredText.h"
#include "logstream.h"

SubscriberLogin splitLogin(std::string_view name, std::string_view defaultRealm,
                           std::string_view vasPrefix) {
    SubscriberLogin login;
    // Only the first "@" splits: "ann@north@x" gives user name "ann" and realm "north@x".
    size_t at = name.find('@');
    if (at != std::string_view::npos) {
        login.username = RWCString(name.substr(0, at));
        login.realm = RWCString(name.substr(at + 1));
    } else {
        login.username = RWCString(name);
        login.realm = RWCString(defaultRealm);
    }
    login.username.toUpper();
    login.realm.toUpper();
    RWCString prefix(vasPrefix);
    // Both sides are upper case by now, so a prefix set as "vas" matches a login typed "Vas…".
    prefix.toUpper();
    // Compared over the prefix's length only when the name is that long.
    if (login.username.size() >= prefix.size() &&
        login.username.compare(0, prefix.size(), prefix) == 0) {
        login.isVasUser = 1;
        // With prefix "VAS", user name "VAS1234" gives order id "1234".
        login.vasOrderId = RWCString(login.username.substr(prefix.size()));
    }
    return login;
}

RadiusUser::RadiusUser(ApplicationResource* resources_, logstream* log_, RadiusStorage* storage_)
    : log(log_), resources(resources_), storage(storage_) {}

namespace {

// The realm settings as read last, kept while the configuration stays as it was then: every
// request reads them.
struct RealmSettings {
    const configMgr* manager = nullptr;
    unsigned long long changes = 0;
    RWCString defaultRealm, prefix;
};

const RealmSettings& realmSettings(const ApplicationResource& resources) {
    // One copy for the whole process, shared by every RadiusUser.
    static RealmSettings kept;
    const configMgr* manager = &resources.getManager();
    // A different manager object or a changed count makes both texts be read again; otherwise the
    // kept texts are returned unread.
    if (kept.manager != manager || kept.changes != configMgr::changes()) {
        kept.defaultRealm = settingText(resources, subscriber_keys::DEFAULT_REALM);
        kept.prefix = settingText(resources, subscriber_keys::VAS_USERNAME_PREFIX);
        kept.manager = manager;
        kept.changes = configMgr::changes();
    }
    return kept;
}

}  // namespace

void RadiusUser::setUsernameAndRealm(const RWCString& name) {
    SubscriberLogin login;
    if (resources) {
        const RealmSettings& s = realmSettings(*resources);
        login = splitLogin(name, s.defaultRealm, s.prefix);
    } else {
        login = splitLogin(name, {}, {});
    }
    username = login.username;
    realm = login.realm;
    setIsVasUser(login.isVasUser);
    setVasOrderId(login.vasOrderId);
}

int RadiusUser::LookupUser() {
    if (!storage) return 0;
    // A VAS lookup does not give these subscriber fields, so they are reset: values from an
    // earlier lookup do not carry over. The realm id becomes empty here, not its initial "-1".
    if (isVasUser) {
        actStatus = 0;
        numConcurrentSessions = 0;
        authAttrId = "";
        realmId = "";
        RWCString orderId = vasOrderId;
        if (storage->LookupVasUser(orderId, username, password, userId, dealAuthAttrId, useAuthAttr,
                                   hurlRadius) == 0) {
            if (log)
                log->level(400) << "Lookup failed for VAS user and order: "
                                << storedtext::forLog(username) << "/"
                                << storedtext::forLog(orderId) << std::endl;
            return 0;
        }
        return 1;
    }
    // The store's answer is returned unchanged.
    return storage->LookupUser(username, realm, password, actStatus, authAttrId,
                               numConcurrentSessions, userId, realmId, dealAuthAttrId, useAuthAttr);
}
