#pragma once
// AES-128-CBC of whole HLS chunks and the IV rules of HLS key lines
// (RFC 8216 section 5.2). Kept below the DRM feature so that pull inputs
// can decrypt without depending on it. No state: safe from any thread.
#include <cstdint>
#include <string_view>

class SocketBuffer;

// Cipher text length of n clear bytes with PKCS#7 padding: a whole block
// is added even when n is already a multiple of 16.
inline uint64_t PaddedAesSize(uint64_t n) { return (n & ~static_cast<uint64_t>(15)) + 16; }

// One pass of AES-128-CBC with PKCS#7 padding from data into out, which must
// hold PaddedAesSize(size) bytes (encryption) or size bytes (decryption).
// out_size receives the bytes written. A fresh cipher context per call, so
// any number of threads may run these at once. False on any cipher error;
// decryption fails on a length that is not a multiple of 16 or bad padding.
bool Aes128CbcEncrypt(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t& out_size, const uint8_t key[16],
                      const uint8_t iv[16]);
bool Aes128CbcDecrypt(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t& out_size, const uint8_t key[16],
                      const uint8_t iv[16]);

// Reserves size bytes in output (false when that passes its maximum),
// decrypts with the key and IV, removes the PKCS#7 padding and sets the
// output size to the plain text length. False on any cipher error (a length
// that is not a multiple of 16, bad padding); the output size is then left
// as it was.
bool DecryptAes128ToBuffer(const uint8_t* data, uint32_t size, SocketBuffer& output, const uint8_t key[16],
                           const uint8_t iv[16]);

// The IV of a chunk without an IV attribute: the media sequence number as a
// 128-bit big-endian number.
void MakeSequenceIv(uint64_t number, uint8_t iv[16]);

// Zeroes out, then reads hexadecimal digits from the end of text backwards,
// filling out from its last byte (two digits a byte), until a character
// that is no digit or until out is full; a "0x" prefix therefore ends the
// scan. True when at least one digit was read.
bool HexTextToBytes(std::string_view text, uint8_t* out, uint32_t length);
