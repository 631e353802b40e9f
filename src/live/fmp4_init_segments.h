#pragma once
// The init segments of the live fMP4 outputs (DASH and fMP4 HLS), clear or
// protected, the one-frame MP4 of thumbnails, and the parameter sets a
// protected track's subsample maps read slice headers against. The box
// trees are those of formats/isobmff_init.h; this fixes what the live
// outputs put in them.
//
// Every builder writes into storage of capacity bytes and returns the bytes
// written, 0 when they do not fit (size it with the matching Get*Size).
#include <cstdint>
#include <memory>
#include <vector>

#include "drm/cenc_encryption.h"
#include "drm/drm_manager.h"

// codec: 'mp4a' (config = AudioSpecificConfig), '.mp3', 'ac-3', 'ec-3'
// (channel_code = acmod << 1 | lfeon).
uint32_t GetAudioInitSegmentSize(uint32_t codec, uint32_t config_size);
uint32_t BuildAudioInitSegment(uint8_t* out, uint32_t capacity, uint32_t timescale, uint32_t codec,
                               const uint8_t* config, uint32_t config_size, uint32_t sample_rate,
                               uint8_t channel_code);
uint32_t GetProtectedAudioInitSegmentSize(uint32_t codec, uint32_t config_size, const CencInitParams& params);
uint32_t BuildProtectedAudioInitSegment(uint8_t* out, uint32_t capacity, uint32_t timescale, uint32_t codec,
                                        const uint8_t* config, uint32_t config_size, const CencInitParams& params,
                                        uint32_t sample_rate, uint8_t channel_code);

// codec: 'avc1', 'hvc1' or 'av01' (any other is written as 'avc1'); config
// is the decoder configuration record. Matrices: 36 bytes or null.
// edit_media_time: the composition time presented at 0 (an edit list, in
// timescale units; 0 for none, and the sizes then leave it out).
uint32_t GetVideoInitSegmentSize(uint32_t codec, uint32_t config_size, uint32_t edit_media_time = 0);
uint32_t BuildVideoInitSegment(uint8_t* out, uint32_t capacity, uint32_t timescale, uint16_t width, uint16_t height,
                               const uint8_t* config, uint32_t config_size, uint32_t codec,
                               const uint8_t* movie_matrix = nullptr, const uint8_t* track_matrix = nullptr,
                               uint32_t edit_media_time = 0);
uint32_t GetProtectedVideoInitSegmentSize(uint32_t codec, uint32_t config_size, const CencInitParams& params,
                                          uint32_t edit_media_time = 0);
uint32_t BuildProtectedVideoInitSegment(uint8_t* out, uint32_t capacity, uint32_t timescale, uint16_t width,
                                        uint16_t height, const uint8_t* config, uint32_t config_size,
                                        uint32_t codec, const CencInitParams& params,
                                        const uint8_t* movie_matrix = nullptr,
                                        const uint8_t* track_matrix = nullptr, uint32_t edit_media_time = 0);

// One key frame (length-prefixed NAL units) as a playable MP4 file.
uint32_t GetSingleFrameMp4Size(uint32_t codec, uint32_t config_size, uint32_t frame_size);
uint32_t BuildSingleFrameMp4(uint8_t* out, uint32_t capacity, uint32_t timescale, uint16_t width, uint16_t height,
                             const uint8_t* config, uint32_t config_size, uint32_t codec, const uint8_t* frame,
                             uint32_t frame_size);

// A syntax parser holding the SPS and PPS units of an
// AVCDecoderConfigurationRecord or of an HEVCDecoderConfigurationRecord
// (its VPS units are not read). Counts and lengths come from the
// publisher: reading stops at the record's end and keeps what was complete;
// a unit whose header or syntax is refused is left out. Null when nothing
// could be read.
std::shared_ptr<const AvcSyntaxParser> BuildAvcSyntaxParser(const uint8_t* record, uint32_t size);
std::shared_ptr<const HevcSyntaxParser> BuildHevcSyntaxParser(const uint8_t* record, uint32_t size);

// Clear init and media segments turned into protected ones (stored VOD and
// DVR segments). Null when the input has no track of the kind, an unknown
// video codec, a too short AAC configuration, a shape that does not read,
// or a fragment that cannot be protected (never a partly clear segment).
// The media segment keeps its sequence number, decode times and duration;
// init (may be null) gives the parameter sets of 'cbcs' video.
std::shared_ptr<std::vector<uint8_t>> MakeCencAudioInitSegment(const uint8_t* data, uint32_t size,
                                                               const CencInitParams& params);
std::shared_ptr<std::vector<uint8_t>> MakeCencVideoInitSegment(const uint8_t* data, uint32_t size,
                                                               const CencInitParams& params);
std::shared_ptr<std::vector<uint8_t>> MakeCencMediaSegment(bool video, const uint8_t* data, uint32_t size,
                                                           const uint8_t* init, uint32_t init_size,
                                                           const CencSegmentParams& params, uint32_t codec);

// The three above as the DRM manager reaches them.
class LiveCencSegmentConverter final : public ICencSegmentConverter {
 public:
  std::shared_ptr<std::vector<uint8_t>> MakeVideoInit(const uint8_t* data, uint32_t size,
                                                      const CencInitParams& params) override;
  std::shared_ptr<std::vector<uint8_t>> MakeAudioInit(const uint8_t* data, uint32_t size,
                                                      const CencInitParams& params) override;
  std::shared_ptr<std::vector<uint8_t>> MakeMedia(bool video, const uint8_t* data, uint32_t size, const uint8_t* init,
                                                  uint32_t init_size, const CencSegmentParams& params,
                                                  uint32_t codec) override;
};
