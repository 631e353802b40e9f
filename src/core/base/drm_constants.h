#pragma once
// Fixed texts of the DRM subsystem.
#include <string>
#include <string_view>

// PlayReady header objects; "$0" becomes the Base64 key id and "$1" the key
// checksum.
inline constexpr char kPlayReadyHeaderCtrTemplate[] =
    "<WRMHEADER xmlns=\"http://schemas.microsoft.com/DRM/2007/03/PlayReadyHeader\" version=\"4.0.0.0\">"
    "<DATA><PROTECTINFO><KEYLEN>16</KEYLEN><ALGID>AESCTR</ALGID></PROTECTINFO>"
    "<KID>$0</KID><CHECKSUM>$1</CHECKSUM></DATA></WRMHEADER>";
inline constexpr char kPlayReadyHeaderCbcsTemplate[] =
    "<WRMHEADER xmlns=\"http://schemas.microsoft.com/DRM/2007/03/PlayReadyHeader\" version=\"4.3.0.0\">"
    "<DATA><PROTECTINFO><KIDS><KID ALGID=\"AESCBC\" VALUE=\"$0\"></KID></KIDS></PROTECTINFO></DATA>"
    "</WRMHEADER>";

// The CPIX key service used when a key server of that kind has no URL. No
// provider is built in: the host fails clearly until a key-server setting
// names one. Request parameters follow "?" (or "&" when a query is there).
inline constexpr char kDefaultCpixKeyServerUrl[] = "https://cpix-key-server.invalid/KeyGenerator/cpix.aspx";

// assetType of a live asset created on a key server of the /cei/v2.0/assets
// kind.
inline constexpr char kLiveAssetType[] = "DTV";

// The Widevine key request lists its tracks in this order.
inline constexpr std::string_view kWidevineTrackTypes[] = {"AUDIO", "SD", "HD"};
inline constexpr size_t kWidevineTrackTypeCount = 3;

// The KeyOS key service's signer certificate (PEM) against which signed CPIX
// answers are checked. None is built in: the operator supplies it as
// "keyos-cpix-signer.pem" in the configuration directory. Empty when the file
// is absent or unreadable, and the check then fails. Lines end with LF.
std::string LoadKeyOsCpixCertificate();
