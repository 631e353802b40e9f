#include "live/playlist_template.h"

std::shared_ptr<const PlaylistTemplate> PlaylistTemplate::Make(uint64_t version, uint32_t settings, int result,
                                                               std::string_view rendered, std::string_view head) {
  auto made = std::make_shared<PlaylistTemplate>();
  made->version_ = version;
  made->settings_ = settings;
  made->result_ = result;
  if (result != 0) return made;
  made->text_.reserve(rendered.size());
  size_t from = 0;
  for (;;) {
    const size_t mark = rendered.find(kQueryMark, from);
    if (mark == std::string_view::npos) break;
    const std::string_view before = rendered.substr(from, mark - from);
    size_t separator = 0;
    if (before.size() >= 5 && before.substr(before.size() - 5) == "&amp;") {
      separator = 5;
    } else if (!before.empty() && (before.back() == '?' || before.back() == '&')) {
      separator = 1;
    } else {
      return nullptr;
    }
    made->text_.append(before);
    made->slots_.push_back(Slot{made->text_.size() - separator, separator});
    from = mark + kQueryMark.size();
  }
  made->text_.append(rendered.substr(from));
  made->query_free_.reserve(head.size() + made->text_.size());
  made->query_free_.append(head);
  made->head_size_ = head.size();
  made->AppendWithoutQuery(made->query_free_);
  return made;
}

void PlaylistTemplate::AppendTo(std::string& out, std::string_view query) const {
  if (query.empty()) {
    if (query_free_.size() > head_size_) {
      out.append(query_free_, head_size_, std::string::npos);
    } else {
      AppendWithoutQuery(out);
    }
    return;
  }
  out.reserve(out.size() + text_.size() + slots_.size() * query.size());
  size_t from = 0;
  for (const Slot& slot : slots_) {
    const size_t end = slot.at + slot.length;
    out.append(text_, from, end - from);
    out.append(query);
    from = end;
  }
  out.append(text_, from, std::string::npos);
}

void PlaylistTemplate::AppendWithoutQuery(std::string& out) const {
  size_t from = 0;
  for (const Slot& slot : slots_) {
    out.append(text_, from, slot.at - from);
    from = slot.at + slot.length;
  }
  out.append(text_, from, std::string::npos);
}
