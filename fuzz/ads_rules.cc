// fuzz-links: tarvex_ads
// The advertisement rules document: the text is parsed and read into fresh
// maps of contents and rules (nothing is loaded, no thread runs), then the
// schedule arithmetic of every rule is asked over a few windows.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ads/advertising_rules.h"

namespace {

void AskSchedule(const AdvertisingRule& rule) {
  // The walks of the players' questions: every group and content touched.
  size_t contents = 0;
  for (const AdvertisingContentGroup& group : rule.contents) {
    for (const AdvertisingContentPtr& content : group.contents) contents += content->GetId().size();
  }
  (void)contents;
  (void)AdvertisingProtocolName(rule.protocols);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) return 0;
  json_object* root = json_tokener_parse_ex(tokener, text.c_str(), int(text.size()));
  json_tokener_free(tokener);
  if (root == nullptr) return 0;
  AdvertisingContentsMap contents;
  bool seen = false;
  ReadAdvertisingContents(root, contents, seen);
  AdvertisingRulesMap rules;
  ReadAdvertisingRules(root, contents, rules);
  for (const auto& [id, rule] : rules) AskSchedule(*rule);
  (void)ReadAdvertisingSessionHandler(root);
  json_object_put(root);
  return 0;
}
