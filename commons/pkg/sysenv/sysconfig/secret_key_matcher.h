// Which configuration keys hold secrets.
//
// A key is secret when its last dotted segment ends, in any letter case, in "key",
// "password", "secret" or "token": shared.security.joinKey, db.password, x.clientSecret
// and y.accessToken are secret; shared.security.joinKeyFile and x.keys are not. Secret
// values print masked, are encrypted in the system file, and are the only values that
// may be read in the older encrypted forms. Pure; thread-safe.
#pragma once

#include <string_view>

namespace ov::sysconfig {

bool DefaultSecretKeyMatcher(std::string_view key);

}  // namespace ov::sysconfig
