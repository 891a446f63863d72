/*
 * Converts between a byte buffer and the kernel connector's 20-byte header plus its payload.
 * Fields sit in host byte order at fixed offsets: the two id words at 0 and 4, the sequence at 8,
 * the ack at 12, the length at 16 and the flags at 18. Parse and Pack use the same offsets, so a
 * packed message parses back to the same header and payload.
 */
#include "unix/lowlevel/connector/connector.h"

#include "runtime/hostbytes.h"
#include "runtime/strings.h"

namespace deep::connector {

using runtime::LoadHost;
using runtime::StoreHost;

runtime::Error Parse(std::span<const std::byte> b, CnMsg& hdr, std::span<const std::byte>& payload) {
  hdr = {};
  payload = {};
  // A buffer shorter than the header leaves hdr zeroed; only the later length errors return with
  // the header filled in.
  if (b.size() < kHeaderLen) {
    return runtime::Error::New(runtime::Sprintf("runt buffer: %zu < CN_HDRLEN", b.size()));
  }
  hdr.Id.Idx = LoadHost<uint32_t>(b, 0);
  hdr.Id.Val = LoadHost<uint32_t>(b, 4);
  hdr.Seq = LoadHost<uint32_t>(b, 8);
  hdr.Ack = LoadHost<uint32_t>(b, 12);
  hdr.Len = LoadHost<uint16_t>(b, 16);
  hdr.Flags = LoadHost<uint16_t>(b, 18);
  // Checked before the buffer size, so a Len above 16384 fails even when that many bytes follow.
  if (hdr.Len > kMaxPayload) return runtime::Error::New(runtime::Sprintf("bogus length in header: %u", hdr.Len));
  const size_t rest = b.size() - kHeaderLen;
  if (rest < hdr.Len) return runtime::Error::New(runtime::Sprintf("runt buffer: %zu < reported: %u", rest, hdr.Len));
  payload = b.subspan(kHeaderLen, hdr.Len);
  return runtime::Error();
}

runtime::Error Pack(CnMsg hdr, std::span<const std::byte> payload, std::vector<std::byte>& out) {
  out.clear();
  if (payload.size() > kMaxPayload) {
    return runtime::Error::New(runtime::Sprintf("oversized payload: %zu", payload.size()));
  }
  // Len always comes from the payload and overwrites any the caller set; the size check above
  // keeps the cast from truncating.
  hdr.Len = static_cast<uint16_t>(payload.size());
  out.resize(kHeaderLen + payload.size());
  StoreHost(std::span(out), 0, hdr.Id.Idx);
  StoreHost(std::span(out), 4, hdr.Id.Val);
  StoreHost(std::span(out), 8, hdr.Seq);
  StoreHost(std::span(out), 12, hdr.Ack);
  StoreHost(std::span(out), 16, hdr.Len);
  StoreHost(std::span(out), 18, hdr.Flags);
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaderLen);
  return runtime::Error();
}

}  // namespace deep::connector
