// The HPACK coder against libnghttp2's HPACK on the same data, in the same
// run: a player's request stream through one persistent decoder, the
// server's response stream through one persistent encoder (10000 blocks
// each, 4096-byte tables on both sides), and a block holding one 200-byte
// Huffman-coded value. Prints fields per second, the ratios ours/nghttp2
// and the heap allocations per block in steady state.
#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "core/hpack/hpack_decoder.h"
#include "core/hpack/hpack_encoder.h"
#include "core/hpack/hpack_huffman.h"
#include "malloc_counter.h"

namespace {

constexpr int kBlocks = 10000;
constexpr size_t kTable = 4096;

struct Field {
  std::string name;
  std::string value;
  int kind = HpackEncoder::kIncrementalIndexing;  // what our encoder is asked for
};
using Fields = std::vector<Field>;

std::vector<Fields> RequestLists() {
  std::vector<Fields> lists;
  for (int i = 0; i < kBlocks; ++i) {
    const int msn = 1000 + i / 4;
    const int session = 700000 + i / 500;  // a player reloads now and then
    lists.push_back({{":method", "GET"},
                     {":scheme", "https"},
                     {":authority", "live.example.com"},
                     {":path", "/live/camera1/chunklist_w" + std::to_string(session) + ".m3u8?_HLS_msn=" +
                                   std::to_string(msn) + "&_HLS_part=" + std::to_string(i % 4)},
                     {"user-agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, "
                                    "like Gecko) Version/17.1 Safari/605.1.15"},
                     {"accept", "*/*"},
                     {"origin", "https://player.example.com"}});
  }
  return lists;
}

std::vector<Fields> ResponseLists() {
  std::vector<Fields> lists;
  for (int i = 0; i < kBlocks; ++i) {
    const int second = i / 50;  // 50 responses a second
    char date[64];
    std::snprintf(date, sizeof(date), "Mon, 14 Dec 2026 %02d:%02d:%02d GMT", 6 + second / 3600, second / 60 % 60,
                  second % 60);
    const bool playlist = i % 3 == 0;
    lists.push_back({{":status", "200"},
                     {"date", date},
                     {"server", "Tarvex Streamer"},
                     {"content-type", playlist ? "application/vnd.apple.mpegurl" : "video/mp4"},
                     {"content-length", std::to_string(playlist ? 900 + i % 200 : 180000 + (i * 7919) % 90000)},
                     {"accept-ranges", "bytes"},
                     {"cache-control", playlist ? "no-cache" : "max-age=3600"},
                     {"access-control-allow-origin", "*"},
                     {"access-control-allow-credentials", "true"},
                     {"access-control-expose-headers", "Content-Length, Date"}});
  }
  return lists;
}

std::vector<nghttp2_nv> ToNv(const Fields& fields) {
  std::vector<nghttp2_nv> nva;
  for (const Field& f : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(), f.value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

// The request blocks as a client's encoder (nghttp2's, 4096 bytes) makes
// them, in order.
struct RequestStream {
  std::vector<std::vector<uint8_t>> blocks;
  size_t fields = 0;
};
const RequestStream& Requests() {
  static const RequestStream stream = [] {
    RequestStream s;
    nghttp2_hd_deflater* deflater = nullptr;
    nghttp2_hd_deflate_new(&deflater, kTable);
    std::vector<uint8_t> buffer(65536);
    for (const Fields& list : RequestLists()) {
      std::vector<nghttp2_nv> nva = ToNv(list);
      const ssize_t n = nghttp2_hd_deflate_hd(deflater, buffer.data(), buffer.size(), nva.data(), nva.size());
      s.blocks.emplace_back(buffer.begin(), buffer.begin() + n);
      s.fields += list.size();
    }
    nghttp2_hd_deflate_del(deflater);
    return s;
  }();
  return stream;
}

// Both encoders must make the same representation choices, or the one
// that indexes more pays for table inserts, evictions and the re-encoding
// of evicted fields that the other never does. nghttp2's deflater decides
// by itself and never indexes content-length (nor :path, age, etag,
// location, set-cookie and a few request fields); our encoder leaves that
// to its caller, so the stream asks it not to index content-length, as the
// server's response writer does. Then both write the same bytes (checked
// in main).
struct ResponseStream {
  std::vector<Fields> lists;
  std::vector<std::vector<nghttp2_nv>> nva;
  size_t fields = 0;
};
const ResponseStream& Responses() {
  static const ResponseStream stream = [] {
    ResponseStream s;
    s.lists = ResponseLists();
    for (Fields& list : s.lists) {
      for (Field& f : list) {
        if (f.name == "content-length") f.kind = HpackEncoder::kWithoutIndexing;
      }
      s.nva.push_back(ToNv(list));
      s.fields += list.size();
    }
    return s;
  }();
  return stream;
}

// One literal without indexing, static name, a Huffman value of 200 bytes.
const std::vector<uint8_t>& HuffmanBlock() {
  static const std::vector<uint8_t> block = [] {
    std::string value;
    for (int i = 0; i < 200; ++i) value += "abcdefghijklmnopqrstuvwxyz0123456789-_./=&?"[(i * 7) % 43];
    std::vector<uint8_t> b = {0x0f, 55 - 15};  // set-cookie
    uint8_t huffman[256];
    const int64_t n = Hpack::HuffmanEncode(reinterpret_cast<const uint8_t*>(value.data()), value.size(), huffman,
                                           sizeof(huffman));
    b.push_back(0x80 | 0x7f);
    b.push_back(static_cast<uint8_t>(n - 127));
    b.insert(b.end(), huffman, huffman + n);
    return b;
  }();
  return block;
}

// Decodes the stream with one decoder; the fields decoded.
size_t DecodeOurs(const std::vector<std::vector<uint8_t>>& blocks, size_t* indexed_literals = nullptr) {
  HpackDecoder decoder;
  uint8_t out[kTable];
  size_t fields = 0;
  for (const std::vector<uint8_t>& block : blocks) {
    const uint8_t* cursor = block.data();
    const uint8_t* end = block.data() + block.size();
    uint8_t* free_part = out;
    while (cursor < end) {
      if (indexed_literals != nullptr && (*cursor & 0xc0) == 0x40) ++*indexed_literals;
      uint32_t name_length = 0, value_length = 0;
      if (decoder.Decode(&cursor, end, free_part, out + sizeof(out), &name_length, &value_length) != 0) {
        std::abort();
      }
      free_part += name_length + value_length;
      ++fields;
    }
    benchmark::DoNotOptimize(out);
  }
  return fields;
}

size_t DecodeNghttp2(const std::vector<std::vector<uint8_t>>& blocks) {
  nghttp2_hd_inflater* inflater = nullptr;
  nghttp2_hd_inflate_new(&inflater);
  size_t fields = 0;
  for (const std::vector<uint8_t>& block : blocks) {
    const uint8_t* in = block.data();
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
      if (n < 0) std::abort();
      in += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        benchmark::DoNotOptimize(nv);
        ++fields;
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater);
        break;
      }
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
    }
  }
  nghttp2_hd_inflate_del(inflater);
  return fields;
}

size_t EncodeOurs(const ResponseStream& stream, size_t* indexed_literals = nullptr, size_t* bytes = nullptr) {
  HpackEncoder encoder;
  uint8_t out[16384];
  size_t fields = 0;
  for (const Fields& list : stream.lists) {
    uint8_t* p = out;
    for (const Field& f : list) {
      uint8_t* next = encoder.Encode(p, out + sizeof(out), f.name.data(), static_cast<uint32_t>(f.name.size()),
                                     f.value.data(), static_cast<uint32_t>(f.value.size()), f.kind);
      if (next == p) std::abort();
      if (indexed_literals != nullptr && (*p & 0xc0) == 0x40) ++*indexed_literals;
      p = next;
      ++fields;
    }
    if (bytes != nullptr) *bytes += static_cast<size_t>(p - out);
    benchmark::DoNotOptimize(out);
  }
  return fields;
}

size_t EncodeNghttp2(const ResponseStream& stream, size_t* bytes = nullptr) {
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, kTable);
  uint8_t out[16384];
  size_t fields = 0;
  for (const std::vector<nghttp2_nv>& nva : stream.nva) {
    const ssize_t n = nghttp2_hd_deflate_hd(deflater, out, sizeof(out), nva.data(), nva.size());
    if (n < 0) std::abort();
    if (bytes != nullptr) *bytes += static_cast<size_t>(n);
    fields += nva.size();
    benchmark::DoNotOptimize(out);
  }
  nghttp2_hd_deflate_del(deflater);
  return fields;
}

void BM_DecodeRequests_Ours(benchmark::State& state) {
  const RequestStream& stream = Requests();
  size_t fields = 0;
  for (auto _ : state) fields += DecodeOurs(stream.blocks);
  state.SetItemsProcessed(static_cast<int64_t>(fields));
}
void BM_DecodeRequests_Nghttp2(benchmark::State& state) {
  const RequestStream& stream = Requests();
  size_t fields = 0;
  for (auto _ : state) fields += DecodeNghttp2(stream.blocks);
  state.SetItemsProcessed(static_cast<int64_t>(fields));
}
void BM_EncodeResponses_Ours(benchmark::State& state) {
  const ResponseStream& stream = Responses();
  size_t fields = 0;
  for (auto _ : state) fields += EncodeOurs(stream);
  state.SetItemsProcessed(static_cast<int64_t>(fields));
}
void BM_EncodeResponses_Nghttp2(benchmark::State& state) {
  const ResponseStream& stream = Responses();
  size_t fields = 0;
  for (auto _ : state) fields += EncodeNghttp2(stream);
  state.SetItemsProcessed(static_cast<int64_t>(fields));
}
// The same one-field block again and again: no table changes.
void BM_HuffmanValue_Ours(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> many(100, HuffmanBlock());
  size_t fields = 0;
  for (auto _ : state) fields += DecodeOurs(many);
  state.SetItemsProcessed(static_cast<int64_t>(fields));
}
void BM_HuffmanValue_Nghttp2(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> many(100, HuffmanBlock());
  size_t fields = 0;
  for (auto _ : state) fields += DecodeNghttp2(many);
  state.SetItemsProcessed(static_cast<int64_t>(fields));
}
void BM_HuffmanDecodeOnly_Ours(benchmark::State& state) {
  const std::vector<uint8_t>& block = HuffmanBlock();
  uint8_t out[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(Hpack::HuffmanDecode(block.data() + 4, block.size() - 4, out, sizeof(out)));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DecodeRequests_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRequests_Nghttp2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeResponses_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeResponses_Nghttp2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HuffmanValue_Ours);
BENCHMARK(BM_HuffmanValue_Nghttp2);
BENCHMARK(BM_HuffmanDecodeOnly_Ours);

// Fields per second of f, repeated for at least 50 ms.
double FieldsPerSecond(const std::function<size_t()>& f) {
  const auto start = std::chrono::steady_clock::now();
  size_t fields = 0;
  std::chrono::duration<double> elapsed{};
  do {
    fields += f();
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed.count() < 0.05);
  return static_cast<double>(fields) / elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!bench::MallocCounterWorks()) std::printf("warning: the allocation counter sees nothing\n");

  // Allocations per block in steady state: the second half of each stream,
  // against the table entries the coder adds there.
  const RequestStream& requests = Requests();
  const ResponseStream& responses = Responses();
  DecodeOurs(requests.blocks);  // builds the shared tables
  {
    size_t ours_bytes = 0, nghttp2_bytes = 0;
    EncodeOurs(responses, nullptr, &ours_bytes);
    EncodeNghttp2(responses, &nghttp2_bytes);
    std::printf("response stream encoded: ours %zu bytes, nghttp2 %zu bytes%s\n", ours_bytes, nghttp2_bytes,
                ours_bytes == nghttp2_bytes ? "" : " (the encoders do not do the same work)");
  }
  {
    std::vector<std::vector<uint8_t>> first(requests.blocks.begin(), requests.blocks.begin() + kBlocks / 2);
    bench::g_allocations = 0;
    bench::g_counting = true;
    size_t indexed_first = 0, indexed_all = 0;
    DecodeOurs(first, &indexed_first);
    const uint64_t first_allocations = bench::g_allocations.exchange(0);
    DecodeOurs(requests.blocks, &indexed_all);
    const uint64_t all_allocations = bench::g_allocations.exchange(0);
    bench::g_counting = false;
    const double per_block =
        (static_cast<double>(all_allocations) - static_cast<double>(first_allocations)) / (kBlocks / 2);
    std::printf("decoder, steady state: %.3f heap allocations per block, %.3f table entries added per block\n",
                per_block, static_cast<double>(indexed_all - indexed_first) / (kBlocks / 2));
  }
  {
    ResponseStream first;
    first.lists.assign(responses.lists.begin(), responses.lists.begin() + kBlocks / 2);
    bench::g_allocations = 0;
    bench::g_counting = true;
    size_t indexed_first = 0, indexed_all = 0;
    EncodeOurs(first, &indexed_first);
    const uint64_t first_allocations = bench::g_allocations.exchange(0);
    EncodeOurs(responses, &indexed_all);
    const uint64_t all_allocations = bench::g_allocations.exchange(0);
    bench::g_counting = false;
    const double per_block =
        (static_cast<double>(all_allocations) - static_cast<double>(first_allocations)) / (kBlocks / 2);
    std::printf("encoder, steady state: %.3f heap allocations per block, %.3f table entries added per block\n",
                per_block, static_cast<double>(indexed_all - indexed_first) / (kBlocks / 2));
  }

  benchmark::RunSpecifiedBenchmarks();

  // The ratios come from paired rounds (ours, then nghttp2, seven times) so
  // that a change in the machine's load between the two does not show as a
  // difference between them.
  const std::vector<std::vector<uint8_t>> huffman_blocks(1000, HuffmanBlock());
  struct Pair {
    const char* name;
    std::function<size_t()> ours, nghttp2;
  };
  const Pair pairs[] = {
      {"request decode", [&] { return DecodeOurs(requests.blocks); }, [&] { return DecodeNghttp2(requests.blocks); }},
      {"response encode", [&] { return EncodeOurs(responses); }, [&] { return EncodeNghttp2(responses); }},
      {"200-byte Huffman value decode", [&] { return DecodeOurs(huffman_blocks); },
       [&] { return DecodeNghttp2(huffman_blocks); }},
  };
  for (const Pair& pair : pairs) {
    std::vector<double> ratios;
    double ours_rate = 0, nghttp2_rate = 0;
    for (int round = 0; round < 7; ++round) {
      ours_rate = FieldsPerSecond(pair.ours);
      nghttp2_rate = FieldsPerSecond(pair.nghttp2);
      ratios.push_back(ours_rate / nghttp2_rate);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%-30s ours/nghttp2 = %.2f (median of 7 paired rounds, %.2f..%.2f); last round: ours %.3g fields/s, "
                "nghttp2 %.3g fields/s\n",
                pair.name, ratios[3], ratios.front(), ratios.back(), ours_rate, nghttp2_rate);
  }
  benchmark::Shutdown();
  return 0;
}
