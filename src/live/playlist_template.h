#pragma once
// A media playlist rendered once per version of its list and shared by
// every viewer of the stream: the text with the places where each viewer's
// query goes, and the whole list as a viewer without a query gets it
// (header lines included), which such viewers are sent from without a
// copy of their own. Immutable once made, so readers on any thread use it
// without a lock; the stream lock is only taken by whoever renders the
// next version.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class PlaylistTemplate {
 public:
  // What the list writers are given as the query while rendering: a text no
  // chunk name, key URI or tag holds.
  static constexpr std::string_view kQueryMark = "\x01\x02";

  // result: the writer's code (0 written, 1 output off, 2 nothing listed
  // yet); rendered: what it wrote with kQueryMark as the query. Null when
  // the text does not split cleanly (a mark not behind "?", "&" or
  // "&amp;"), so the caller renders that request itself. head: the
  // header lines a whole answer starts with (AppendTo leaves them to the
  // caller).
  static std::shared_ptr<const PlaylistTemplate> Make(uint64_t version, uint32_t settings, int result,
                                                      std::string_view rendered, std::string_view head = {});

  // Appends the list as the writer would have written it for this query.
  void AppendTo(std::string& out, std::string_view query) const;
  // The whole answer (head and list) for an empty query; it lives as long
  // as the template. Empty unless Result() is 0.
  const std::string& QueryFreeAnswer() const { return query_free_; }

  uint64_t Version() const { return version_; }
  // The settings the text depends on, as the caller packs them.
  uint32_t Settings() const { return settings_; }
  int Result() const { return result_; }

 private:
  // The separator before a query sits in text_ at [at, at + length).
  struct Slot {
    size_t at;
    size_t length;
  };

  // The text with every query slot's separator left out.
  void AppendWithoutQuery(std::string& out) const;

  uint64_t version_ = 0;
  uint32_t settings_ = 0;
  int result_ = 0;
  std::string text_;
  std::vector<Slot> slots_;
  std::string query_free_;
  size_t head_size_ = 0;
};
