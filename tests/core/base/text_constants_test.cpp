#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "core/base/config.h"
#include "core/base/digest.h"
#include "core/base/drm_constants.h"
#include "core/base/file_locations.h"
#include "core/base/text_templates.h"
#include "core/base/url_constants.h"
#include "support/test_support.h"

TEST(TextTemplates, ClientAccessPolicyIsByteExact) {
  std::string policy = kClientAccessPolicyXml;
  EXPECT_EQ(policy.size(), 326u);
  char hex[33];
  Utils::Md5HexToBuffer(policy.c_str(), hex);
  EXPECT_STREQ(hex, "a9bfb9788f86e3c199c219eb9ea6dd3d");
  EXPECT_TRUE(policy.ends_with("</access-policy>\n"));
  EXPECT_EQ(policy.find('\r'), std::string::npos);
}

TEST(TextTemplates, DrmMarkupLengths) {
  EXPECT_EQ(std::strlen(kDashCencContentProtection), 240u);
  std::string cenc = kDashCencContentProtection;
  EXPECT_EQ(cenc.find('\n'), std::string::npos);
  // Three empty elements back to back: CENC, then the Widevine and
  // PlayReady system ids.
  EXPECT_TRUE(cenc.starts_with("<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cenc\"/>"));
  EXPECT_EQ(cenc.find("/><ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"/>"), 78u);
  EXPECT_TRUE(cenc.ends_with("<ContentProtection schemeIdUri=\"urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95\"/>"));
  EXPECT_EQ(std::strlen(kPlayReadyHeaderCtrTemplate), 222u);
  EXPECT_EQ(std::strlen(kPlayReadyHeaderCbcsTemplate), 196u);
  std::string cbcs = kPlayReadyHeaderCbcsTemplate;
  EXPECT_NE(cbcs.find("version=\"4.3.0.0\""), std::string::npos);
  EXPECT_EQ(cbcs.find("CHECKSUM"), std::string::npos);
  EXPECT_NE(std::string(kPlayReadyHeaderCtrTemplate).find("<CHECKSUM>$1</CHECKSUM>"), std::string::npos);
}

// The HLS pull client matches these texts at the start of a line or an
// attribute: each must be the tag or attribute name as RFC 8216 writes it.
TEST(TextTemplates, HlsListTagsAreTheStandardsTexts) {
  const HlsListTags& t = kHlsListTags;
  const std::pair<std::string_view, std::string_view> rows[] = {
      {t.inf, "#EXTINF:"},
      {t.stream_inf, "#EXT-X-STREAM-INF:"},
      {t.end_list, "#EXT-X-ENDLIST"},
      {t.target_duration, "#EXT-X-TARGETDURATION:"},
      {t.media_sequence, "#EXT-X-MEDIA-SEQUENCE:"},
      {t.key, "#EXT-X-KEY:"},
      {t.method, "METHOD="},
      {t.uri, "URI="},
      {t.iv, "IV="},
      {t.map, "#EXT-X-MAP:"},
      {t.media, "#EXT-X-MEDIA:"},
      {t.type, "TYPE="},
      {t.daterange, "#EXT-X-DATERANGE:"},
      {t.cue_out, "#EXT-X-CUE-OUT"},
      {t.cue_in, "#EXT-X-CUE-IN"},
      {t.splicepoint_scte35, "#EXT-X-SPLICEPOINT-SCTE35:"},
      {t.scte35_cmd, "SCTE35-CMD="},
      {t.scte35_out, "SCTE35-OUT="},
      {t.scte35_in, "SCTE35-IN="},
      {t.duration, "DURATION="},
  };
  for (const auto& [tag, text] : rows) EXPECT_EQ(tag, text);
}

TEST(TextTemplates, HlsListTagsMatchTheStartOfLinesExactly) {
  std::string_view line = "#EXT-X-TARGETDURATION:6";
  ASSERT_TRUE(line.starts_with(kHlsListTags.target_duration));
  EXPECT_EQ(line.substr(kHlsListTags.target_duration.size()), "6");
  EXPECT_FALSE(std::string_view("#ext-x-targetduration:6").starts_with(kHlsListTags.target_duration));
  EXPECT_TRUE(std::string_view("#EXT-X-CUE-OUT").starts_with(kHlsListTags.cue_out));
  EXPECT_TRUE(std::string_view("#EXT-X-CUE-OUT:30").starts_with(kHlsListTags.cue_out));
}

TEST(DrmConstants, CpixDefaultsFailClearlyUntilConfigured) {
  std::string url = kDefaultCpixKeyServerUrl;
  EXPECT_TRUE(url.ends_with("/KeyGenerator/cpix.aspx"));
  EXPECT_NE(url.find(".invalid/"), std::string::npos);
  EXPECT_EQ(std::string(kWidevineTrackTypes[0]) + kWidevineTrackTypes[1].data() + kWidevineTrackTypes[2].data(),
            "AUDIOSDHD");
}

TEST(DrmConstants, KeyOsCertificateComesFromTheConfigurationDirectory) {
  test::TempDir dir;
  std::string option = "--conf-dir=" + dir.path();
  char prog[] = "tarvex";
  char* argv[] = {prog, option.data()};
  ASSERT_TRUE(ParseCommandLine(2, argv));
  EXPECT_EQ(LoadKeyOsCpixCertificate(), "");
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
  test::WriteFile(dir.File("keyos-cpix-signer.pem"), pem);
  EXPECT_EQ(GetKeyOsCpixCertificateFilePath(), dir.File("keyos-cpix-signer.pem"));
  EXPECT_EQ(LoadKeyOsCpixCertificate(), pem + "\n");
}
