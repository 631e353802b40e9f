#include "core/base/xml_helpers.h"

#include <libxml/tree.h>

#include <cstring>

namespace Utils {

std::string XmlGetProp(const xmlNode* element, const char* name) {
  if (element == nullptr || name == nullptr) return std::string();
  xmlChar* value = xmlGetProp(element, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return std::string();
  std::string result(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return result;
}

xmlNode* XmlFindChild(const xmlNode* element, const char* name) {
  if (element == nullptr || name == nullptr) return nullptr;
  for (xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && child->name != nullptr &&
        std::strcmp(reinterpret_cast<const char*>(child->name), name) == 0) {
      return child;
    }
  }
  return nullptr;
}

}  // namespace Utils
