#include "core/base/xml_helpers.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>

using Utils::XmlFindChild;
using Utils::XmlGetProp;

TEST(XmlHelpers, ChildrenAndAttributes) {
  const char doc_text[] =
      "<smil><head/><body><switch><video src=\"a.mp4\" system-bitrate=\"800000\"/></switch>"
      "<Video src=\"upper\"/><!-- c --><video src=\"b.mp4\"/></body></smil>";
  xmlDoc* doc = xmlReadMemory(doc_text, static_cast<int>(std::strlen(doc_text)), "x.xml", nullptr, XML_PARSE_NONET);
  ASSERT_NE(doc, nullptr);
  xmlNode* root = xmlDocGetRootElement(doc);
  xmlNode* body = XmlFindChild(root, "body");
  ASSERT_NE(body, nullptr);
  // Grandchildren are not searched; names compare with case.
  EXPECT_EQ(XmlFindChild(root, "switch"), nullptr);
  xmlNode* video = XmlFindChild(body, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(XmlGetProp(video, "src"), "b.mp4");
  EXPECT_EQ(XmlGetProp(XmlFindChild(body, "Video"), "src"), "upper");
  EXPECT_EQ(XmlGetProp(XmlFindChild(XmlFindChild(body, "switch"), "video"), "system-bitrate"), "800000");
  EXPECT_EQ(XmlGetProp(video, "missing"), "");
  EXPECT_EQ(XmlFindChild(body, "audio"), nullptr);
  EXPECT_EQ(XmlFindChild(nullptr, "x"), nullptr);
  EXPECT_EQ(XmlGetProp(nullptr, "x"), "");
  xmlFreeDoc(doc);
}
