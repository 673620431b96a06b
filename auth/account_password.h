// An account's own password checked by the system's authentication (PAM),
// as a signer's re-authentication before an approval: the service
// KX2740_PAM_SERVICE (/etc/pam.d/kx2740, which the package installs; without it
// PAM takes its "other" service). The password is only handed to PAM,
// never kept.
#pragma once

#include <string>

inline constexpr const char* KX2740_PAM_SERVICE = "kx2740";

// True when `password` is the password of `account` and the account may
// log in now (PAM's auth and account steps); else false with `why`.
bool check_account_password(const std::string& account, const std::string& password,
                            std::string& why);
