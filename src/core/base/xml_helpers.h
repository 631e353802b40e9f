#pragma once
// Two small accessors over libxml2 trees (SMIL files, DRM key-server
// messages). The tree types stay in libxml2's own headers.
#include <string>

typedef struct _xmlNode xmlNode;

namespace Utils {

// The attribute's value; empty when the attribute is absent.
std::string XmlGetProp(const xmlNode* element, const char* name);
// The first child element (not a deeper descendant) whose name is exactly
// name, case included; null when there is none.
xmlNode* XmlFindChild(const xmlNode* element, const char* name);

}  // namespace Utils
