// The host kit's pure parts: the Annex B scan that checks recordings, the
// judgement of a finished recording, the recording model of the stream tap,
// picture comparison, loopback address arithmetic, result parsing, JSON
// quoting, escaping of network texts and the spread of repeated measurements.
#include <gtest/gtest.h>

#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "devicelib/tmcc_errors.h"
#include "host/kit/annexb_scan.h"
#include "host/kit/debug_relay.h"
#include "host/kit/device_address.h"
#include "host/kit/gap_tracker.h"
#include "host/kit/media_probe.h"
#include "host/kit/recording_check.h"
#include "host/kit/requests.h"
#include "host/kit/spread.h"
#include "host/kit/stream_tap.h"
#include "host/kit/text_escape.h"
#include "host/sim/fleet.h"
#include "support/temp_dir.h"

namespace qrv::host {
namespace {

// NAL unit with a 4-byte start code; `firstMb0` sets the first bit of the
// slice header (first_mb_in_slice == 0).
void Nal(std::vector<uint8_t>& out, uint8_t type, bool firstMb0 = true, bool shortCode = false) {
  if (!shortCode) out.push_back(0);
  out.insert(out.end(), {0, 0, 1, static_cast<uint8_t>(0x60 | type),
                         static_cast<uint8_t>(firstMb0 ? 0x88 : 0x48), 0x21, 0x42});
}

TEST(AnnexBScan, CountsPicturesAndChecksTheOpening) {
  std::vector<uint8_t> s;
  Nal(s, 7);
  Nal(s, 8, true, true);
  Nal(s, 5);
  Nal(s, 5, false);  // second slice of the same IDR picture
  Nal(s, 1);
  Nal(s, 6);  // SEI: not a picture
  Nal(s, 1, true, true);
  AnnexBSummary summary = ScanAnnexB(s);
  EXPECT_EQ(summary.nalTypes, (std::vector<uint8_t>{7, 8, 5, 5, 1, 6, 1}));
  EXPECT_EQ(summary.pictures, 3u);
  EXPECT_EQ(summary.idrPictures, 1u);
  EXPECT_EQ(summary.firstVclType, 5);
  EXPECT_TRUE(summary.parameterSetsFirst);
  EXPECT_EQ(summary.leadingGarbage, 0u);
}

TEST(AnnexBScan, FlagsStreamsThatDoNotOpenWithParameterSetsAndAnIdr) {
  std::vector<uint8_t> p;
  p.push_back(0x55);  // a stray byte before the first start code
  Nal(p, 1);
  Nal(p, 7);
  Nal(p, 8);
  Nal(p, 5);
  AnnexBSummary summary = ScanAnnexB(p);
  EXPECT_EQ(summary.leadingGarbage, 1u);
  EXPECT_EQ(summary.firstVclType, 1);
  EXPECT_FALSE(summary.parameterSetsFirst);

  EXPECT_EQ(ScanAnnexB({}).pictures, 0u);
  EXPECT_EQ(ScanAnnexB({}).firstVclType, -1);
  // A start code at the very end, with no NAL header after it, is no unit.
  std::vector<uint8_t> cut{0, 0, 1, 0x65, 0x88, 0, 0, 1};
  AnnexBSummary end = ScanAnnexB(cut);
  EXPECT_EQ(end.nalTypes.size(), 1u);
  EXPECT_EQ(end.pictures, 1u);
  std::vector<uint8_t> none{1, 2, 3, 0, 0};
  EXPECT_EQ(ScanAnnexB(none).leadingGarbage, none.size());
}

// H.265: two-byte header (layer 0, TID 1); `first` sets the slice header's
// first bit (first_slice_segment_in_pic_flag).
void Nal265(std::vector<uint8_t>& out, uint8_t type, bool first = true) {
  out.insert(out.end(), {0, 0, 0, 1, static_cast<uint8_t>(type << 1), 1,
                         static_cast<uint8_t>(first ? 0x88 : 0x48), 0x21});
}

TEST(AnnexBScan, TellsH265AndCountsItsPicturesAndIrapOpenings) {
  struct Case {
    const char* name;
    std::vector<uint8_t> types;  // 100 + type: a slice that is not the picture's first
    uint64_t pictures;
    uint64_t irap;
    bool parameterSetsFirst;
    bool firstIsKey;
  };
  const std::vector<Case> cases = {
      // VPS SPS PPS IDR_W_RADL (two slices) TRAIL_R suffix-SEI CRA TRAIL_N
      {"opens whole", {32, 33, 34, 19, 119, 1, 40, 21, 0}, 4, 2, true, true},
      {"no VPS", {33, 34, 20, 1}, 2, 1, false, true},
      {"BLA then RASL", {35, 32, 33, 34, 16, 8}, 2, 1, true, true},
      {"opens on a trailing picture", {32, 33, 34, 1, 19}, 2, 1, true, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> s;
    for (uint8_t t : c.types) Nal265(s, t >= 100 ? t - 100 : t, t < 100);
    EXPECT_EQ(GuessCodec(s), StreamCodec::kH265) << c.name;
    AnnexBSummary summary = ScanAnnexB(s, StreamCodec::kH265);
    EXPECT_EQ(summary.pictures, c.pictures) << c.name;
    EXPECT_EQ(summary.idrPictures, c.irap) << c.name;
    EXPECT_EQ(summary.parameterSetsFirst, c.parameterSetsFirst) << c.name;
    EXPECT_EQ(summary.firstIsKey, c.firstIsKey) << c.name;
    // The same counts from a file read in pieces of every size from 1 byte.
    for (size_t piece = 1; piece <= 9; ++piece) {
      PictureCounter counter(StreamCodec::kH265);
      for (size_t at = 0; at < s.size(); at += piece)
        counter.Feed(std::span<const uint8_t>(s).subspan(at, std::min(piece, s.size() - at)));
      EXPECT_EQ(counter.Result().pictures, c.pictures) << c.name << " " << piece;
      EXPECT_EQ(counter.Result().idrPictures, c.irap) << c.name << " " << piece;
      EXPECT_EQ(counter.Result().firstIsKey, c.firstIsKey) << c.name << " " << piece;
    }
  }
  // H.264 streams stay H.264, whatever they open with.
  for (uint8_t type : {7, 9, 6, 5, 1}) {
    std::vector<uint8_t> s;
    Nal(s, type);
    EXPECT_EQ(GuessCodec(s), StreamCodec::kH264) << int(type);
  }
  std::vector<uint8_t> sei{0, 0, 1, 0x06, 0x05};
  EXPECT_EQ(GuessCodec(sei), StreamCodec::kH264);
  EXPECT_EQ(GuessCodec({}), StreamCodec::kH264);
  EXPECT_STREQ(CodecEnding(StreamCodec::kH265), ".265");
  EXPECT_STREQ(CodecName(StreamCodec::kH265), "hevc");
}

void Feed(StreamTap& tap, int32_t type, std::vector<uint8_t> bytes, bool key = false) {
  StreamFrameInfo info{};
  info.keyFrame = key ? 1 : 0;
  StreamTap::OnData(type, bytes.data(), static_cast<uint32_t>(bytes.size()), info,
                    reinterpret_cast<uintptr_t>(&tap));
}

TEST(StreamTapModel, RecordingOpensAtTheFirstKeyFrameWithAHeaderAndKeepsAuxData) {
  StreamTap tap;
  tap.KeepRecordedBytes(true);
  tap.Arm();
  Feed(tap, kStreamDataVideo, {9, 9}, true);  // no header yet: not recorded
  Feed(tap, kStreamDataFirstHeader, {1, 1, 1});
  Feed(tap, kStreamDataVideo, {2});           // not a key frame: still waiting
  Feed(tap, kStreamDataVideo, {3, 3}, true);  // opens
  Feed(tap, kStreamDataAux, {4});
  Feed(tap, kStreamDataVideo, {5});
  Feed(tap, kStreamDataOther, {6});              // never recorded
  Feed(tap, kStreamDataLaterHeader, {1, 1, 1});  // same header: nothing changes
  Feed(tap, kStreamDataVideo, {7});
  TapCounts c = tap.Read();
  EXPECT_TRUE(c.recordingOpened);
  EXPECT_EQ(c.recordedFrames, 3u);
  EXPECT_EQ(c.recordedKeyFrames, 1u) << "the key frame before the header is not in the file";
  EXPECT_EQ(tap.RecordedBytes(), (std::vector<uint8_t>{1, 1, 1, 3, 3, 4, 5, 7}));
  EXPECT_EQ(c.recordedBytes, 8u);
  EXPECT_EQ(c.frames, 5u);
  EXPECT_EQ(c.keyFrames, 2u);
  EXPECT_EQ(c.otherPackets, 1u);
  EXPECT_EQ(c.badKeyField, 0u);
  EXPECT_EQ(tap.FirstHeader(), (std::vector<uint8_t>{1, 1, 1}));

  tap.Disarm();
  Feed(tap, kStreamDataVideo, {8}, true);
  EXPECT_EQ(tap.Read().recordedFrames, 3u);
}

TEST(StreamTapModel, ChangedHeaderGoesInBeforeTheNextKeyFrameAndSkipsFramesInBetween) {
  StreamTap tap;
  tap.KeepRecordedBytes(true);
  tap.Arm();
  Feed(tap, kStreamDataFirstHeader, {1});
  Feed(tap, kStreamDataVideo, {2}, true);
  Feed(tap, kStreamDataLaterHeader, {0x11, 0x11});  // new encoder settings
  Feed(tap, kStreamDataVideo, {3});                 // belongs to no header written: skipped
  Feed(tap, kStreamDataAux, {4});                   // skipped too
  Feed(tap, kStreamDataVideo, {5}, true);
  Feed(tap, kStreamDataVideo, {6});
  EXPECT_EQ(tap.RecordedBytes(), (std::vector<uint8_t>{1, 2, 0x11, 0x11, 5, 6}));
  EXPECT_EQ(tap.Read().recordedFrames, 3u);
}

TEST(StreamTapModel, KeyFieldOnANonVideoDeliveryIsCounted) {
  StreamTap tap;
  Feed(tap, kStreamDataAux, {1}, true);
  Feed(tap, kStreamDataFirstHeader, {1}, true);
  EXPECT_EQ(tap.Read().badKeyField, 2u);
}

GrayPicture Pattern(int width, int height, int offsetX) {
  GrayPicture p;
  p.width = width;
  p.height = height;
  p.pixels.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int sx = x + offsetX;
      p.pixels[static_cast<size_t>(y) * width + x] =
          static_cast<uint8_t>((sx * 7 + y * 3 + (sx / 5) * (y / 7) * 13) & 0xff);
    }
  }
  return p;
}

TEST(PictureCompare, FindsTheShiftOfAPannedPictureAndNoneForTheSame) {
  GrayPicture a = Pattern(160, 96, 0);
  GrayPicture panned = Pattern(160, 96, 12);  // the scene moved 12 pixels left
  auto same = ComparePictures(a, a, 32);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->meanAbsDifference, 0);
  EXPECT_EQ(same->bestShiftX, 0);
  EXPECT_EQ(same->bestShiftY, 0);
  auto moved = ComparePictures(a, panned, 32);
  ASSERT_TRUE(moved);
  EXPECT_GT(moved->meanAbsDifference, 10);
  EXPECT_EQ(moved->bestShiftX, -12);
  EXPECT_EQ(moved->bestShiftY, 0);
  EXPECT_EQ(moved->residualAtBestShift, 0);
  EXPECT_FALSE(ComparePictures(a, Pattern(80, 96, 0), 8));
  EXPECT_FALSE(ComparePictures(GrayPicture{}, GrayPicture{}, 8));
}

TEST(PictureCompare, AFileThatIsNotAJpegIsRefusedWithAReason) {
  std::string error;
  EXPECT_FALSE(DecodeJpegFile("/nonexistent/qrv/none.jpg", &error));
  EXPECT_FALSE(error.empty());
}

TEST(LoopbackAddresses, CountUsableAddressesAcrossOctetsAndRefuseTheRest) {
  EXPECT_EQ(LoopbackAddress("127.0.0.11", 0), "127.0.0.11");
  EXPECT_EQ(LoopbackAddress("127.0.0.11", 3), "127.0.0.14");
  EXPECT_EQ(LoopbackAddress("127.0.0.254", 1), "127.0.1.1");  // skips .255 and .0
  EXPECT_EQ(LoopbackAddress("127.200.7.1", 256), "127.200.8.3");
  EXPECT_EQ(LoopbackAddress("127.255.255.254", 1), "");
  EXPECT_EQ(LoopbackAddress("10.0.0.1", 0), "");
  EXPECT_EQ(LoopbackAddress("127.0.0.0", 0), "");
  EXPECT_EQ(LoopbackAddress("127.0.0.1x", 0), "");
  EXPECT_EQ(LoopbackAddress("127.0.0.1", -1), "");
  std::string base = ProcessLoopbackBase(1);
  EXPECT_EQ(LoopbackAddress(base, 0), base);
}

// Device libraries' TMCC_RegisterAddress as the plug-in's host meets them.
int32_t GivesToken(const char*, char* token, uint32_t size) {
  std::snprintf(token, size, "@7");
  return devicelib::kOk;
}
int32_t IsFull(const char*, char*, uint32_t) {
  return devicelib::kErrBusy;
}

TEST(DeviceAddresses, LongUrlsGoThroughTheirTokenOrSayWhatFitsTheLibrary) {
  const std::string rtspLong = "rtsp://127.0.0.10:8554/Streaming/Channels/101";
  const std::string onvifLong = "http://127.0.0.10:18080/onvif/device_service";
  struct Case {
    std::string address;
    devicelib::RegisterAddressFunction library;
    std::string plugin;  // what DeviceIP gets, empty when refused
    std::string says;
  } cases[] = {
      {"rtsp://127.0.0.10/stream0", &GivesToken, "rtsp://127.0.0.10/stream0", ""},
      {"127.0.0.10", nullptr, "127.0.0.10", ""},
      {rtspLong, &GivesToken, "@7", ""},
      {rtspLong, nullptr, "",
       "cannot take addresses longer than 31 bytes; write the camera's RTSP"},
      {onvifLong, nullptr, "", "with port 80, 8080 or 8000"},
      {rtspLong, &IsFull, "", "holds 256 long addresses already"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(CheckDeviceAddress(c.address).error.empty()) << c.address;
    const PluginAddress got = AddressForPlugin(c.address, c.library);
    EXPECT_EQ(got.address, c.plugin) << c.address;
    if (c.says.empty()) {
      EXPECT_EQ(got.error, "") << c.address;
    } else {
      EXPECT_NE(got.error.find(c.says), std::string::npos) << got.error;
    }
  }
  EXPECT_EQ(AddressForPlugin(onvifLong, nullptr).error.find("554"), std::string::npos)
      << "port 554 is RTSP's, never a hint for an ONVIF URL";
  const std::string longest = rtspLong + "?" + std::string(kMaxUrlText - rtspLong.size() - 1, 'x');
  EXPECT_EQ(CheckDeviceAddress(longest).error, "");
  EXPECT_NE(CheckDeviceAddress(longest + "x").error.find("longer than 1024 bytes"),
            std::string::npos);
}

TEST(Replies, OutputNumbersAreReadOnlyWhenTheWholeTextIsANumber) {
  Reply reply;
  reply.output = {{"LOGINID", "17"}, {"Handle", "-1"}, {"Bad", "12x"}, {"Empty", ""}};
  EXPECT_EQ(reply.OutputInt("LOGINID"), 17);
  EXPECT_EQ(reply.OutputInt("Handle", 99), -1);
  EXPECT_EQ(reply.OutputInt("Bad", 99), 99);
  EXPECT_EQ(reply.OutputInt("Empty", 99), 99);
  EXPECT_EQ(reply.OutputInt("Missing", 99), 99);
  EXPECT_NE(DescribeExecuteResult(-104), DescribeExecuteResult(-1));
}

TEST(AnnexBScan, PictureCounterAgreesWithTheWholeScanWhateverThePieces) {
  std::vector<uint8_t> stream;
  Nal(stream, 7);
  Nal(stream, 8);
  Nal(stream, 5);
  Nal(stream, 5, false);  // second slice of the same picture
  Nal(stream, 1, true, true);
  Nal(stream, 6);
  Nal(stream, 1);
  AnnexBSummary whole = ScanAnnexB(stream);
  // Every split point, so start codes and slice headers straddle pieces.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    PictureCounter counter;
    counter.Feed(std::span(stream).first(cut));
    counter.Feed(std::span(stream).subspan(cut));
    EXPECT_EQ(counter.Result().pictures, whole.pictures) << cut;
    EXPECT_EQ(counter.Result().idrPictures, whole.idrPictures) << cut;
    EXPECT_EQ(counter.Result().firstVclType, 5) << cut;
    EXPECT_EQ(counter.Result().bytes, stream.size());
  }
  EXPECT_EQ(whole.pictures, 3u);
  EXPECT_FALSE(CountPicturesInFile("/nonexistent/file.264").read);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The start of a file is scanned up to its first slice or the limit, however
// long the file.
TEST(AnnexBScan, FileStartIsReadOnlyUpToTheFirstSliceOrTheLimit) {
  test::TempDir dir;
  std::vector<uint8_t> opening;
  Nal(opening, 7);
  Nal(opening, 8);
  Nal(opening, 5);
  std::vector<uint8_t> whole = opening;
  whole.resize(3 << 20, 0xAB);  // frames after it, no start code among them
  Nal(whole, 1);
  WriteFile(dir.File("h264.264"), whole);
  FilePictures start = ScanFileStart(dir.File("h264.264"), 1 << 20);
  EXPECT_TRUE(start.read);
  EXPECT_EQ(start.firstVclType, 5);
  EXPECT_LT(start.bytes, whole.size() / 4) << "read on after the first slice";

  std::vector<uint8_t> late(2 << 20, 0xAB);  // the first slice beyond the limit
  Nal(late, 5);
  WriteFile(dir.File("late.264"), late);
  start = ScanFileStart(dir.File("late.264"), 1 << 20);
  EXPECT_TRUE(start.read);
  EXPECT_EQ(start.firstVclType, -1);
  EXPECT_EQ(start.bytes, uint64_t(1) << 20);
  EXPECT_EQ(ScanFileStart(dir.File("late.264"), 4 << 20).firstVclType, 5);

  WriteFile(dir.File("empty.264"), {});
  EXPECT_TRUE(ScanFileStart(dir.File("empty.264"), 1 << 20).read);
  EXPECT_FALSE(ScanFileStart(dir.File("missing.264"), 1 << 20).read);
}

// A recording is judged by the frames the plug-in wrote and the file's size,
// not by the H.264 pictures in it: a device sending another codec (here
// H.265, whose two-byte NAL headers hold no H.264 slice type) records.
TEST(RecordingJudgement, AStreamOfAnotherCodecIsRecordedWhenFramesWentIntoTheFile) {
  test::TempDir dir;
  std::vector<uint8_t> hevc;
  for (uint8_t type : {32, 33, 34, 19, 1, 1, 19, 1}) {  // VPS SPS PPS IDR TRAIL...
    hevc.insert(hevc.end(), {0, 0, 0, 1, static_cast<uint8_t>(type << 1), 1, 0xAF, 0x12, 0x34});
  }
  WriteFile(dir.File("hevc.265"), hevc);
  ASSERT_EQ(CountPicturesInFile(dir.File("hevc.265")).pictures, 0u) << "no H.264 picture in it";
  FilePictures opening = ScanFileStart(dir.File("hevc.265"), 1 << 20);

  RecordingEvidence e;
  e.fileMade = true;
  e.fileReadable = opening.read;
  e.fileBytes = hevc.size();
  e.pluginBytes = int64_t(hevc.size());
  e.framesRecorded = 5;
  e.bytesLost = 0;
  e.writeErrors = 0;
  EXPECT_EQ(JudgeRecording(e), RecordingVerdict::kRecorded);
  EXPECT_NE(opening.firstVclType, 5) << "not reported as opening with an H.264 IDR picture";
}

TEST(RecordingJudgement, NothingRecordedShortFilesLossesAndGapsAreToldApart) {
  RecordingEvidence good;
  good.fileMade = true;
  good.fileBytes = 5000;
  good.pluginBytes = 5000;
  good.framesRecorded = 25;
  good.bytesLost = 0;
  good.writeErrors = 0;
  ASSERT_EQ(JudgeRecording(good), RecordingVerdict::kRecorded);

  RecordingEvidence e = good;
  e.fileMade = false;
  EXPECT_EQ(JudgeRecording(e), RecordingVerdict::kNoFile);
  // Bytes without a frame (a failed first key frame) play nothing.
  e = good;
  e.framesRecorded = 0;
  EXPECT_EQ(JudgeRecording(e), RecordingVerdict::kNothingRecorded);
  e = good;
  e.fileReadable = false;
  EXPECT_EQ(JudgeRecording(e), RecordingVerdict::kUnreadable);
  // Cut short behind the plug-in's back, down to nothing at all.
  for (uint64_t size : {4999u, 0u}) {
    e = good;
    e.fileBytes = size;
    EXPECT_EQ(JudgeRecording(e), RecordingVerdict::kFileShort) << size;
  }
  e = good;
  e.writeErrors = 1;
  e.bytesLost = 700;
  EXPECT_EQ(JudgeRecording(e), RecordingVerdict::kDataLost);
  e = good;
  e.hasGaps = true;
  EXPECT_EQ(JudgeRecording(e), RecordingVerdict::kRecorded) << "gaps fail only when asked";
  e.failOnGap = true;
  EXPECT_EQ(JudgeRecording(e), RecordingVerdict::kGaps);

  // A plug-in without the counters: the tool's own frame count and the file.
  RecordingEvidence old;
  old.fileMade = true;
  old.framesRecorded = 25;
  old.fileBytes = 5000;
  EXPECT_EQ(JudgeRecording(old), RecordingVerdict::kRecorded);
  old.fileBytes = 0;
  EXPECT_EQ(JudgeRecording(old), RecordingVerdict::kNothingRecorded);
}

TEST(GapTracking, PausesFarBeyondTheFrameIntervalAreGapsWithTheirMissingFrames) {
  using namespace std::chrono_literals;
  GapTracker tracker;
  auto t = GapTracker::Clock::time_point{} + 1s;
  for (int i = 0; i < 50; ++i) tracker.Frame(t += 40ms);
  EXPECT_EQ(tracker.Report().gaps, 0u);
  EXPECT_NEAR(tracker.UsualInterval(), 0.040, 0.001);
  tracker.Frame(t += 100ms);  // jitter: late, but no gap
  EXPECT_EQ(tracker.Report().gaps, 0u);
  tracker.Restart();
  tracker.Frame(t += 1000ms);  // a reconnect: 24 frames never came
  EXPECT_EQ(tracker.Report().gaps, 1u);
  EXPECT_EQ(tracker.Report().framesMissing, 24u);
  EXPECT_EQ(tracker.Report().restarts, 1u);
  EXPECT_NEAR(tracker.Report().longestGapSeconds, 1.0, 1e-9);
  for (int i = 0; i < 10; ++i) tracker.Frame(t += 40ms);
  EXPECT_EQ(tracker.Report().gaps, 1u) << "the pause did not spoil the usual interval";
  tracker.Restart();
  tracker.Frame(t += 200ms);  // a quick reconnect: short, but still 4 frames missing
  EXPECT_EQ(tracker.Report().gaps, 2u);
  EXPECT_EQ(tracker.Report().framesMissing, 28u);
  tracker.Frame(t += 200ms);  // the same delay without a restart is jitter
  EXPECT_EQ(tracker.Report().gaps, 2u);

  GapTracker early;  // a pause before the interval is known is no gap, and is left out
  auto u = GapTracker::Clock::time_point{};
  early.Frame(u += 40ms);
  early.Frame(u += 40ms);
  early.Frame(u += 2s);
  for (int i = 0; i < 20; ++i) early.Frame(u += 40ms);
  EXPECT_EQ(early.Report().gaps, 0u);
  EXPECT_NEAR(early.UsualInterval(), 0.040, 0.001);
}

TEST(SpreadOfMeasurements, QuartilesLieBetweenNeighboursWhateverTheOrderAndCount) {
  const Spread odd = SpreadOf({5, 1, 4, 2, 3});
  EXPECT_EQ(odd.count, 5u);
  EXPECT_DOUBLE_EQ(odd.min, 1);
  EXPECT_DOUBLE_EQ(odd.lowerQuartile, 2);
  EXPECT_DOUBLE_EQ(odd.median, 3);
  EXPECT_DOUBLE_EQ(odd.upperQuartile, 4);
  EXPECT_DOUBLE_EQ(odd.max, 5);

  const Spread even = SpreadOf({40, 10, 30, 20});
  EXPECT_DOUBLE_EQ(even.median, 25);
  EXPECT_DOUBLE_EQ(even.lowerQuartile, 17.5);
  EXPECT_DOUBLE_EQ(even.upperQuartile, 32.5);

  const Spread one = SpreadOf({0.93});
  EXPECT_DOUBLE_EQ(one.lowerQuartile, 0.93);
  EXPECT_DOUBLE_EQ(one.median, 0.93);
  EXPECT_DOUBLE_EQ(one.upperQuartile, 0.93);
  EXPECT_EQ(SpreadOf({}).count, 0u);
}

TEST(EscapeControl, NoControlCharacterFromTheNetworkReachesTheTerminal) {
  using namespace std::string_literals;
  EXPECT_EQ(EscapeControl("127.0.0.10"), "127.0.0.10");
  EXPECT_EQ(EscapeControl(""), "");
  // A colour change and cursor movement, a bell, a NUL and DEL.
  EXPECT_EQ(EscapeControl("\x1B[31mred\x1B[2A"), "\\x1B[31mred\\x1B[2A");
  EXPECT_EQ(EscapeControl("a\x07"
                          "b"s +
                          '\0' + "c\x7F"),
            "a\\x07b\\x00c\\x7F");
  EXPECT_EQ(EscapeControl("line\r\nforged"), "line\\x0D\\x0Aforged");
  // An escape cannot be forged with a backslash of its own.
  EXPECT_EQ(EscapeControl("\\x1B"), "\\\\x1B");
  // C1 controls in UTF-8 (U+009B is an 8-bit CSI), also at the very end.
  EXPECT_EQ(EscapeControl("x\xC2\x9B"
                          "2J\xC2\x85"),
            "x\\xC2\\x9B2J\\xC2\\x85");
  EXPECT_EQ(EscapeControl("\xC2"), "\xC2");
  // Printable UTF-8 and legacy double-byte texts pass unchanged.
  EXPECT_EQ(EscapeControl("caf\xC3\xA9 \xC2\xA0"), "caf\xC3\xA9 \xC2\xA0");
  EXPECT_EQ(EscapeControl("\xC9\xE3\xCF\xF1\xBB\xFA"), "\xC9\xE3\xCF\xF1\xBB\xFA");
  // Every byte value: the result never holds a control byte.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (char c : EscapeControl(all)) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << int(byte);
  }
}

TEST(DebugRelay, DecodesGbkAndShowsBytesThatAreNot) {
  EXPECT_EQ(GbkToUtf8("\xD4\xA4\xC0\xC0\xBE\xE4\xB1\xFA 7"), "\u9884\u89c8\u53e5\u67c4 7");
  EXPECT_EQ(GbkToUtf8("\xB4\xF2\xBF\xAA\xCE\xC4\xBC\xFE\xB4\xED\xCE\xF3"),
            "\u6253\u5f00\u6587\u4ef6\u9519\u8bef");
  EXPECT_EQ(GbkToUtf8("a\xFFz"), "a\\xFFz");
  EXPECT_EQ(GbkToUtf8("end\xD4"), "end\\xD4");
}

// The relay points the variable at a pipe; writing there the way the plug-in
// does (open, append one line, close) reaches the print function decoded, and
// Stop waits for every line.
TEST(DebugRelay, LinesWrittenToTheVariablesPathArriveDecodedInOrder) {
  std::mutex mutex;
  std::vector<std::string> lines;
  DebugRelay relay;
  ASSERT_TRUE(relay.Start([&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }));
  const char* path = getenv(kQrvDebugOutputVariable);
  ASSERT_NE(path, nullptr);
  for (const char* message : {"\xD4\xA4\xC0\xC0\xBE\xE4\xB1\xFA 3\n", "plain\n"}) {
    const int fd = open(path, O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, message, strlen(message)), static_cast<ssize_t>(strlen(message)));
    close(fd);
  }
  relay.Stop();
  EXPECT_EQ(getenv(kQrvDebugOutputVariable), nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"\u9884\u89c8\u53e5\u67c4 3", "plain"}));
}

TEST(Redaction, AUrlsPasswordNeverShowsWhateverItHolds) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://cam:s3cret@127.0.0.1:554/live", "rtsp://cam:***@127.0.0.1:554/live"},
      {"login to \"RTSP://cam:s3cret@127.0.0.1/\" failed",
       "login to \"RTSP://cam:***@127.0.0.1/\" failed"},
      {"http://u:p@ss@127.0.0.1?x=1 and rtsp://a:b@h",
       "http://u:***@127.0.0.1?x=1 and rtsp://a:***@h"},
      {"rtsp://u:p#w@127.0.0.1/", "rtsp://u:***@127.0.0.1/"},
      {"rtsp://user@127.0.0.1/", "rtsp://user@127.0.0.1/"},
      {"rtsp://127.0.0.1/a@b", "rtsp://127.0.0.1/a@b"},  // '@' in the path is no user
      {"no url: a:b@c", "no url: a:b@c"},
      {"://x:y@z", "://x:y@z"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(RedactUserInfo(text), shown) << text;
  // Every refusal of an address with credentials hides the password too.
  for (const char* address :
       {"rtsp://cam:s3cret@127.0.0.1:8554/a/rather/long/path", "rtsp://cam:s3 cret@127.0.0.1/",
        "rtsp://cam:s3cret#@127.0.0.1/", "rtsp://cam:s3/cret@127.0.0.1/"}) {
    const std::string error = CheckDeviceAddress(address).error;
    EXPECT_NE(error.find("***@127.0.0.1"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace qrv::host
