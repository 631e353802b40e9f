#include "ads/advertising_ring_items.h"

#include <algorithm>

#include "core/base/logger.h"
#include "core/live/rtmp_stream_buffer.h"
#include "formats/avc_config.h"
#include "formats/scte35.h"

namespace {

// The FLV video tag header in front of an AVCDecoderConfigurationRecord.
constexpr uint32_t kVideoTagHeaderSize = 5;
// A sequence header no longer than this holds no usable record.
constexpr uint32_t kShortestVideoHeaderItem = 10;

}  // namespace

bool ExtractSpliceEvents(const RtmpBufferItemPtr& item, const std::string& app, const std::string& stream) {
  if (item == nullptr || item->GetType() != RtmpBufferItemType::SpliceInfo) return false;
  SpliceCommandList commands;
  uint32_t section_size = 0;
  if (!ParseSpliceInfoSection(commands, section_size, item->GetData(), item->GetSize(), app, stream, 0)) {
    return false;
  }
  return std::any_of(commands.begin(), commands.end(), [](const std::shared_ptr<SpliceCommand>& command) {
    return command != nullptr && command->GetCommandType() == kSpliceCueIn;
  });
}

void RemoveExpiredSpliceEvents(std::vector<AdvertisingScheduledContent>& list, uint64_t now, uint64_t scale) {
  // time x scale <= now, without the product overflowing.
  const uint64_t last_second = scale == 0 ? UINT64_MAX : now / scale;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [last_second](const AdvertisingScheduledContent& entry) {
                              return entry.group.break_on_splice_in && entry.time <= last_second;
                            }),
             list.end());
}

bool GetVideoItemResolution(const RtmpBufferItemPtr& item, uint32_t& width, uint32_t& height,
                            AvcSpsInfo& sps_info) {
  // Only an AVC record reads as one: an HEVC record parsed as AVC gives a
  // size that is not the stream's.
  if (item == nullptr || item->GetType() != RtmpBufferItemType::AvcSequenceHeader) return false;
  const uint32_t size = item->GetSize();
  if (size <= kShortestVideoHeaderItem) {
    LogError("[VM] wrong message size %d", static_cast<int>(size));
    return false;
  }
  return ParseAvcDecoderConfig(item->GetData() + kVideoTagHeaderSize, size - kVideoTagHeaderSize, width, height,
                               &sps_info);
}

AdvertisingContentPtr SelectContentVariantForStream(const std::vector<AdvertisingContentPtr>& contents,
                                                    const RtmpStreamBuffer& stream) {
  if (contents.empty()) return nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  AvcSpsInfo sps_info;
  const RtmpBufferItemPtr header = stream.GetVideoSequenceHeader();
  if (header != nullptr && GetVideoItemResolution(header, width, height, sps_info) && width != 0 && height != 0) {
    return SelectClosestContentVariant(contents, int(width), int(height));
  }
  return contents.front();
}
