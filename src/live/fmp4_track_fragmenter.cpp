#include "live/fmp4_track_fragmenter.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/base/logger.h"
#include "formats/duration_tracker.h"
#include "formats/isobmff_box.h"
#include "formats/isobmff_encryption.h"

using Dash::ISOBMFF::FourCC;
using Dash::ISOBMFF::kSchemeCbcs;
using Dash::ISOBMFF::kSchemeCenc;

namespace {

constexpr uint32_t kCodecAvc1 = FourCC("avc1");
constexpr uint32_t kCodecHvc1 = FourCC("hvc1");

uint32_t ClampU32(uint64_t value) {
  return value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(value);
}

}  // namespace

// Writes each protected sample straight into the mdat: the cipher output
// goes to its final place, so no sample is copied twice. One cipher context
// serves the whole fragment.
class Fmp4TrackFragmenter::SampleEncryptor final : public Dash::ISOBMFF::MediaSegmentSampleWriter {
 public:
  explicit SampleEncryptor(Fmp4TrackFragmenter& owner) : owner_(owner) {}

  bool WriteSample(uint32_t index, const Dash::ISOBMFF::MediaSegmentSample& sample, uint8_t* out) override {
    const uint8_t* in = owner_.sample_buffer_.Data() + owner_.offsets_[index];
    const CencKey& key = owner_.protection_.keys.front();
    const bool cenc = owner_.protection_.scheme == kSchemeCenc;
    if (!owner_.video_ && !cenc) {
      return AesCbcEncryptFullBlocks(context_, key, owner_.iv_, in, out, sample.size);
    }
    if (index >= owner_.entry_count_) return false;
    const SampleEncryptionEntry& entry = owner_.entries_[index];
    if (!owner_.video_) return WriteCtrAudioSample(index, key, in, out, sample.size);
    if (cenc) {
      iv_block_ = Cenc::MakeBlock16(entry.GetIv(), 8);
      return AesCtrEncryptSubsamples(context_, key, iv_block_, entry, in, out, sample.size);
    }
    return AesCbcsEncryptSubsamples(context_, key, owner_.iv_, entry, in, out, sample.size);
  }

 private:
  // Whole audio samples under 'cenc': the keystreams of every sample of the
  // fragment (counter blocks IV || 0, IV || 1, ...) are made in one cipher
  // pass at the first sample, each sample is then XORed with its own. The
  // bytes equal those of a CTR pass per sample, without a cipher restart
  // per sample.
  bool WriteCtrAudioSample(uint32_t index, const CencKey& key, const uint8_t* in, uint8_t* out, uint32_t size) {
    if (index == 0) {
      uint64_t blocks = 0;
      for (uint32_t i = 0; i < owner_.entry_count_; ++i) blocks += (owner_.records_[i].size + 15ull) / 16;
      if (blocks * 16 > std::numeric_limits<uint32_t>::max()) return false;
      keystream_ = context_.Scratch(blocks * 16);
      if (keystream_ == nullptr && blocks > 0) return false;
      uint8_t* block = keystream_;
      for (uint32_t i = 0; i < owner_.entry_count_; ++i) {
        const uint8_t* iv = owner_.entries_[i].GetIv();
        const uint64_t count = (owner_.records_[i].size + 15ull) / 16;
        for (uint64_t j = 0; j < count; ++j, block += 16) {
          const uint64_t counter = __builtin_bswap64(j);
          std::memcpy(block, iv, 8);
          std::memcpy(block + 8, &counter, 8);
        }
      }
      if (blocks > 0 &&
          (!context_.BeginEcb(key.key) || !context_.Update(keystream_, keystream_, static_cast<uint32_t>(blocks * 16)))) {
        keystream_ = nullptr;
        return false;
      }
      next_index_ = 0;
      next_ = keystream_;
    }
    if (index != next_index_ || (next_ == nullptr && size > 0)) return false;
    uint32_t k = 0;
    for (; k + 8 <= size; k += 8) {
      uint64_t a, b;
      std::memcpy(&a, in + k, 8);
      std::memcpy(&b, next_ + k, 8);
      a ^= b;
      std::memcpy(out + k, &a, 8);
    }
    for (; k < size; ++k) out[k] = in[k] ^ next_[k];
    next_ += (size + 15ull) / 16 * 16;
    ++next_index_;
    return true;
  }

  Fmp4TrackFragmenter& owner_;
  CencCipherContext context_;
  Cenc::Block16 iv_block_{};
  uint8_t* keystream_ = nullptr;
  const uint8_t* next_ = nullptr;
  uint32_t next_index_ = 0;
};

Fmp4TrackFragmenter::Fmp4TrackFragmenter(bool video)
    : sample_buffer_(kSampleBufferStep, kSampleBufferMax), video_(video), subsample_scheme_(kSchemeCenc) {}

Fmp4TrackFragmenter::~Fmp4TrackFragmenter() = default;

void Fmp4TrackFragmenter::SetLogName(const std::string& stream_name, int kind) {
  stream_name_ = stream_name;
  log_kind_ = kind == kLogDvr ? "dvr" : (kind == kLogHls ? "hls" : "dash");
}

void Fmp4TrackFragmenter::SetBaseTime(uint64_t time, uint32_t offset, uint32_t timescale) {
  reset_timestamp_ = base_decode_time_ = last_timestamp_ = decode_time_ = time;
  fragment_start_ = presentation_end_ = time + offset;
  if (timescale != 0) timescale_ = timescale;
  partner_.Clear();
  hard_reset_seen_ = false;
}

void Fmp4TrackFragmenter::SetCencParams(const CencSegmentParams& params) {
  if (params.pssh != protection_.pssh) pssh_checked_ = false;
  protection_ = params;
  iv_set_ = false;
}

void Fmp4TrackFragmenter::WritePendingDuration() {
  if (pending_duration_ && !records_.empty()) records_.back().duration = ClampU32(last_duration_);
}

void Fmp4TrackFragmenter::AppendRecord(const uint8_t* data, uint32_t size, uint32_t composition_offset) {
  if (composition_offset != 0) has_composition_offsets_ = true;
  if (overflowed_) {
    pending_duration_ = false;
    return;
  }
  const uint32_t offset = sample_buffer_.Size();
  if ((size > 0 && data == nullptr) || !sample_buffer_.Append(data, size)) {
    // Past the fragment's 20 MiB (or out of memory): this and every later
    // sample of the fragment are dropped.
    overflowed_ = true;
    pending_duration_ = false;
    return;
  }
  Dash::ISOBMFF::MediaSegmentSample record;
  record.size = size;
  record.composition_offset = composition_offset;
  records_.push_back(record);
  offsets_.push_back(offset);
  pending_duration_ = true;
}

void Fmp4TrackFragmenter::AddVideoSample(const uint8_t* data, uint32_t size, uint64_t timestamp,
                                         uint32_t composition_offset) {
  // A step back repeats the previous duration instead of a negative one.
  if (timestamp >= last_timestamp_) last_duration_ = timestamp - last_timestamp_;
  decode_time_ += last_duration_;
  presentation_end_ = std::max(presentation_end_, decode_time_ + composition_offset);
  last_timestamp_ = timestamp;
  WritePendingDuration();
  AppendRecord(data, size, composition_offset);
}

void Fmp4TrackFragmenter::AddAudioSample(const uint8_t* data, uint32_t size, uint64_t timestamp) {
  AddVideoSample(data, size, timestamp, 0);
}

void Fmp4TrackFragmenter::AddVideoSampleWithDuration(const uint8_t* data, uint32_t size, uint64_t previous_duration,
                                                     uint32_t composition_offset) {
  last_duration_ = previous_duration;
  WritePendingDuration();
  AppendRecord(data, size, composition_offset);
}

void Fmp4TrackFragmenter::AddAudioSampleWithDuration(const uint8_t* data, uint32_t size,
                                                     uint64_t previous_duration) {
  AddVideoSampleWithDuration(data, size, previous_duration, 0);
}

// The encryption entries of the open fragment under the current protection
// record. False when the fragment cannot be protected.
bool Fmp4TrackFragmenter::BuildEntries() {
  entry_count_ = 0;
  const bool cenc = protection_.scheme == kSchemeCenc;
  if (!cenc && protection_.scheme != kSchemeCbcs) {
    LogError("%s_%s_fmp4: unknown protection scheme 0x%08x for [%s]", log_kind_, TrackName(), protection_.scheme,
             stream_name_.c_str());
    return false;
  }
  if (!iv_set_) {
    if (protection_.iv) {
      iv_ = *protection_.iv;
    } else if (!(cenc ? Cenc::RandomIv8(iv_) : Cenc::RandomIv16(iv_))) {
      LogError("%s_%s_fmp4: no random IV for [%s], fragment not written", log_kind_, TrackName(),
               stream_name_.c_str());
      return false;
    }
    iv_set_ = true;
  }
  const uint32_t count = static_cast<uint32_t>(records_.size());
  if (!video_ && !cenc) return true;  // whole blocks under the constant IV: no entries
  if (video_ && codec_ != kCodecAvc1 && codec_ != kCodecHvc1) {
    // Only NAL-structured samples have subsample maps; anything else would
    // leave the slice headers encrypted.
    LogError("%s_%s_fmp4: no subsample map for codec 0x%08x of [%s], fragment not written", log_kind_,
             TrackName(), codec_, stream_name_.c_str());
    return false;
  }
  const bool hevc = codec_ == kCodecHvc1;
  if (entries_.size() < count) entries_.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    SampleEncryptionEntry& entry = entries_[i];
    entry.Reset(video_);
    if (video_) {
      const uint8_t* sample = sample_buffer_.Data() + offsets_[i];
      const uint32_t size = records_[i].size;
      if (cenc) {
        (hevc ? BuildHevcCencSubsamples : BuildAvcCencSubsamples)(entry, sample, size);
      } else if (hevc) {
        entry.SetHevcContext(hevc_parser_.get());
        BuildHevcCbcsSubsamples(entry, sample, size);
      } else {
        entry.SetAvcContext(avc_parser_.get());
        BuildAvcCbcsSubsamples(entry, sample, size);
      }
      if (entry.GetSubsamples().empty() && size > 0) {
        LogError("%s_%s_fmp4: sample %u of [%s] cannot be mapped, fragment not written", log_kind_, TrackName(), i,
                 stream_name_.c_str());
        return false;
      }
    }
    if (cenc) {
      // Consecutive IVs from the fragment's start value, never repeated
      // within the key's use.
      entry.SetIv(iv_);
      Cenc::IncrementCencIv(iv_);
    }
  }
  entry_count_ = count;
  return true;
}

void Fmp4TrackFragmenter::Describe(uint64_t duration, Dash::ISOBMFF::MediaSegmentParams& params,
                                   Dash::ISOBMFF::MediaSegmentProtection& protection) {
  params.sequence_number = sequence_number_;
  params.timescale = timescale_;
  params.decode_time = base_decode_time_;
  params.presentation_time = fragment_start_;
  params.duration = ClampU32(duration);
  params.first_sample_flags = video_;
  params.composition_offsets = has_composition_offsets_;
  params.protection = nullptr;
  if (!protection_.enabled) return;
  const bool keyed = IsProtected();
  protection.scheme = protection_.scheme;
  protection.pattern = video_ && protection_.scheme == kSchemeCbcs;
  protection.sample_group = !protection_.constant_key;
  protection.key_id = keyed ? protection_.keys.front().key_id.data() : nullptr;
  protection.constant_iv = keyed && protection_.scheme == kSchemeCbcs ? iv_.data() : nullptr;
  if (keyed) {
    protection.entries = Dash::ISOBMFF::SampleEncryptionList(entries_.data(), entry_count_);
    protection.subsamples = video_ && entry_count_ > 0;
  }
  if (pssh_valid_ && !protection_.constant_key && !protection_.pssh.empty()) {
    protection.pssh = reinterpret_cast<const uint8_t*>(protection_.pssh.data());
    protection.pssh_length = static_cast<uint32_t>(protection_.pssh.size());
  }
  params.protection = &protection;
}

uint32_t Fmp4TrackFragmenter::PrepareSegment() {
  prepared_ok_ = false;
  entry_count_ = 0;
  if (protection_.enabled && !protection_.constant_key && !pssh_checked_) {
    pssh_valid_ = !protection_.pssh.empty() && Dash::ISOBMFF::PsshBoxesValid(protection_.pssh);
    pssh_checked_ = true;
  }
  if (IsProtected() && !BuildEntries()) return 0;
  Dash::ISOBMFF::MediaSegmentParams params;
  Dash::ISOBMFF::MediaSegmentProtection protection;
  Describe(0, params, protection);
  const Dash::ISOBMFF::MediaSegmentLayout layout =
      Dash::ISOBMFF::GetMediaSegmentLayout(params, records_.data(), static_cast<uint32_t>(records_.size()));
  if (!layout.Fits()) return 0;
  prepared_ok_ = true;
  return static_cast<uint32_t>(layout.segment_size);
}

uint32_t Fmp4TrackFragmenter::WriteFragment(uint64_t duration, uint8_t* out, uint32_t capacity) {
  last_close_failed_ = false;
  if (out == nullptr) return 0;
  if (!prepared_ok_) {
    last_close_failed_ = true;
    return 0;
  }
  prepared_ok_ = false;
  Dash::ISOBMFF::MediaSegmentParams params;
  Dash::ISOBMFF::MediaSegmentProtection protection;
  Describe(duration, params, protection);
  Dash::ISOBMFF::MediaSegmentSampleWriter* writer = nullptr;
  const bool encrypt = IsProtected();
  for (size_t i = 0; i < records_.size(); ++i) {
    records_[i].data = encrypt ? nullptr : sample_buffer_.Data() + offsets_[i];
  }
  if (encrypt) {
    if (!encryptor_) encryptor_ = std::make_unique<SampleEncryptor>(*this);
    writer = encryptor_.get();
  }
  const uint32_t written = Dash::ISOBMFF::WriteMediaSegment(params, records_.data(),
                                                            static_cast<uint32_t>(records_.size()), out, capacity,
                                                            writer);
  if (written == 0) {
    // An encryption that fails must not leave a clear sample behind a senc
    // entry: the whole fragment is refused.
    last_close_failed_ = true;
    LogError("%s_%s_fmp4: fragment %u of [%s] could not be written", log_kind_, TrackName(), sequence_number_,
             stream_name_.c_str());
    return 0;
  }
  last_fragment_duration_ = duration;
  return written;
}

uint32_t Fmp4TrackFragmenter::CloseFragment(uint64_t end_timestamp, uint32_t boundary_offset, uint8_t* out,
                                            uint32_t capacity) {
  if (end_timestamp >= last_timestamp_) last_duration_ = end_timestamp - last_timestamp_;
  WritePendingDuration();
  decode_time_ += last_duration_;
  presentation_end_ = std::max(presentation_end_, decode_time_ + boundary_offset);
  return WriteFragment(presentation_end_ - fragment_start_, out, capacity);
}

uint32_t Fmp4TrackFragmenter::CloseFragmentWithTracker(const DurationTracker& tracker, uint8_t* out,
                                                       uint32_t capacity) {
  last_duration_ = tracker.GetLastStep();
  WritePendingDuration();
  return WriteFragment(tracker.GetDuration(), out, capacity);
}

void Fmp4TrackFragmenter::NotifyPartnerReset(uint64_t timestamp, uint64_t decode_time, uint32_t timescale) {
  partner_.reset_timestamp = timestamp;
  partner_.decode_time = decode_time;
  partner_.timescale = timescale;
  partner_.has_info = true;
}

void Fmp4TrackFragmenter::Reset(uint64_t timestamp, uint32_t boundary_offset, bool skip_hard_reset_check) {
  sample_buffer_.Clear();
  records_.clear();
  offsets_.clear();
  entry_count_ = 0;
  prepared_ok_ = false;
  ++sequence_number_;
  has_composition_offsets_ = false;

  if (!hard_reset_ && partner_.partner != nullptr && timestamp < reset_timestamp_) {
    // The source timeline went back.
    if (partner_.has_info) {
      // The partner went back first: take its decode-time offset.
      if (partner_.timescale == timescale_) {
        const uint64_t e = timestamp + partner_.decode_time;
        if (e >= partner_.reset_timestamp) {
          const uint64_t new_decode_time = e - partner_.reset_timestamp;
          LogVerbose("%s_%s_fmp4_overrun::reset(%s, %llu, %llu, %llu, %llu, %llu)", log_kind_, TrackName(),
                     stream_name_.c_str(), static_cast<unsigned long long>(timestamp),
                     static_cast<unsigned long long>(decode_time_), static_cast<unsigned long long>(new_decode_time),
                     static_cast<unsigned long long>(partner_.decode_time),
                     static_cast<unsigned long long>(partner_.reset_timestamp));
          decode_time_ = new_decode_time;
        }
      } else if (partner_.timescale != 0 && timescale_ != 0) {
        const __int128 offset = static_cast<__int128>(partner_.decode_time) - partner_.reset_timestamp;
        const __int128 d = static_cast<__int128>(timestamp) + offset * timescale_ / partner_.timescale;
        if (d >= 0 && d <= static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
          decode_time_ = static_cast<uint64_t>(d);
        }
      }
      partner_.Clear();
    } else {
      LogVerbose("%s_%s_fmp4::reset(%s, %llu, %llu)", log_kind_, TrackName(), stream_name_.c_str(),
                 static_cast<unsigned long long>(timestamp), static_cast<unsigned long long>(decode_time_));
      partner_.partner->NotifyPartnerReset(timestamp, decode_time_, timescale_);
    }
  }

  reset_timestamp_ = last_timestamp_ = timestamp;
  pending_duration_ = false;
  base_decode_time_ = decode_time_;
  fragment_start_ = presentation_end_ = decode_time_ + boundary_offset;
  overflowed_ = false;

  if (hard_reset_ && !skip_hard_reset_check) {
    hard_reset_seen_ = timestamp != decode_time_;
    if (hard_reset_seen_) {
      LogVerbose("%s_%s_fmp4::hard_reset(%s, %llu, %llu)", log_kind_, TrackName(), stream_name_.c_str(),
                 static_cast<unsigned long long>(timestamp), static_cast<unsigned long long>(decode_time_));
    }
  }
}

void Fmp4TrackFragmenter::GetLastFragmentDurationSecMs(uint64_t& seconds, uint64_t& milliseconds) const {
  if (timescale_ == 0) {
    seconds = milliseconds = 0;
    return;
  }
  seconds = last_fragment_duration_ / timescale_;
  milliseconds = (last_fragment_duration_ % timescale_) * 1000 / timescale_;
}
