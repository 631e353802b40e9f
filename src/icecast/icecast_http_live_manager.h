#pragma once
// The Icecast HTTP live output (kind 6): the last chunks of every stream
// with Icecast output, and the Icecast metadata of those streams.
//
// A chunk of a stream whose description has a metadata interval is stored
// framed, since the listener pump reads every chunk of such a stream that
// way: the 64-bit little-endian stream position of its first audio byte,
// the 32-bit little-endian offset of the metadata index (12 + audio
// length), the audio, then the index entries (64-bit little-endian
// position, one length byte L, 16 x L bytes of ICY text). Other streams'
// chunks are the audio alone.
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/live/http_live_manager.h"
#include "core/live/live_stream_interfaces.h"

class IcecastHttpLiveManager final : public BaseHTTPLiveManager, public IIcecastLiveOutput {
 public:
  static IcecastHttpLiveManager& Instance();

  // Forgets the stream's Icecast metadata, then its chunks (observers are
  // told as for every HTTP live output).
  void UnregisterStream(const std::string& key) override;

  // Keeps the description for app/stream; a fixed title given as source
  // name becomes its stream title.
  void SetStreamInfo(const std::string& app, const std::string& stream, const IcecastStreamInfo& info,
                     const std::string& source_name) override;
  // 1 with a copy of the stream's description when one is kept, else 0.
  // The panel's header values for the stream, where it gave them, stand in
  // for the stream's own.
  int GetStreamSettings(const std::string& key, IcecastStreamInfo& info) const override;
  void SetMeasuredBitrate(const std::string& key, uint64_t kbps) override;

  // The panel's "IcecastStreamSettings": header values per stream name
  // ("app/stream"). Replaces the whole map; responses started afterwards
  // announce the new values. Control bytes are dropped from every text, as
  // each one becomes a response header line.
  void SetStreamSettings(const std::string& hash, std::map<std::string, IcecastStreamInfo> settings);
  std::string GetStreamSettingsHash() const;
  std::map<std::string, IcecastStreamInfo> GetPanelStreamSettings() const;
  // "IcecastStreamSettings":{"hash":..,"settings":[{"stream_name":..,
  // "params":[{"name":..,"value":..}]}]} with only the values the panel
  // gave; false, writing nothing, until a section came.
  bool WriteStreamSettingsJson(std::ostream& out) const;
  // Forgets the panel's values and hash, as before any section (tests).
  void ResetStreamSettings();
  // Drops bytes below 0x20 and 0x7f; true when there were any.
  static bool DropControlBytes(std::string& text);

  // Keeps the raw block (a block longer than 4080 bytes or not a multiple
  // of 16 is ignored); with parse also its StreamTitle and StreamUrl, which
  // stay as they were when the block names none.
  void SetIcyMetadata(const std::string& app, const std::string& stream, const uint8_t* block, uint32_t length,
                      const void* extra, bool parse, bool second) override;
  // The raw block last kept for a stream ("app/stream").
  bool GetIcyMetadata(const std::string& key, std::string& block) const;
  // The title and URL last parsed for a stream.
  bool GetIcyTitle(const std::string& key, std::string& title, std::string& url) const;

  // At least: one index entry at the chunk's first byte, with the stream's
  // fixed title as "StreamTitle='<title>';StreamUrl='';".
  void AddChunkWithTitle(const std::string& app, const std::string& stream, uint64_t start, uint64_t duration_s,
                         uint64_t duration_ms, const uint8_t* data, uint32_t size, int kind,
                         const std::vector<std::pair<uint64_t, uint64_t>>& frames) override;
  // One index entry per block, in the given order. A block that is empty,
  // longer than 4080 bytes or not a multiple of 16 is left out.
  void AddChunkWithMetadata(const std::string& app, const std::string& stream, uint64_t start,
                            uint64_t duration_s, uint64_t duration_ms, const uint8_t* data, uint32_t size, int kind,
                            const std::vector<IcyMetadataBlock>& blocks, uint64_t first_position) override;
  void AddPlainChunk(const std::string& app, const std::string& stream, uint64_t start, uint64_t duration_s,
                     uint64_t duration_ms, const uint8_t* data, uint32_t size, int kind) override {
    AddChunk(app, stream, start, duration_s, duration_ms, data, size, kind);
  }
  // The chunk being built, readable by listeners as it grows; its metadata
  // entries as its finished chunk's index will have them (the fixed title
  // at its first byte, or the blocks).
  void AddOpenChunkAudio(const std::string& app, const std::string& stream, const uint8_t* data, uint32_t size,
                       uint32_t offset, uint64_t first_position, int kind,
                       const std::vector<IcyMetadataBlock>& blocks) override;

 private:
  IcecastHttpLiveManager();
  struct IcyState {
    std::string block;
    std::string title;
    std::string url;
  };
  // The stream's metadata interval (0: none or unknown) and fixed title.
  uint64_t GetFraming(const std::string& key, std::string* title) const;
  void AddFramedChunk(const std::string& app, const std::string& stream, uint64_t start, uint64_t duration_s,
                      uint64_t duration_ms, const uint8_t* data, uint32_t size, int kind,
                      const std::vector<IcyMetadataBlock>& blocks, uint64_t first_position);

  mutable std::mutex mutex_;
  std::map<std::string, IcyState> metadata_;
  std::map<std::string, IcecastStreamInfo> stream_infos_;
  bool panel_settings_received_ = false;
  std::string panel_settings_hash_;
  std::map<std::string, IcecastStreamInfo> panel_settings_;
};
