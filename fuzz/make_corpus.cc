// Writes a small seed corpus for a fuzz target: one file per message kind,
// built by the protocol's own builders.
//   make_fuzz_corpus DIRECTORY [frame_decoder|framed_connection|alarm_record|
//                               rtsp_message|sdp|rtsp_auth|h264_depacketizer]
#include <cstdio>
#include <string>
#include <vector>

#include "tmcc/native/codec/builders.h"
#include "tmcc/rtsp/codec/annexb.h"
#include "tmcc/rtsp/codec/h264_packetizer.h"
#include "tmcc/rtsp/codec/interleaved.h"

namespace pr = qrv::tmcc::protocol;
namespace rt = qrv::tmcc::rtsp;

namespace {

std::vector<uint8_t> Text(uint8_t prefix, const std::string& text) {
  std::vector<uint8_t> out = {prefix};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

const char kSdp[] =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=Live\r\nt=0 0\r\na=control:*\r\n"
    "m=audio 0 RTP/AVP 0\r\na=control:trackID=0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;"
    "sprop-parameter-sets=Z0LgH9oCgL/l,aM48gA==\r\n"
    "a=control:trackID=1\r\n";

const char kDigest[] =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// An IDR access unit with its parameter sets, then a P picture.
std::vector<std::vector<uint8_t>> AccessUnits() {
  std::vector<uint8_t> idr = {0x65, 0x88};
  std::vector<uint8_t> p = {0x41, 0x9a};
  for (int i = 0; i < 300; ++i) idr.push_back(static_cast<uint8_t>(1 + i % 250));
  for (int i = 0; i < 40; ++i) p.push_back(static_cast<uint8_t>(1 + i % 250));
  std::vector<uint8_t> key, next;
  rt::AppendAnnexB(key, std::vector<uint8_t>{0x67, 0x42, 0xe0, 0x1f, 0xda, 0x02, 0x80, 0xbf, 0xe5});
  rt::AppendAnnexB(key, std::vector<uint8_t>{0x68, 0xce, 0x3c, 0x80});
  rt::AppendAnnexB(key, idr);
  rt::AppendAnnexB(next, p);
  return {key, next};
}

// The same for H.265: VPS, SPS, PPS and an IDR picture, then a trailing one.
std::vector<std::vector<uint8_t>> H265AccessUnits() {
  std::vector<uint8_t> idr = {0x26, 0x01, 0xaf};
  std::vector<uint8_t> p = {0x02, 0x01, 0xd0};
  for (int i = 0; i < 300; ++i) idr.push_back(static_cast<uint8_t>(1 + i % 250));
  for (int i = 0; i < 40; ++i) p.push_back(static_cast<uint8_t>(1 + i % 250));
  std::vector<uint8_t> key, next;
  rt::AppendAnnexB(key, std::vector<uint8_t>{0x40, 0x01, 0x0c, 0x01, 0xff, 0xff});
  rt::AppendAnnexB(key, std::vector<uint8_t>{0x42, 0x01, 0x01, 0x01, 0x60, 0x10, 0x20, 0x30, 0x40,
                                             0x50, 0x60, 0x70, 0x5d, 0xa0, 0x02});
  rt::AppendAnnexB(key, std::vector<uint8_t>{0x44, 0x01, 0xc1, 0x72});
  rt::AppendAnnexB(key, idr);
  rt::AppendAnnexB(next, p);
  return {key, next};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s DIRECTORY [TARGET]\n", argv[0]);
    return 2;
  }
  const std::string target = argc == 3 ? argv[2] : "frame_decoder";
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  auto add = [&](const std::string& name, auto build) {
    std::vector<uint8_t> out;
    build(out);
    seeds.emplace_back(name, out);
  };
  std::vector<uint8_t> nal = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  add("hello", [](auto& o) { pr::BuildServerHello(o, 0, {}); });
  add("login", [](auto& o) { pr::BuildLogin(o, 1, {pr::Purpose::kStream, 1, {}, {}, "admin"}); });
  add("result", [](auto& o) { pr::BuildLoginResult(o, 1, {}); });
  add("ping", [](auto& o) { pr::BuildPing(o, 5); });
  add("request", [](auto& o) { pr::BuildRequest(o, 2, {pr::RequestCode::kPtz, 21, 0, 40, ""}); });
  add("answer", [&](auto& o) { pr::BuildAnswer(o, 2, {pr::AnswerStatus::kOk, 2, 2, nal}); });
  add("stream", [&](auto& o) {
    pr::BuildStreamData(o, 0, {pr::kStreamHeader, 0, 0, 64, 64, 1, 2, nal});
    pr::BuildStreamData(o, 0, {pr::kStreamVideo, 1, 0, 64, 64, 2, 42, nal});
  });
  add("alarm", [](auto& o) { pr::BuildAlarm(o, 3, {0, 3, -1, "127.0.0.10"}); });
  add("probe", [](auto& o) { pr::BuildProbe(o, 4, {4}); });
  add("answer_probe", [](auto& o) {
    pr::BuildProbeAnswer(
        o, 4,
        {4, 6001, 6002, {1, 2, 3, 4, 5, 6}, "M", "SN1", "127.0.0.10", "255.0.0.0", "127.0.0.1"});
  });
  if (target == "framed_connection") {
    // Two leading bytes choose read sizes and the receiver's bound; then
    // every message kind back to back, as one connection would carry them.
    std::vector<uint8_t> all;
    for (auto& [name, bytes] : seeds) all.insert(all.end(), bytes.begin(), bytes.end());
    seeds.emplace_back("all", all);
    for (auto& [name, bytes] : seeds) bytes.insert(bytes.begin(), {7, 0});
    seeds.emplace_back("all_small_reads_bound", all);
    seeds.back().second.insert(seeds.back().second.begin(), {1, 1});
  } else if (target == "alarm_record") {
    // Peer address length, the peer address, then an alarm payload.
    seeds.clear();
    auto alarm = [&](const std::string& name, const std::string& peer, const std::string& named) {
      std::vector<uint8_t> frame;
      pr::BuildAlarm(frame, 1, {2, 3, -1, named});
      std::vector<uint8_t> seed = {static_cast<uint8_t>(peer.size())};
      seed.insert(seed.end(), peer.begin(), peer.end());
      seed.insert(seed.end(), frame.begin() + 16, frame.end());
      seeds.emplace_back(name, seed);
    };
    alarm("no_address", "127.0.0.10", "");
    alarm("own_address", "127.0.0.10", "127.0.0.10");
    alarm("forged", "127.0.0.10", "127.0.0.11");
  } else if (target == "rtsp_message") {
    // A mode byte (0 RTSP response, 1 request, 2 HTTP response, 3 interleaved)
    // then the bytes received.
    seeds.clear();
    const std::string describe =
        std::string("RTSP/1.0 200 OK\r\nCSeq: 2\r\n") +
        "Content-Base: rtsp://192.0.2.10/live/\r\n" +
        "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sizeof kSdp - 1) +
        "\r\n\r\n" + kSdp;
    seeds.emplace_back("describe", Text(0, describe));
    seeds.emplace_back("unauthorized",
                       Text(0, std::string("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n") +
                                   "WWW-Authenticate: " + kDigest + "\r\n\r\n"));
    seeds.emplace_back("request", Text(1,
                                       "GET_PARAMETER rtsp://192.0.2.10/live RTSP/1.0\r\n"
                                       "CSeq: 7\r\nSession: 12345678\r\n\r\n"));
    seeds.emplace_back("http_chunked", Text(2,
                                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                            "5;x=y\r\nhello\r\n0\r\nTrailer: t\r\n\r\n"));
    seeds.emplace_back("http_length", Text(2, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n<e/>"));
    std::vector<uint8_t> mixed = Text(3, describe);
    rt::AppendInterleaved(mixed, 0,
                          std::vector<uint8_t>{0x80, 0xe0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 1, 0x65});
    rt::AppendInterleaved(mixed, 1, std::vector<uint8_t>(28, 0x81));
    const std::string request = "\r\nSET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    mixed.insert(mixed.end(), request.begin(), request.end());
    seeds.emplace_back("interleaved", mixed);
  } else if (target == "sdp") {
    seeds.clear();
    const std::string sdp = kSdp;
    seeds.emplace_back("camera", std::vector<uint8_t>(sdp.begin(), sdp.end()));
    const std::string url = "rtsp://admin:p%40ss@192.0.2.10:8554/live/ch1?subtype=0";
    seeds.emplace_back("url", std::vector<uint8_t>(url.begin(), url.end()));
  } else if (target == "rtsp_auth") {
    // WWW-Authenticate values, one per line.
    seeds.clear();
    auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    seeds.emplace_back("digest", text(kDigest));
    seeds.emplace_back("basic_and_digest",
                       text("Basic realm=\"cam\"\nDigest realm=\"cam\", nonce=\"abc\", "
                            "algorithm=MD5-sess, qop=\"auth\", stale=true"));
    seeds.emplace_back("escapes",
                       text("Digest realm=\"a \\\"b\\\" c\", nonce=n, Negotiate abc==, Basic"));
  } else if (target == "h264_depacketizer") {
    // A settings byte, then RTP packets each behind a 16-bit length; or, read
    // as one access unit, Annex-B bytes.
    seeds.clear();
    // Settings bit 4: H.265.
    for (uint8_t settings : {0, 2, 4, 16, 20}) {
      const bool h265 = (settings & 16) != 0;
      rt::H264Packetizer packetizer(
          {64, 96, 1, 65530, settings != 2, h265 ? rt::VideoCodec::kH265 : rt::VideoCodec::kH264});
      std::vector<uint8_t> seed = {settings};
      uint32_t ts = 0;
      for (const auto& au : h265 ? H265AccessUnits() : AccessUnits()) {
        std::vector<std::vector<uint8_t>> packets;
        packetizer.Packetize(au, ts += 3000, packets);
        for (const auto& p : packets) {
          seed.push_back(static_cast<uint8_t>(p.size() >> 8));
          seed.push_back(static_cast<uint8_t>(p.size()));
          seed.insert(seed.end(), p.begin(), p.end());
        }
      }
      seeds.emplace_back("stream_" + std::to_string(settings), seed);
    }
    std::vector<uint8_t> annexB = {48};
    const auto key = AccessUnits()[0];
    annexB.insert(annexB.end(), key.begin(), key.end());
    seeds.emplace_back("access_unit", annexB);
    std::vector<uint8_t> h265 = {48 | 16};
    const auto h265Key = H265AccessUnits()[0];
    h265.insert(h265.end(), h265Key.begin(), h265Key.end());
    seeds.emplace_back("access_unit_h265", h265);
  } else if (target != "frame_decoder") {
    std::fprintf(stderr, "unknown target %s\n", target.c_str());
    return 2;
  }
  for (auto& [name, bytes] : seeds) {
    std::string path = std::string(argv[1]) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 1;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return 0;
}
