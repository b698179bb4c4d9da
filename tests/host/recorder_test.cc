// The recorder's pure parts and its files: configuration, segmenting of a
// packet sequence, segment files that hit a write error, retention; and a
// device's retries against a scripted plug-in.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "devicelib/tmcc_errors.h"
#include "host/kit/annexb_scan.h"
#include "host/kit/device_address.h"
#include "host/kit/media_probe.h"
#include "host/recorder/config.h"
#include "host/recorder/device_recorder.h"
#include "host/recorder/output_folder.h"
#include "host/recorder/retention.h"
#include "host/recorder/segment_closer.h"
#include "host/recorder/segment_file.h"
#include "host/recorder/segmenter.h"
#include "qrvaccess/qrv_access.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qrv::recorder {
namespace {

using namespace std::chrono_literals;

ConfigResult Parse(const std::string& text, std::map<std::string, std::string> files = {}) {
  return ParseConfig(text, "/etc/qrv/recorder.toml", "",
                     [files](const std::string& path, std::string* error) {
                       auto it = files.find(path);
                       if (it == files.end()) {
                         *error = "cannot be read";
                         return std::optional<std::string>();
                       }
                       return std::optional<std::string>(it->second);
                     });
}

TEST(RecorderConfig, DefaultsApplyToEveryDeviceAndDevicesOverrideThem) {
  auto result = Parse(R"(
[recorder]
output = "/var/lib/qrv"
log = "recorder.log"
health_interval = "30s"

[defaults]
user = "viewer"
password_file = "secret"
segment = "10m"
max_age = "7d"
max_total_size = "20GiB"
format = "mp4"

[[device]]
name = "gate"
address = "192.0.2.10"

[[device]]
name = "yard"
address = "192.0.2.11"
port = 7001
password = "other"
stream_type = 1
segment = 90
output = "/srv/yard"
format = "annexb"
)",
                      {{"/etc/qrv/secret", "s3cret\n"}});
  ASSERT_TRUE(result.settings) << result.error;
  const RecorderSettings& s = *result.settings;
  EXPECT_EQ(s.log, "/etc/qrv/recorder.log");
  EXPECT_EQ(s.healthInterval, 30s);
  ASSERT_EQ(s.devices.size(), 2u);
  const DeviceSettings& gate = s.devices[0];
  EXPECT_EQ(gate.user, "viewer");
  EXPECT_EQ(gate.password, "s3cret") << "one trailing line end is dropped";
  EXPECT_EQ(gate.port, 6001);
  EXPECT_EQ(gate.output, "/var/lib/qrv/gate");
  EXPECT_EQ(gate.segment, 600s);
  EXPECT_EQ(gate.maxAge, std::chrono::seconds(7 * 86400));
  EXPECT_EQ(gate.maxTotalBytes, uint64_t{20} << 30);
  EXPECT_EQ(gate.format, SegmentFormat::kMp4);
  const DeviceSettings& yard = s.devices[1];
  EXPECT_EQ(yard.password, "other");
  EXPECT_EQ(yard.port, 7001);
  EXPECT_EQ(yard.streamType, 1);
  EXPECT_EQ(yard.segment, 90s);
  EXPECT_EQ(yard.output, "/srv/yard");
  EXPECT_EQ(yard.format, SegmentFormat::kAnnexB);
}

TEST(RecorderConfig, MistakesAreRefusedWithTheKeyAndWhatIsWrong) {
  const std::string device = "[[device]]\nname = \"a\"\naddress = \"127.0.0.1\"\n";
  const std::string base = "[recorder]\noutput = \"/tmp/x\"\n";
  struct Case {
    std::string text;
    std::string says;
  } cases[] = {
      {base + device + "passwrd = \"x\"\n", "unknown key \"passwrd\""},
      {base + device + "password = \"x\"\nformat = \"MP4\"\n",
       "format = \"MP4\" must be \"annexb\" or \"mp4\""},
      {base + device, "password or password_file is missing"},
      {base + device + "password = \"x\"\nport = 70000\n", "port = 70000 is outside 1..65535"},
      {base + device + "password = \"x\"\nsegment = \"10 minutes\"\n",
       "segment must be a duration"},
      {base + device + "password = \"x\"\nsegment = 0\n", "segment must be at least 1 s"},
      {base + device + "password = \"x\"\nmax_total_size = \"lots\"\n",
       "max_total_size must be a size"},
      {base + device + "password = \"x\"\npassword_file = \"f\"\n", "not both"},
      {base + device + "password_file = \"missing\"\n", "/etc/qrv/missing: cannot be read"},
      {base + device + "password = \"0123456789012345678901234567890123\"\n", "longer than 31"},
      {base + "[[device]]\nname = \"../up\"\naddress = \"127.0.0.1\"\npassword = \"x\"\n", "name"},
      {base + "[[device]]\nname = \"a\"\naddress = \"camera.local\"\npassword = \"x\"\n",
       "not an IPv4 address"},
      {base + device + "password = \"x\"\n" + device + "password = \"y\"\n", "used twice"},
      {"[[device]]\nname = \"a\"\naddress = \"127.0.0.1\"\npassword = \"x\"\n",
       "output is missing"},
      {base + "[recorder", "line 3"},
      // Bounds keep durations from overflowing the clocks (they once removed
      // every segment at once, or wrote health lines without pause).
      {base + device + "password = \"x\"\nmax_age = \"115740d\"\n",
       "max_age must be at most 36500d (/etc/qrv/recorder.toml:7)"},
      {base + device + "password = \"x\"\nmax_age = 9223372036854775807\n",
       "max_age must be at most 36500d"},
      {"[recorder]\noutput = \"/tmp/x\"\nhealth_interval = 9223372036854775807\n" + device +
           "password = \"x\"\n",
       "health_interval must be at most 1d"},
      {base + device + "password = \"x\"\nstall_timeout = 9223372036854775807\n",
       "stall_timeout must be at most 1h"},
      {base + device + "password = \"x\"\nsegment = \"2d\"\n", "segment must be at most 1d"},
      {base + device + "password = \"x\"\nmax_total_size = 1000\n",
       "max_total_size must be 0 (no limit) or at least 1048576 bytes"},
      {"[recorder]\noutput = \"/\"\n" + device + "password = \"x\"\n", "root folder"},
      {base + device + "password = \"x\"\noutput = \"/\"\n", "root folder"},
      {base + device + "password = \"x\"\noutput = \"/tmp/x/b\"\n" +
           "[[device]]\nname = \"b\"\naddress = \"127.0.0.2\"\npassword = \"x\"\n",
       "output /tmp/x/b is already device \"a\"'s folder"},
      {base + device + "password_file = \"empty\"\n", "/etc/qrv/empty is empty"},
      {base + device + "password_file = \"blank\"\n", "/etc/qrv/blank is empty"},
  };
  for (const Case& c : cases) {
    auto result = Parse(c.text, {{"/etc/qrv/empty", ""}, {"/etc/qrv/blank", "\n"}});
    EXPECT_FALSE(result.settings) << c.text;
    EXPECT_NE(result.error.find(c.says), std::string::npos) << result.error << "\n--\n" << c.text;
  }
}

// Standard cameras: the URL goes to the plug-in as written (it names its own
// port and path); an ONVIF camera by its address and port 80 is an entry
// like any other.
TEST(RecorderConfig, StandardCamerasKeepTheirUrlAndTakeItsPort) {
  auto result = Parse(R"(
[recorder]
output = "/var/lib/qrv"
[defaults]
password = "secret"
port = 6001
[[device]]
name = "door"
address = "rtsp://127.0.0.1:8554/cam/main"
user = "viewer"
[[device]]
name = "hall"
address = "RTSP://localhost/s?ch=1"
[[device]]
name = "roof"
address = "http://127.0.0.5:8080/onvif"
[[device]]
name = "yard"
address = "127.0.0.5"
port = 80
[[device]]
name = "gate"
address = "rtsp://127.0.0.9:554/"
port = 554
[[device]]
name = "lane"
address = "rtsp://127.0.0.10:8554/Streaming/Channels/101"
)");
  ASSERT_TRUE(result.settings) << result.error;
  const auto& d = result.settings->devices;
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0].address, "rtsp://127.0.0.1:8554/cam/main");
  EXPECT_EQ(d[0].port, 8554) << "the URL's port, not the default's";
  EXPECT_EQ(d[0].user, "viewer");
  EXPECT_EQ(d[1].address, "RTSP://localhost/s?ch=1");
  EXPECT_EQ(d[1].port, 554);
  EXPECT_EQ(d[2].address, "http://127.0.0.5:8080/onvif");
  EXPECT_EQ(d[2].port, 8080);
  EXPECT_EQ(d[3].address, "127.0.0.5");
  EXPECT_EQ(d[3].port, 80);
  EXPECT_EQ(d[4].port, 554);
  EXPECT_EQ(d[5].address, "rtsp://127.0.0.10:8554/Streaming/Channels/101") << "longer than 31";
  EXPECT_EQ(d[5].port, 8554);
  EXPECT_EQ(host::DescribeAddress(d[0].address, d[0].port), "rtsp://127.0.0.1:8554/cam/main");
  EXPECT_EQ(host::DescribeAddress(d[3].address, d[3].port), "127.0.0.5:80");

  const std::string base = "[recorder]\noutput = \"/tmp/x\"\n[[device]]\nname = \"a\"\n";
  struct Case {
    std::string entry;
    std::string says;
  } cases[] = {
      {"address = \"rtsp://127.0.0.1:8554/" + std::string(1003, 'p') + "\"\n",
       "longer than 1024 bytes, the most a camera's URL may have"},
      {"address = \"rtsp://cam:pw@127.0.0.1/\"\n", "give them as user and password"},
      {"address = \"rtsp://cam:pw@127.0.0.1:8554/a/rather/long/path\"\n",
       "rtsp://cam:***@127.0.0.1:8554/a/rather/long/path\" holds a user or password"},
      {"address = \"rtsp://127.0.0.1/\"\nallow_basic = \"yes\"\n",
       "allow_basic must be true or false"},
      {"address = \"rtsp://camera.local/live\"\n", "IPv4 address or localhost"},
      {"address = \"rtsp://127.0.0.1:0/\"\n", "port outside 1..65535"},
      {"address = \"rtsp://127.0.0.1:/\"\n", "port outside 1..65535"},
      {"address = \"http://127.0.0.1:99999/\"\n", "port outside 1..65535"},
      {"address = \"rtsp://127.0.0.1/a b\"\n", "space, control character"},
      {"address = \"rtsp://127.0.0.1/\\u0001\"\n", "space, control character"},
      {"address = \"ftp://127.0.0.1/\"\n", "nor an rtsp:// or http:// URL"},
      {"address = \"rtsp://127.0.0.1:8554/cam\"\nport = 554\n",
       "port = 554 differs from the port of rtsp://127.0.0.1:8554/cam (8554)"},
  };
  for (const Case& c : cases) {
    auto bad = Parse(base + c.entry + "password = \"x\"\n");
    EXPECT_FALSE(bad.settings) << c.entry;
    EXPECT_NE(bad.error.find(c.says), std::string::npos) << bad.error << "\n--\n" << c.entry;
    EXPECT_EQ(bad.error.find(":pw@"), std::string::npos) << bad.error;
  }
}

// Basic authentication is allowed device by device, each named exactly.
TEST(RecorderConfig, AllowBasicNamesOnlyItsOwnDevices) {
  auto result = Parse(R"(
[recorder]
output = "/var/lib/qrv"
[defaults]
password = "secret"
[[device]]
name = "door"
address = "rtsp://127.0.0.1:8554/cam"
allow_basic = true
[[device]]
name = "hall"
address = "127.0.0.5"
port = 554
allow_basic = true
[[device]]
name = "yard"
address = "127.0.0.7"
port = 80
)");
  ASSERT_TRUE(result.settings) << result.error;
  EXPECT_FALSE(result.settings->devices[2].allowBasic);
  EXPECT_EQ(BasicAllowList(*result.settings), "rtsp://127.0.0.1:8554/cam,127.0.0.5:554");
}

TEST(RecorderConfig, TheLargestAcceptedValuesStillWork) {
  auto result = Parse(R"(
[recorder]
output = "/tmp/x"
health_interval = "1d"
[[device]]
name = "a"
address = "127.0.0.1"
password = "x"
max_age = "36500d"
segment = 86400
stall_timeout = "1h"
max_total_size = "1MiB"
)");
  ASSERT_TRUE(result.settings) << result.error;
  const DeviceSettings& d = result.settings->devices[0];
  // Added to "now" on every clock the recorder uses, without overflow.
  const auto now = std::chrono::system_clock::now();
  EXPECT_GT(now + d.maxAge, now);
  EXPECT_GT(std::chrono::steady_clock::now() + result.settings->healthInterval + d.stallTimeout +
                d.segment,
            std::chrono::steady_clock::now());
}

TEST(RecorderConfig, CheckReportsTheRealCauseOfAnUnusableFileOrFolder) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.File("secret-dir"));
  std::ofstream(dir.File("blocker")) << "a file, not a folder";
  const std::string config = dir.File("recorder.toml");
  auto write = [&](const std::string& text) { std::ofstream(config) << text; };
  write(
      "[[device]]\nname = \"a\"\naddress = \"127.0.0.1\"\noutput = \"out\"\n"
      "password_file = \"secret-dir\"\n");
  auto result = LoadConfig(config);
  EXPECT_FALSE(result.settings);
  EXPECT_NE(result.error.find("secret-dir: is a directory"), std::string::npos) << result.error;

  write(
      "[[device]]\nname = \"a\"\naddress = \"127.0.0.1\"\noutput = \"blocker/a\"\n"
      "password = \"x\"\n[[device]]\nname = \"b\"\naddress = \"127.0.0.1\"\n"
      "output = \"new/deeper/b\"\npassword = \"x\"\n");
  result = LoadConfig(config);
  ASSERT_TRUE(result.settings) << result.error;
  const std::string problem = CheckOutputs(*result.settings);
  EXPECT_NE(problem.find("device \"a\""), std::string::npos) << problem;
  EXPECT_NE(problem.find("blocker is not a folder"), std::string::npos) << problem;
  result.settings->devices.erase(result.settings->devices.begin());
  EXPECT_EQ(CheckOutputs(*result.settings), "") << "a folder still to be made is fine";
  EXPECT_FALSE(std::filesystem::exists(dir.File("new"))) << "checking makes nothing";
}

TEST(RecorderConfig, DurationsAndSizesTakeOnlyWholeNumbersWithAKnownUnit) {
  EXPECT_EQ(ParseDuration("90"), 90s);
  EXPECT_EQ(ParseDuration("15m"), 900s);
  EXPECT_EQ(ParseDuration("2h"), 7200s);
  EXPECT_EQ(ParseDuration("7d"), std::chrono::seconds(604800));
  for (const char* bad : {"", "m", "-1", "1.5h", "10 s", "10min", "99999999999999999999d"})
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  EXPECT_EQ(ParseSize("512KiB"), 524288u);
  EXPECT_EQ(ParseSize("3MB"), 3000000u);
  EXPECT_EQ(ParseSize("1024"), 1024u);
  for (const char* bad : {"", "GiB", "1.5GiB", "12 GiB", "20gib", "99999999999TiB"})
    EXPECT_FALSE(ParseSize(bad)) << bad;
}

// Tiny Annex B units: a header (SPS+PPS) and slices with first_mb_in_slice 0.
std::vector<uint8_t> Header() {
  return {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
}
// Sizes in the write-error cases below are in KiB of a 64 KiB segment buffer,
// scaled to the real one, so the same frames cross the same flushes.
constexpr size_t kKiB = SegmentFile::kBufferBytes / 64;

std::vector<uint8_t> Frame(bool key, size_t pad = 0) {
  std::vector<uint8_t> f = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88};
  f.resize(f.size() + pad, 0x55);
  return f;
}

// The log's lines of one event (a line still being written is left out).
std::vector<nlohmann::json> LogLines(const std::string& path, const std::string& event) {
  std::ifstream in(path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j["event"] == event) lines.push_back(j);
  }
  return lines;
}

struct Stream {
  test::TempDir dir;
  JsonLog log;
  std::unique_ptr<SegmentCloser> closer;
  std::chrono::steady_clock::time_point now{};
  std::unique_ptr<Segmenter> segmenter;

  explicit Stream(std::chrono::seconds duration = 10s) {
    std::string error;
    EXPECT_TRUE(log.Open(dir.File("log.jsonl"), &error)) << error;
    closer = std::make_unique<SegmentCloser>(log);
    SegmenterClock clock;
    clock.steady = [this] { return now; };
    // Segment names carry the wall time: keep it moving with the stream.
    clock.wall = [this] {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(now.time_since_epoch()));
    };
    segmenter = std::make_unique<Segmenter>("cam", dir.File("out"), duration, log, *closer, clock);
  }
  void Send(int32_t type, const std::vector<uint8_t>& bytes, bool key = false) {
    segmenter->OnPacket(type, bytes.data(), static_cast<uint32_t>(bytes.size()), key);
  }
  // One GOP of `frames` frames, 40 ms apart.
  void Gop(int frames) {
    for (int i = 0; i < frames; ++i) {
      Send(kStreamDataVideo, Frame(i == 0), i == 0);
      now += 40ms;
    }
  }
  std::vector<std::string> Segments() {
    segmenter->Finish("stop");
    closer->Drain();
    std::vector<std::string> files;
    for (auto& e : std::filesystem::directory_iterator(dir.File("out")))
      files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
  }
  std::vector<nlohmann::json> Lines(const std::string& event) {
    return LogLines(dir.File("log.jsonl"), event);
  }
};

host::AnnexBSummary Scan(const std::string& path) {
  auto bytes = host::ReadFileBytes(path);
  EXPECT_TRUE(bytes) << path;
  return host::ScanAnnexB(bytes ? *bytes : std::vector<uint8_t>{});
}

TEST(RecorderSegmenter, SegmentsOpenAtTheFirstKeyFrameAfterTheDurationAndShareNoFrame) {
  Stream s(2s);
  s.Send(kStreamDataVideo, Frame(false));  // before any header: cannot be decoded
  s.Send(kStreamDataFirstHeader, Header());
  s.Send(kStreamDataVideo, Frame(false));       // before the first key frame
  for (int gop = 0; gop < 5; ++gop) s.Gop(30);  // 1.2 s per GOP
  SegmenterCounts c = s.segmenter->Counts();
  EXPECT_EQ(c.frames, 152u);
  EXPECT_EQ(c.framesSkipped, 2u);
  EXPECT_EQ(c.framesRecorded, 150u);
  auto files = s.Segments();
  // 2 s segments of 1.2 s GOPs: rotation at 2.4 s, 4.8 s.
  ASSERT_EQ(files.size(), 3u);
  uint64_t pictures = 0;
  auto events = s.Lines("segment");
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].substr(files[i].size() - 4), ".264") << "no .part left";
    host::AnnexBSummary scan = Scan(files[i]);
    EXPECT_TRUE(scan.parameterSetsFirst) << files[i];
    EXPECT_EQ(scan.firstVclType, 5) << files[i];
    EXPECT_EQ(events[i]["frames"].get<uint64_t>(), scan.pictures);
    pictures += scan.pictures;
  }
  EXPECT_EQ(pictures, 150u);
  EXPECT_EQ(Scan(files[0]).pictures, 60u);
  EXPECT_EQ(events[0]["ended_by"], "duration");
  EXPECT_EQ(events[2]["ended_by"], "stop");
}

TEST(RecorderSegmenter, ANewHeaderMidStreamEndsTheSegmentAndReportsTheGap) {
  Stream s(60s);
  s.Send(kStreamDataFirstHeader, Header());
  s.Gop(10);
  s.Send(kStreamDataAux, {0, 0, 0, 1, 0x06, 0x05});
  // The library reconnected: header again, then two frames that belong to a
  // GOP the segment never saw, then a key frame.
  s.now += 3s;
  s.Send(kStreamDataLaterHeader, Header());
  s.Send(kStreamDataVideo, Frame(false));
  s.Send(kStreamDataVideo, Frame(false));
  s.Gop(10);
  SegmenterCounts c = s.segmenter->Counts();
  EXPECT_EQ(c.gaps, 1u);
  EXPECT_EQ(c.framesSkipped, 2u);
  auto files = s.Segments();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(Scan(files[0]).pictures, 10u);
  EXPECT_EQ(Scan(files[1]).pictures, 10u);
  EXPECT_EQ(Scan(files[1]).firstVclType, 5);
  auto gaps = s.Lines("gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0]["frames_skipped"], 2);
  // 3.04 s without a frame at one every 40 ms.
  EXPECT_EQ(gaps[0]["frames_missing"], 75);
  EXPECT_EQ(c.framesMissing, 75u);
  EXPECT_EQ(s.Lines("segment")[0]["ended_by"], "gap");
}

TEST(RecorderSegmenter, AStreamReopenedByTheRecorderCountsOneGapNotTwo) {
  Stream s(60s);
  s.Send(kStreamDataFirstHeader, Header());
  s.Gop(10);
  s.segmenter->MarkRestart("stream stalled");
  s.now += 2s;
  s.Send(kStreamDataLaterHeader, Header());
  s.Gop(5);
  EXPECT_EQ(s.segmenter->Counts().gaps, 1u);
  EXPECT_EQ(s.Segments().size(), 2u);
  auto gaps = s.Lines("gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0]["reason"], "stream stalled");
  EXPECT_EQ(gaps[0]["frames_missing"], 50);  // 2.04 s at 40 ms
}

// Writes past RLIMIT_FSIZE fail with EFBIG (SIGXFSZ ignored): a disk that fills.
using test::FileSizeLimit;

TEST(RecorderSegmentFile, AFailedWriteCutsTheFileBackToTheLastWholeFrameAndCountsTheLoss) {
  struct Case {
    size_t frameKiB;
    int frames;     // offered, at most
    uint64_t kept;  // whole frames that reach the file before the limit
  };
  // 40 KiB frames through a 64 KiB buffer (scaled): the second gathered write
  // crosses the limit and neither of its frames is whole on disk. 8 KiB
  // frames: the limit falls inside a write of nine; the twelve frames before
  // it that landed whole stay.
  for (const Case c : {Case{40, 6, 2}, Case{8, 20, 12}}) {
    SCOPED_TRACE(c.frameKiB);
    test::TempDir dir;
    std::string error;
    auto file = SegmentFile::Create(dir.File("a.264.part"), &error);
    ASSERT_TRUE(file) << error;
    EXPECT_FALSE(SegmentFile::Create(dir.File("a.264.part"), &error)) << "never overwrites";
    int offered = 0;
    {
      FileSizeLimit limit(100 * kKiB);
      ASSERT_TRUE(file->Append(Header(), false));
      for (int i = 0; i < c.frames; ++i) {
        ++offered;
        if (!file->Append(Frame(i == 0, c.frameKiB * kKiB), true)) break;
      }
      EXPECT_TRUE(file->failed());
      EXPECT_NE(file->error().find("File too large"), std::string::npos) << file->error();
      EXPECT_FALSE(file->Finish());
    }
    const auto size = std::filesystem::file_size(dir.File("a.264.part"));
    EXPECT_EQ(size, file->bytes()) << "the file holds exactly what is counted as written";
    EXPECT_EQ(Scan(dir.File("a.264.part")).pictures, file->frames());
    EXPECT_EQ(file->frames(), c.kept);
    EXPECT_GT(file->lostFrames(), 0u);
    EXPECT_EQ(file->frames() + file->lostFrames(), static_cast<uint64_t>(offered))
        << "every frame offered is either in the file or counted as lost";
  }
}

TEST(RecorderSegmentFile, BufferedFramesReachTheFileOnceTheOldestIsOldEnough) {
  // Small frames never fill the buffer: only their age writes them out. With
  // no age allowed, a frame that finds anything buffered writes it out with
  // itself; one that finds the buffer empty waits for the next.
  test::TempDir dir;
  std::string error;
  auto file = SegmentFile::Create(dir.File("a.264.part"), &error, std::chrono::milliseconds(0));
  ASSERT_TRUE(file) << error;
  ASSERT_TRUE(file->Append(Header(), false));
  const auto frame = Frame(false, 1000);
  const uint64_t header = Header().size();
  const uint64_t expected[] = {header + frame.size(), header + frame.size(),
                               header + 3 * frame.size()};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(file->Append(frame, true));
    EXPECT_EQ(std::filesystem::file_size(dir.File("a.264.part")), expected[i]) << "frame " << i;
  }
  // The default keeps small frames buffered for a while.
  auto kept = SegmentFile::Create(dir.File("b.264.part"), &error);
  ASSERT_TRUE(kept) << error;
  ASSERT_TRUE(kept->Append(Header(), false));
  ASSERT_TRUE(kept->Append(Frame(true, 1000), true));
  EXPECT_EQ(std::filesystem::file_size(dir.File("b.264.part")), 0u);
  EXPECT_TRUE(kept->Finish());
  EXPECT_EQ(std::filesystem::file_size(dir.File("b.264.part")), kept->bytes());
}

TEST(RecorderSegmenter, AWriteErrorEndsTheSegmentAndRecordingResumesAtTheNextKeyFrame) {
  Stream s(600s);
  s.Send(kStreamDataFirstHeader, Header());
  {
    FileSizeLimit limit(100 * kKiB);
    for (int i = 0; i < 8; ++i) {
      s.Send(kStreamDataVideo, Frame(i == 0, 40 * kKiB), i == 0);
      s.now += 40ms;
    }
  }
  s.Gop(5);
  SegmenterCounts c = s.segmenter->Counts();
  EXPECT_EQ(c.writeErrors, 1u);
  auto files = s.Segments();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(Scan(files[0]).pictures + c.framesLost + c.framesSkipped, 8u)
      << "every frame of the failing spell is either in the file, lost or skipped";
  EXPECT_EQ(s.segmenter->Counts().framesRecorded, Scan(files[0]).pictures + Scan(files[1]).pictures)
      << "frames recorded are the pictures in the files";
  EXPECT_EQ(Scan(files[1]).pictures, 5u);
  EXPECT_EQ(Scan(files[1]).firstVclType, 5);
  EXPECT_EQ(s.Lines("write_error").size(), 1u);
}

TEST(RecorderSegmenter, AKeyFrameDueAtTheEndButSlightlyEarlyStillEndsTheSegment) {
  // Key frames every second, each 30 ms early (jitter): 2 s segments hold two
  // groups of pictures, not three.
  Stream s(2s);
  s.Send(kStreamDataFirstHeader, Header());
  const auto start = s.now;
  for (int gop = 0; gop < 6; ++gop) {
    s.now = start + std::chrono::seconds(gop) - (gop > 0 ? 30ms : 0ms);
    for (int i = 0; i < 25; ++i) {
      s.Send(kStreamDataVideo, Frame(i == 0), i == 0);
      s.now += 39ms;
    }
  }
  auto files = s.Segments();
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) EXPECT_EQ(Scan(f).pictures, 50u) << f;
}

TEST(RecorderSegmenter, AFullDiskPublishesNoEmptySegmentAndTheCountsMatchTheFiles) {
  Stream s(600s);
  s.Send(kStreamDataFirstHeader, Header());
  {
    // Full from the start: the first flush (header, a 40 KiB key frame and
    // the next frame) fails, no frame of the segment reaches the disk whole.
    // The log stays smaller.
    FileSizeLimit limit(32 * kKiB);
    s.Send(kStreamDataVideo, Frame(true, 40 * kKiB), true);
    s.Send(kStreamDataVideo, Frame(false, 40 * kKiB));
    s.closer->Drain();
    EXPECT_EQ(s.closer->failingDevices(), 1u);
  }
  // Room again: the next key frame opens a segment that is written whole.
  s.Gop(3);
  // Buffered frames that only the closer's last flush would write, and the
  // disk is full again at that moment: the frames that still land whole (the
  // group above and this key frame) stay, the last one is lost.
  s.Send(kStreamDataVideo, Frame(true, 20 * kKiB), true);
  s.Send(kStreamDataVideo, Frame(false, 20 * kKiB));
  {
    FileSizeLimit limit(32 * kKiB);
    s.segmenter->Finish("stop");
    s.closer->Drain();
  }
  EXPECT_EQ(s.closer->failingDevices(), 1u) << "still failing at the end";
  s.Gop(2);
  auto files = s.Segments();
  EXPECT_EQ(s.closer->failingDevices(), 0u) << "recovered: the last segment was written whole";
  uint64_t pictures = 0;
  for (const auto& f : files) {
    EXPECT_GT(std::filesystem::file_size(f), 0u) << f << ": an empty segment was published";
    pictures += Scan(f).pictures;
  }
  EXPECT_EQ(files.size(), 2u) << "the first failing segment held no frame on disk";
  EXPECT_EQ(pictures, 3u + 1u + 2u);
  SegmenterCounts c = s.segmenter->Counts();
  EXPECT_EQ(c.framesRecorded, pictures) << "frames recorded are the pictures in the files";
  EXPECT_EQ(c.framesRecorded + c.framesLost + c.framesSkipped, c.frames);
  EXPECT_EQ(s.Lines("segment_discarded").size(), 1u);
  EXPECT_EQ(c.framesLost, 2u + 1u) << "the first segment's two frames and the last one";
}

TEST(RecorderRetention, OldFilesGoFirstThenTheOldestUntilTheTotalFits) {
  const auto now = std::chrono::system_clock::now();
  std::vector<SegmentOnDisk> files = {
      {"c", now - 1h, 100}, {"a", now - 30h, 100}, {"b", now - 20h, 100}, {"d", now - 1min, 100}};
  auto plan = PlanRetention(files, now, 24h, 150);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].path, "a");
  EXPECT_EQ(plan[0].reason, "age");
  EXPECT_EQ(plan[1].path, "b");
  EXPECT_EQ(plan[1].reason, "size");
  EXPECT_EQ(plan[2].path, "c");
  EXPECT_TRUE(PlanRetention(files, now, 0s, 0).empty()) << "no limits, nothing removed";
}

TEST(RecorderRetention, TheSizeLimitIsExactAndNeverTakesTheNewestSegment) {
  const auto now = std::chrono::system_clock::now();
  std::vector<SegmentOnDisk> files = {
      {"b", now - 2h, 300}, {"a", now - 3h, 300}, {"c", now - 1h, 400}};
  EXPECT_TRUE(PlanRetention(files, now, 0s, 1000).empty()) << "exactly at the limit: all kept";
  auto plan = PlanRetention(files, now, 0s, 999);
  ASSERT_EQ(plan.size(), 1u) << "one byte over: only the oldest goes";
  EXPECT_EQ(plan[0].path, "a");
  plan = PlanRetention(files, now, 0s, 100);
  ASSERT_EQ(plan.size(), 2u) << "a limit below one segment still keeps the newest";
  EXPECT_EQ(plan[1].path, "b");
}

TEST(RecorderRetention, OnlyTheDevicesOwnSegmentsAreListedNeverLinksOrOtherFiles) {
  test::TempDir dir;
  test::TempDir elsewhere;
  const std::string precious = elsewhere.File("cam_20261208T021449.123Z.264");
  std::ofstream(precious) << "not the recorder's";
  for (const char* name :
       {"cam_20261208T021449.123Z.264", "cam_20261208T021450.000Z-2.264",
        "cam_20261208T021451.000Z.264.part", "cam2_20261208T021449.123Z.264", "cam_1.264",
        "cam_.264", "cam_20261208T021449.123Z-.264", "cam_20261208T021449.123Z.264.bak",
        "cam_20261208T0214491.23Z.264", "cam_x_20261208T021449.123Z.264", "notes.txt"})
    std::ofstream(dir.File(name)) << "x";
  std::filesystem::create_symlink(precious, dir.File("cam_20261208T021452.000Z.264"));
  std::filesystem::create_directory(dir.File("cam_20261208T021453.000Z.264"));
  std::vector<std::string> names;
  for (const auto& f : ListSegments(dir.Path().string(), "cam"))
    names.push_back(std::filesystem::path(f.path).filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cam_20261208T021449.123Z.264",
                                             "cam_20261208T021450.000Z-2.264"}));
  EXPECT_TRUE(IsSegmentName("cam_20261208T021451.000Z.264.part", "cam", true));
  EXPECT_FALSE(IsSegmentName("cam_20261208T021451.000Z.264", "cam", true));
}

TEST(RecorderOutputFolder, OneFolderHasOneUserAtATime) {
  test::TempDir dir;
  const std::string folder = dir.File("a/b");
  std::string error;
  auto first = FolderLock::Acquire(folder, &error);
  ASSERT_TRUE(first) << error;
  EXPECT_FALSE(FolderLock::Acquire(folder, &error)) << "a second device or recorder is refused";
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  EXPECT_TRUE(FolderLock::Acquire(dir.File("a"), &error)) << "other folders are free: " << error;
  first.reset();
  EXPECT_TRUE(FolderLock::Acquire(folder, &error)) << "free again once released: " << error;
  std::ofstream(dir.File("file")) << "x";
  EXPECT_FALSE(FolderLock::Acquire(dir.File("file/c"), &error));
  EXPECT_NE(error.find("Not a directory"), std::string::npos) << "the real cause: " << error;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

TEST(RecorderOutputFolder, FilesACrashLeftUnfinishedAreCutToWholeFramesOrRemoved) {
  test::TempDir dir;
  const auto kept = Concat({Header(), Frame(true, 30), Frame(false, 30)});
  // The last frame was being written when the recorder died.
  auto cut = Frame(false, 30);
  cut.resize(20);
  WriteBytes(dir.File("cam_20261208T021449.123Z.264.part"), Concat({kept, cut}));
  // Its name is taken meanwhile: the recovered file gets the next free one.
  std::ofstream(dir.File("cam_20261208T021449.123Z.264")) << "x";
  WriteBytes(dir.File("cam_20261208T021500.000Z-1.264.part"), Concat({Header(), Frame(true, 10)}));
  WriteBytes(dir.File("cam_20261208T021510.000Z.264.part"), {});
  WriteBytes(dir.File("cam2_20261208T021449.123Z.264.part"), kept);

  auto done = RecoverParts(dir.Path().string(), "cam");
  ASSERT_EQ(done.size(), 3u);
  std::sort(done.begin(), done.end(),
            [](const PartRecovery& a, const PartRecovery& b) { return a.part < b.part; });
  EXPECT_EQ(done[0].error, "");
  EXPECT_EQ(done[0].path, dir.File("cam_20261208T021449.123Z-1.264"));
  EXPECT_EQ(done[0].pictures, 2u);
  EXPECT_EQ(done[0].bytes, kept.size());
  EXPECT_EQ(host::ReadFileBytes(done[0].path), kept) << "whole frames only, header first";
  EXPECT_EQ(done[1].path, "") << "no whole frame: removed";
  EXPECT_EQ(done[2].path, "") << "empty: removed";
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"cam2_20261208T021449.123Z.264.part",
                                            "cam_20261208T021449.123Z-1.264",
                                            "cam_20261208T021449.123Z.264"}))
      << "another device's file is not touched";
  EXPECT_EQ(ListSegments(dir.Path().string(), "cam").size(), 2u) << "retention counts it";
}

}  // namespace
}  // namespace qrv::recorder

namespace qrv::recorder {
namespace {

std::vector<uint8_t> Header265() {
  return {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0xc1};
}

// An IDR_W_RADL (19) or TRAIL_R (1) picture of one slice.
std::vector<uint8_t> Frame265(bool key, size_t pad = 0) {
  std::vector<uint8_t> f = {0, 0, 0, 1, static_cast<uint8_t>((key ? 19 : 1) << 1), 0x01, 0x88};
  f.resize(f.size() + pad, 0x55);
  return f;
}

TEST(RecorderSegmenter, H265SegmentsEndIn265AndOpenAtAnIrapWithTheirParameterSets) {
  Stream s(2s);
  s.Send(kStreamDataFirstHeader, Header265());
  s.Send(kStreamDataVideo, Frame265(false));  // before the first key frame
  for (int gop = 0; gop < 3; ++gop) {
    for (int i = 0; i < 30; ++i) {
      s.Send(kStreamDataVideo, Frame265(i == 0, 40), i == 0);
      s.now += 40ms;
    }
  }
  auto files = s.Segments();
  ASSERT_EQ(files.size(), 2u);
  uint64_t pictures = 0;
  for (const auto& file : files) {
    EXPECT_EQ(file.substr(file.size() - 4), ".265") << file;
    auto bytes = host::ReadFileBytes(file);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(host::GuessCodec(*bytes), host::StreamCodec::kH265);
    host::AnnexBSummary scan = host::ScanAnnexB(*bytes, host::StreamCodec::kH265);
    EXPECT_TRUE(scan.parameterSetsFirst) << file;
    EXPECT_TRUE(scan.firstIsKey) << file;
    pictures += scan.pictures;
  }
  EXPECT_EQ(pictures, 90u);
  EXPECT_EQ(ListSegments(s.dir.File("out"), "cam").size(), 2u) << "retention sees them";
}

TEST(RecorderOutputFolder, AnUnfinishedH265FileIsCutToWholePicturesAndKeepsItsEnding) {
  test::TempDir dir;
  const auto kept = Concat({Header265(), Frame265(true, 30), Frame265(false, 30)});
  auto cut = Frame265(false, 30);
  cut.resize(20);
  WriteBytes(dir.File("cam_20261208T021449.123Z.265.part"), Concat({kept, cut}));
  std::ofstream(dir.File("cam_20261208T021449.123Z.265")) << "x";  // its name is taken
  auto done = RecoverParts(dir.Path().string(), "cam");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].error, "");
  EXPECT_EQ(done[0].path, dir.File("cam_20261208T021449.123Z-1.265"));
  EXPECT_EQ(done[0].pictures, 2u);
  EXPECT_EQ(host::ReadFileBytes(done[0].path), kept) << "whole pictures only, header first";
  EXPECT_TRUE(IsSegmentName("cam_20261208T021449.123Z-1.265", "cam"));
  EXPECT_FALSE(IsSegmentName("cam_20261208T021449.123Z.266", "cam"));
}

// The plug-in as a device's thread meets it: logins answer `loginCode`,
// stream opens succeed while `streamOk`; every call is counted.
class ScriptedPlugin : public IAccess {
 public:
  int32_t GetAccessType() override { return 0; }
  int32_t Execute(ParameterMap& input, ParameterMap& output) override {
    const int op = std::stoi(input["Operation"]);
    if (op == kQrvOpLogin) {
      ++logins;
      if (loginCode == kQrvResultOk) output["LOGINID"] = "5";
      return loginCode;
    }
    if (op == kQrvOpOpenLiveStream) {
      ++opens;
      return streamOk ? kQrvResultOk : kQrvResultFailed;
    }
    return kQrvResultOk;
  }
  void SetDiscoveryCallback(DiscoveryCallback) override {}
  int32_t SetStreamDataCallback(uint32_t, StreamDataCallback, uintptr_t) override { return 0; }
  int32_t SetSlotCallback2(uint32_t, uint32_t, uint32_t) override { return 0; }
  int32_t SetAlarmCallback(AlarmCallback, uint32_t) override { return 0; }
  int32_t SetConnectionStatusCallback(ConnectionStatusCallback, uint32_t) override { return 0; }
  int32_t SetSlotCallback3(uint32_t, uint32_t, uint32_t) override { return 0; }

  std::atomic<int32_t> loginCode{kQrvResultOk};
  std::atomic<bool> streamOk{false};
  std::atomic<int> logins{0};
  std::atomic<int> opens{0};
};

// One device recorder on a scripted plug-in, health lines every 10 ms (each
// one proves the device thread went round its loop).
struct RetryRig {
  test::TempDir dir;
  JsonLog log;
  SegmentCloser closer{log};
  ScriptedPlugin plugin;
  std::atomic<int> alarms{-1};
  std::unique_ptr<DeviceRecorder> device;

  explicit RetryRig(RetryTimes retry, int32_t loginCode = kQrvResultOk) {
    plugin.loginCode = loginCode;
    std::string error;
    EXPECT_TRUE(log.Open(dir.File("log.jsonl"), &error)) << error;
    DeviceSettings settings;
    settings.name = "cam";
    settings.address = "127.0.0.1";
    settings.output = dir.File("out");
    device = std::make_unique<DeviceRecorder>(
        settings, plugin, log, closer, 10ms, [](int32_t, DeviceRecorder*) {}, alarms, retry);
    device->Start();
  }
  ~RetryRig() { device.reset(); }
  std::vector<nlohmann::json> Lines(const std::string& event) {
    return LogLines(dir.File("log.jsonl"), event);
  }
  // Waits until `more` further health lines were written.
  bool LoopsPass(size_t more) {
    const size_t from = Lines("health").size();
    return test::WaitUntil([&] { return Lines("health").size() >= from + more; }, 10s);
  }
};

TEST(RecorderRetry, ADeviceBackOnLineIsRetriedAtOnceNotAfterTheBackoff) {
  RetryTimes retry;
  retry.first = retry.ceiling = retry.standardCeiling = 1h;
  RetryRig rig(retry);
  ASSERT_TRUE(test::WaitUntil([&] { return rig.plugin.opens >= 1; }, 10s));
  rig.plugin.streamOk = true;
  rig.device->OnConnection(1);
  ASSERT_TRUE(rig.LoopsPass(3));
  EXPECT_EQ(rig.plugin.opens, 1);  // off line alone retries nothing
  rig.device->OnConnection(0);
  EXPECT_TRUE(test::WaitUntil([&] { return rig.plugin.opens >= 2; }, 10s));
  EXPECT_TRUE(test::WaitUntil([&] { return rig.Lines("stream_open").size() == 1; }, 10s));
  EXPECT_EQ(rig.plugin.logins, 1);
}

TEST(RecorderRetry, RefusedCredentialsAreAskedRarelyAndReportedOnceThenAtMostPerInterval) {
  struct Case {
    const char* name;
    std::chrono::milliseconds refusedWait;
    std::chrono::milliseconds refusedReport;
    int attempts;  // waited for; exactly this many when the wait is long
    bool reportsAgain;
  };
  const Case cases[] = {{"long wait", 1h, 1h, 3, false},
                        {"short wait, every report", 1ms, 0ms, 6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetryTimes retry;
    retry.first = retry.ceiling = 1ms;
    retry.refusedWait = c.refusedWait;
    retry.refusedReport = c.refusedReport;
    RetryRig rig(retry, devicelib::kErrAuthRefused);
    ASSERT_TRUE(test::WaitUntil([&] { return rig.plugin.logins >= c.attempts; }, 10s));
    ASSERT_TRUE(rig.LoopsPass(5));
    if (!c.reportsAgain) {
      EXPECT_EQ(rig.plugin.logins, c.attempts);
    }
    EXPECT_EQ(rig.Lines("login_failed").size(), 1u);
    auto again = rig.Lines("login_refused");
    if (c.reportsAgain) {
      ASSERT_GE(again.size(), 1u);
      EXPECT_NE(again[0]["reason"].get<std::string>().find("still refused since"),
                std::string::npos);
    } else {
      EXPECT_TRUE(again.empty());
    }
  }
}

}  // namespace
}  // namespace qrv::recorder
