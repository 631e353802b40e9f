// fuzz-links: tarvex_ads
// Stored live chunks cut by an ad break. The first byte picks the part
// (leading or trailing MPEG-TS, packed audio of one of the four frame
// formats), the next two the keep or skip length in tens of milliseconds;
// the rest is the stored chunk. Each input gets a fresh cache and runs
// without threads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ads/advertising_remainder_requests.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"

namespace {

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1000000; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static FixedClock clock;
  const uint8_t selector = data[0];
  const uint8_t kind = selector % 6;
  const uint64_t length = (uint64_t(data[1]) << 8 | data[2]) * 10;
  data += 3;
  size -= 3;
  DataCache cache(64ull << 20, &clock);
  const char* key = kind < 2 ? "/live/s1/l_1_120000_57.ts" : "/live/s1/l_1_120000_57.aac";
  CacheItem* item = nullptr;
  if (cache.GetOrReserve(key, &item, false) != 2) return 0;
  CacheItemRef source(item);
  if (!cache.AllocateItemData(item, size == 0 ? 1 : size, kCacheProtocolHls, CacheItemKind::Live)) return 0;
  item->SetBeingDownloaded();
  if (size != 0) std::memcpy(item->Data(), data, size);
  item->SetSize(size);
  item->SetReady();
  item->AddReference();
  CacheItemRef request_source(item);

  static const uint32_t kStreamTypes[] = {0x0F, 0x04, 0x81, 0x87};
  AdvertisingRemainderResultPtr result;
  std::unique_ptr<AdvertisingTransmuxerRequest> request;
  if (kind == 0) {
    request = std::make_unique<AdvertisingMpegtsLeadingRemainderRequest>(
        std::move(request_source), 57, 1, 120000, DecimalSeconds(6, 0), length, result);
  } else if (kind == 1) {
    request = std::make_unique<AdvertisingMpegtsTrailingRemainderRequest>(
        std::move(request_source), 57, 1, 120000, DecimalSeconds(6, 0), length, result);
  } else {
    const bool trailing = (selector & 0x80) != 0;
    request = std::make_unique<AdvertisingID3AudioRemainderRequest>(
        std::move(request_source), kStreamTypes[kind - 2], 57, 1, 120000, DecimalSeconds(6, 0),
        trailing ? length : 0, trailing ? 0 : length, result);
  }
  request->Process(cache, nullptr, &clock, nullptr, 0);
  request.reset();
  if (result->status == 0 && result->info && result->info->item &&
      result->info->item->GetState() != CacheItemState::Ready) {
    __builtin_trap();
  }
  return 0;
}
