#pragma once
// Settings texts carry publish passwords, storage secret keys and access
// tokens; these helpers keep them out of the logs.
#include <string>
#include <string_view>

namespace Utils {

// Whether a member of that name holds a secret: the name contains
// "password", "secret", "token" or "passphrase", or is "key", letters
// compared without regard to case.
bool IsSecretJsonName(std::string_view name);

// The JSON text with the string value of every secret member replaced by
// "***", and of the "value" member that follows a "name" member naming a
// secret in the same object ({"name":"passphrase","value":"..."}). Works on the text itself, so a text that does not parse (cut off,
// damaged) is masked as far as it goes; everything else is kept byte for
// byte, comments included.
std::string MaskJsonSecrets(std::string_view text);

}  // namespace Utils
