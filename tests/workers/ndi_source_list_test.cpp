// The NDI source list message and its JSON reply.
#include "workers/ndi_source_list.h"

#include <gtest/gtest.h>

#include <sstream>

#include "workers/pipe_messages.h"

namespace {

std::string ListBody(const std::vector<std::pair<std::string, std::string>>& sources) {
  std::string out(5, '\0');
  out[0] = 20;
  PutLE(reinterpret_cast<uint8_t*>(out.data()) + 1, sources.size(), 4);
  for (const auto& [name, url] : sources) {
    for (const std::string* text : {&name, &url}) {
      std::string count(8, '\0');
      PutLE(reinterpret_cast<uint8_t*>(count.data()), text->size(), 8);
      out += count + *text;
    }
  }
  return out;
}

TEST(NdiSourceListTest, BodiesAndTheirReplies) {
  const std::string two = ListBody({{"A (Cam)", "10.0.0.1:5961"}, {"B (Cam)", ""}});
  struct Case {
    const char* label;
    std::string body;
    bool done;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"two sources", two, true,
       R"J({"ndi_sources":[{"name":"A (Cam)","url_address":"10.0.0.1:5961"},{"name":"B (Cam)","url_address":""}]})J"},
      {"none", ListBody({}), true, R"J({"ndi_sources":[]})J"},
      {"escaped", ListBody({{"Q\"\\", "x"}}), true, R"J({"ndi_sources":[{"name":"Q\"\\","url_address":"x"}]})J"},
      {"cut inside the second name", two.substr(0, two.size() - 10), false, ""},
      {"count beyond the sources", ListBody({{"A", "B"}}).replace(1, 1, "\x02"), false, ""},
      {"string count beyond the body", ListBody({{"A", "B"}}).replace(5, 1, "\x7f"), false, ""},
      {"another type", std::string("\x11") + two.substr(1), false, ""},
      {"empty", std::string(), false, ""},
  };
  for (const Case& c : cases) {
    NDISourceListPipeReader reader(1, nullptr);
    EXPECT_EQ(reader.ParseBody(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size()), c.done) << c.label;
    std::ostringstream out;
    EXPECT_EQ(reader.WriteJson(out), c.done) << c.label;
    EXPECT_EQ(out.str(), c.json) << c.label;
  }
}

TEST(NdiSourceListTest, ListingFailsWhenTheWorkerProgramIsMissing) {
  // The test program's directory has no tarvex_ndi.
  std::string json;
  EXPECT_FALSE(ListNdiSourcesJson(json));
  EXPECT_TRUE(json.empty());
}

}  // namespace
