// The command-line host qrv-host run as a person or a script would, against
// simulated devices: exit statuses, the one JSON document per run, clean
// stops on a signal, gap reports, and what the devices saw.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/kit/annexb_scan.h"
#include "host/kit/media_probe.h"
#include "host/sim/fleet.h"
#include "simulator/media/annexb.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tests/tmcc/loopback.h"
#include "tests/tmcc/rtsp_peer.h"

extern char** environ;

namespace qrv::e2e {
namespace {

using namespace std::chrono_literals;

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// qrv-host running as a child, its standard output and error in files.
class ToolProcess {
 public:
  // `environment`: NAME=value entries added to the tool's; `input`: its
  // standard input when not empty.
  explicit ToolProcess(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& extraEnvironment = {},
                       const std::string& input = "") {
    std::vector<std::string> words = {QRV_HOST_TOOL};
    // QRV_E2E_PLUGIN tests another build of the plug-in, as the other programs do.
    const char* plugin = std::getenv("QRV_E2E_PLUGIN");
    if (plugin != nullptr && *plugin != 0) {
      words.push_back("--plugin");
      words.push_back(plugin);
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // LeakSanitizer's stop-the-world at the child's exit now and then faults
    // ("Tracer caught signal 11") while the device library's threads are
    // still running after discovery; the plug-in's leaks are checked by the
    // in-process tests, so the children only keep the address checks.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "ASAN_OPTIONS=", 13) != 0) environment.push_back(*entry);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                          (asan != nullptr && *asan != 0 ? ":" : "") + "detect_leaks=0");
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.File("out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, out_.File("err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!input.empty()) {
      std::ofstream(out_.File("in"), std::ios::binary) << input;
      posix_spawn_file_actions_addopen(&actions, 0, out_.File("in").c_str(), O_RDONLY, 0);
    }
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ToolProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  void Signal(int signal) const { kill(pid_, signal); }

  // Waits for the end; the exit status, -1 when it did not exit normally.
  int Wait() {
    if (pid_ <= 0) return status_;
    int raw = 0;
    if (waitpid(pid_, &raw, 0) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    pid_ = -1;
    return status_;
  }

  std::string Out() const { return ReadText(out_.File("out")); }
  std::string Err() const { return ReadText(out_.File("err")); }

 private:
  test::TempDir out_;
  pid_t pid_ = -1;
  int status_ = -1;
};

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

ToolRun Tool(const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment = {}, const std::string& input = "") {
  ToolProcess process(arguments, environment, input);
  ToolRun run;
  run.status = process.Wait();
  run.out = process.Out();
  run.err = process.Err();
  return run;
}

// The run's standard output as one JSON document (a second document or any
// other text fails the parse), with "ok" checked against the exit status.
nlohmann::json Document(const ToolRun& run) {
  nlohmann::json document = nlohmann::json::parse(run.out, nullptr, false);
  EXPECT_FALSE(document.is_discarded()) << "not one JSON document: " << run.out;
  if (document.is_discarded()) return nlohmann::json::object();
  EXPECT_EQ(document.value("ok", false), run.status == 0) << run.out;
  EXPECT_EQ(document.value("exitStatus", -1), run.status) << run.out;
  return document;
}

class HostTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host::FleetOptions options;
    options.baseAddress = host::ProcessLoopbackBase(5);
    options.count = 5;  // the last one for faults that would disturb the others
    options.identityPrefix = "E2E-TOOL-";
    // Each device is also a standard camera (ONVIF on 8080, RTSP on 8554).
    options.onvifPort = 8080;
    options.rtspPort = 8554;
    std::string error;
    fleet_ = host::Fleet::Start(options, &error).release();
    ASSERT_NE(fleet_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete fleet_;
    fleet_ = nullptr;
  }
  static std::vector<std::string> Device(size_t i, std::vector<std::string> more = {}) {
    std::vector<std::string> words = {"--ip", fleet_->address(i)};
    words.insert(words.end(), more.begin(), more.end());
    return words;
  }
  static std::vector<std::string> Join(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  static host::Fleet* fleet_;
};

host::Fleet* HostTool::fleet_ = nullptr;

TEST_F(HostTool, LoginResultsHaveTheirOwnExitStatusesAndNameTheDevice) {
  std::string where = fleet_->address(0) + ":6001";
  ToolRun ok = Tool(Join({"login"}, Device(0, {"--json"})));  // --json after the subcommand
  EXPECT_EQ(ok.status, 0) << ok.err;
  nlohmann::json document = Document(ok);
  EXPECT_EQ(document["slot"], 0);
  EXPECT_EQ(document["device"], where);

  ToolRun refused = Tool(Join({"--json", "login"}, Device(0, {"--password", "wrong"})));
  EXPECT_EQ(refused.status, 4);
  document = Document(refused);
  ASSERT_EQ(document["errors"].size(), 1u) << refused.out;
  EXPECT_EQ(document["errors"][0]["result"], -104);
  EXPECT_EQ(document["errors"][0]["device"], where);
  EXPECT_NE(document["errors"][0]["error"].get<std::string>().find("refused the user name"),
            std::string::npos);

  ToolRun nobody = Tool(Join({"login"}, Device(0, {"--port", "6999"})));
  EXPECT_EQ(nobody.status, 5);
  EXPECT_NE(nobody.err.find("nothing accepts connections at " + fleet_->address(0) + ":6999"),
            std::string::npos)
      << nobody.err;

  ToolRun human = Tool(Join({"login"}, Device(0)));
  EXPECT_EQ(human.status, 0);
  EXPECT_NE(human.out.find("accepted: slot 0"), std::string::npos) << human.out;

  // Usage errors: status 2, words that name the argument.
  ToolRun missing = Tool({"login"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("--ip"), std::string::npos) << missing.err;
  ToolRun port = Tool(Join({"login"}, Device(0, {"--port", "70000"})));
  EXPECT_EQ(port.status, 2);
  EXPECT_NE(port.err.find("--port: 70000 is out of range"), std::string::npos) << port.err;
  ToolRun unknown = Tool({"frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown subcommand 'frobnicate'"), std::string::npos) << unknown.err;
  ToolRun seconds = Tool({"discover", "--seconds", "abc", "--json"});
  EXPECT_EQ(seconds.status, 2);
  EXPECT_NE(Document(seconds)["errors"].dump().find("'abc' is not a number of seconds"),
            std::string::npos)
      << seconds.out;
  // NaN passes any range test that only looks for values below or above.
  test::TempDir dir;
  ToolRun nan = Tool(Join({"record", "--seconds", "nan", "--file", dir.File("nan")}, Device(0)));
  EXPECT_EQ(nan.status, 2);
  EXPECT_NE(nan.err.find("'nan' is not a number of seconds"), std::string::npos) << nan.err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("nan.264")));
  ToolRun version = Tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("qrv-host ", 0), 0u) << version.out;
}

TEST_F(HostTool, EverySubcommandPrintsOneJsonDocumentAlsoOnFailure) {
  test::TempDir dir;
  // A file name that is not UTF-8 must still give valid JSON.
  std::string oddName = dir.File("shot-\xff\xfe.jpg");
  // An address next to the devices where nothing listens.
  std::string nobody = host::LoopbackAddress(fleet_->address(0), 200);
  const std::vector<std::vector<std::string>> runs = {
      {"discover", "--seconds", "0.3", "--json"},
      Join({"--json", "snapshot", "--file", oddName}, Device(1)),
      Join({"ptz", "preset-goto", "--preset", "200", "--json"}, Device(1)),  // refused
      Join({"ptz", "right", "--seconds", "0.2", "--json"}, Device(1)),
      Join({"audio", "on", "--json"}, Device(1)),
      Join({"talk", "--seconds", "0.2", "--json"}, Device(1)),
      Join({"events", "--seconds", "0.3", "--json"}, Device(1)),
      Join({"events", "--seconds", "0.3", "--json", "--ip", nobody}, Device(1)),  // partial
      Join({"record", "--seconds", "0.5", "--json", "--file", dir.File("j")},
           Device(1, {"--port", "6999"})),  // unreachable
      {"--json", "--plugin", "/nonexistent/libqrvaccess.so", "login", "--ip", "127.0.0.1"},
      {"--json", "ptz", "sideways", "--ip", "127.0.0.1"},
      {"--json", "nothing-such"},
  };
  const std::vector<int> statuses = {0, 0, 4, 0, 0, 0, 0, 6, 5, 3, 2, 2};
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (size_t i = 0; i < runs.size(); ++i) {
    ToolRun run = Tool(runs[i]);
    SCOPED_TRACE(runs[i][0] + " " + runs[i][1] + ": " + run.out + run.err);
    EXPECT_EQ(run.status, statuses[i]);
    nlohmann::json document = Document(run);
    for (const nlohmann::json& event : document.value("events", nlohmann::json::array())) {
      EXPECT_TRUE(std::regex_match(event["time"].get<std::string>(), iso)) << event;
    }
  }
  std::string error;
  EXPECT_TRUE(host::DecodeJpegFile(oddName, &error)) << error;
  sim::Observations seen = fleet_->device(1).Observe();
  EXPECT_EQ(seen.lastPtzCode, 24);
  EXPECT_EQ(seen.lastPtzParam1, 1) << "the movement was stopped";
  EXPECT_FALSE(seen.muted);
}

TEST_F(HostTool, RecordReportsExactlyTheFramesInItsFileAndLogsProgressAsLines) {
  test::TempDir dir;
  ToolRun record = Tool(
      Join({"record", "--seconds", "2", "--probe", "--file", dir.File("tool.264")}, Device(0)));
  EXPECT_EQ(record.status, 0) << record.err;
  host::ProbeResult probe = host::ProbeH264File(dir.File("tool.264"));
  ASSERT_TRUE(probe.ran) << probe.error;
  EXPECT_GT(probe.decodedFrames, 0);
  EXPECT_NE(record.out.find("recorded " + std::to_string(probe.decodedFrames) + " frames"),
            std::string::npos)
      << record.out;
  EXPECT_NE(record.out.find("gaps: none"), std::string::npos) << record.out;
  // Standard error is a file here: progress as whole lines, never redrawn.
  EXPECT_EQ(record.err.find('\r'), std::string::npos);
  EXPECT_NE(record.err.find("recording "), std::string::npos) << record.err;

  ToolRun quiet =
      Tool(Join({"record", "-q", "--seconds", "0.5", "--file", dir.File("q")}, Device(0)));
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err.find("recording "), std::string::npos) << quiet.err;
}

TEST_F(HostTool, AStandardCameraIsRecordedAndSnappedByItsOnvifUrl) {
  test::TempDir dir;
  // The device service's usual path is taken when the URL names none.
  const std::string url = "http://" + fleet_->address(1) + ":8080";
  ToolRun record =
      Tool({"record", "--seconds", "2", "--probe", "--file", dir.File("onvif.264"), "--ip", url});
  EXPECT_EQ(record.status, 0) << record.err;
  host::ProbeResult probe = host::ProbeH264File(dir.File("onvif.264"));
  ASSERT_TRUE(probe.ran) << probe.error;
  EXPECT_GT(probe.decodedFrames, 0);
  EXPECT_NE(record.out.find("from " + url), std::string::npos) << record.out;
  EXPECT_EQ(Tool({"snapshot", "--file", dir.File("onvif.jpg"), "--ip", url}).status, 0);
  std::string error;
  EXPECT_TRUE(host::DecodeJpegFile(dir.File("onvif.jpg"), &error)) << error;
  // Voice talk has no standard request: refused (exit 4), saying why.
  ToolRun talk = Tool({"talk", "--seconds", "0.2", "--ip", url});
  EXPECT_EQ(talk.status, 4) << talk.err;
  EXPECT_NE(talk.err.find("does not offer"), std::string::npos) << talk.err;
  // A preset the camera has not got is refused; --verbose shows the library's
  // reason.
  ToolRun preset = Tool({"--verbose", "ptz", "preset-goto", "--preset", "9", "--ip", url});
  EXPECT_EQ(preset.status, 4) << preset.err;
  EXPECT_NE(preset.err.find("qrv-host: plug-in: slot "), std::string::npos) << preset.err;
  EXPECT_NE(preset.err.find(": PTZ failed: preset 9: the camera has no such preset"),
            std::string::npos)
      << preset.err;
}

TEST_F(HostTool, AnRtspUrlLongerThanTheLoginRecordsFieldIsRecorded) {
  test::TempDir dir;
  // The simulator ignores the query: the path a real site's camera would need.
  const std::string url =
      "rtsp://" + fleet_->address(2) + ":8554/stream0?channel=101&subtype=0&profile=main";
  ASSERT_GT(url.size(), 31u);
  ToolRun record =
      Tool({"record", "--seconds", "2", "--probe", "--file", dir.File("long.264"), "--ip", url});
  EXPECT_EQ(record.status, 0) << record.out << record.err;
  host::ProbeResult probe = host::ProbeH264File(dir.File("long.264"));
  ASSERT_TRUE(probe.ran) << probe.error;
  EXPECT_GT(probe.decodedFrames, 0);
  EXPECT_NE(record.out.find("from " + url), std::string::npos) << "named by its URL, not its token";
}

TEST_F(HostTool, SigintEndsARecordingCleanlyWithAFileThatDecodesToTheReportedFrames) {
  test::TempDir dir;
  std::string file = dir.File("interrupted.264");
  ToolProcess tool(Join({"record", "--json", "--seconds", "60", "--file", file}, Device(0)));
  // Interrupt once some frames are in the file.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(file, ec) > 30000 && !ec;
      },
      20s));
  tool.Signal(SIGINT);
  ToolRun run{tool.Wait(), tool.Out(), tool.Err()};
  EXPECT_EQ(run.status, 0) << run.err;
  nlohmann::json document = Document(run);
  EXPECT_EQ(document["interrupted"], "SIGINT");
  EXPECT_LT(document["seconds"].get<double>(), 30);
  host::ProbeResult probe = host::ProbeH264File(file);
  ASSERT_TRUE(probe.ran) << probe.error;
  EXPECT_EQ(document["framesRecorded"].get<int64_t>(), probe.decodedFrames) << run.out;
  auto bytes = host::ReadFileBytes(file);
  ASSERT_TRUE(bytes);
  host::AnnexBSummary scan = host::ScanAnnexB(*bytes);
  EXPECT_EQ(scan.firstVclType, 5) << "an IDR picture first";
  EXPECT_EQ(int64_t(scan.pictures), probe.decodedFrames) << "no picture cut off at the end";
  EXPECT_EQ(document["fileBytes"].get<uint64_t>(), bytes->size());
  EXPECT_TRUE(document["opensWithIdr"].get<bool>());
  // The frame counts are the plug-in's own, exact, not the tool's model.
  EXPECT_EQ(document["countersFrom"], "plug-in");
  EXPECT_EQ(document["keyFramesRecorded"].get<uint64_t>(), scan.idrPictures);
  // Stop, close and logout all succeeded (a failure would be listed), and
  // the device's session ended.
  EXPECT_FALSE(document.contains("errors")) << run.out;
  EXPECT_TRUE(test::WaitUntil([&] { return fleet_->device(0).Observe().activeLogins == 0; }, 10s));
}

// A device whose video is not H.264 records like any other: the recording is
// judged by the frames the plug-in wrote, never by H.264 pictures in the file.
TEST_F(HostTool, ARecordingOfAnotherCodecIsJudgedByTheFramesWritten) {
  sim::Simulator simulator;
  sim::DeviceConfig config;
  config.address = host::LoopbackAddress(fleet_->address(0), 100);
  config.answerDiscovery = false;
  config.h265NalHeaders = true;
  std::string error;
  ASSERT_NE(simulator.AddDevice(config, &error), nullptr) << error;
  test::TempDir dir;
  ToolRun run = Tool(
      {"record", "--json", "--seconds", "1", "--ip", config.address, "--file", dir.File("other")});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  nlohmann::json document = Document(run);
  auto bytes = host::ReadFileBytes(dir.File("other.264"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(host::ScanAnnexB(*bytes).pictures, 0u) << "an H.264 picture in the file";
  // One slice per frame: the H.265 slices in the file are the frames counted.
  uint64_t slices = 0, idrSlices = 0;
  for (const sim::NalUnit& nal : sim::SplitAnnexB(*bytes)) {
    const int type = ((*bytes)[nal.offset] >> 1) & 0x3F;
    if (type < 32) ++slices;
    if (type == 19) ++idrSlices;
  }
  EXPECT_GT(slices, 0u);
  EXPECT_EQ(document["framesRecorded"].get<uint64_t>(), slices) << run.out;
  EXPECT_EQ(document["keyFramesRecorded"].get<uint64_t>(), idrSlices) << run.out;
  EXPECT_EQ(document["fileBytes"].get<uint64_t>(), bytes->size());
  EXPECT_EQ(document["recordedBytes"].get<uint64_t>(), bytes->size());
  // Its H.265 headers are told apart: it opens with an IDR picture of its own.
  EXPECT_EQ(document["codec"], "hevc");
  EXPECT_TRUE(document["opensWithIdr"].get<bool>());
}

// A camera streaming real H.265 over RTSP: recorded whole from an IDR
// picture with its VPS/SPS/PPS, every picture decoded by ffprobe as HEVC.
TEST_F(HostTool, AnH265CameraIsRecordedOverRtspAndDecodesAsHevc) {
  sim::Simulator simulator;
  sim::DeviceConfig config;
  config.address = host::LoopbackAddress(fleet_->address(0), 101);
  config.answerDiscovery = false;
  config.h265 = true;
  config.rtspPort = 554;  // the URL needs no port: it fits the plug-in's 31 bytes
  config.media.width = 320;
  config.media.height = 180;
  config.media.gop = 25;
  std::string error;
  ASSERT_NE(simulator.AddDevice(config, &error), nullptr) << error;
  test::TempDir dir;
  const std::string url = "rtsp://" + config.address + "/stream0";
  ToolRun run = Tool({"record", "--json", "--probe", "--seconds", "2", "--ip", url, "--user",
                      config.user, "--password", config.password, "--file", dir.File("hevc")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  nlohmann::json document = Document(run);
  EXPECT_EQ(document["codec"], "hevc") << run.out;
  EXPECT_TRUE(document["opensWithIdr"].get<bool>()) << run.out;
  const uint64_t frames = document["framesRecorded"].get<uint64_t>();
  EXPECT_GE(frames, 25u) << run.out;  // about 50 in 2 s at 25 a second

  auto bytes = host::ReadFileBytes(dir.File("hevc.264"));
  ASSERT_TRUE(bytes);
  const host::AnnexBSummary scan = host::ScanAnnexB(*bytes, host::StreamCodec::kH265);
  EXPECT_TRUE(scan.parameterSetsFirst);
  EXPECT_EQ(scan.pictures, frames);
  EXPECT_EQ(scan.idrPictures, document["keyFramesRecorded"].get<uint64_t>());
  EXPECT_EQ(document["probe"]["codec"], "hevc") << "--probe reads it as H.265 too";
  EXPECT_EQ(document["probe"]["frames"].get<int64_t>(), static_cast<int64_t>(frames));
  EXPECT_EQ(document["probe"]["width"], 320);
}

TEST_F(HostTool, ADeviceDroppingItsConnectionsGivesAGapReportAndFailsWithFailOnGap) {
  test::TempDir dir;
  ToolProcess tool(
      Join({"record", "--json", "--fail-on-gap", "--seconds", "7", "--file", dir.File("gaps.264")},
           Device(2)));
  // Drop every 2 s while the tool runs; the loop ends with the tool.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread dropper([&] {
    std::unique_lock lock(mutex);
    for (int i = 0; i < 10 && !done.wait_for(lock, 2s, [&] { return finished; }); ++i) {
      fleet_->device(2).DropAllConnections();
    }
  });
  ToolRun run{tool.Wait(), tool.Out(), tool.Err()};
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_all();
  dropper.join();
  EXPECT_EQ(run.status, 7) << run.out;
  nlohmann::json document = Document(run);
  nlohmann::json gaps = document["gaps"];
  EXPECT_GE(gaps["streamRestarts"].get<int>(), 2) << run.out;
  EXPECT_GE(gaps["pauses"].get<int>(), 1) << run.out;
  EXPECT_GT(gaps["framesMissing"].get<int>(), 0) << run.out;
  EXPECT_NE(document["errors"].dump().find("--fail-on-gap"), std::string::npos);
  // The file still decodes to what the tool reports.
  host::ProbeResult probe = host::ProbeH264File(dir.File("gaps.264"));
  ASSERT_TRUE(probe.ran) << probe.error;
  EXPECT_EQ(document["framesRecorded"].get<int64_t>(), probe.decodedFrames);
}

TEST_F(HostTool, EventsNameTheDeviceWithATimeAndReportADeviceThatWentAway) {
  std::string where = fleet_->address(3) + ":6001";
  ToolProcess tool(Join({"events", "--seconds", "60"}, Device(3)));
  // The plug-in's check runs every 5 s: first it reports the device on line...
  ASSERT_TRUE(test::WaitUntil(
      [&] { return tool.Out().find("on line: " + where) != std::string::npos; }, 20s))
      << tool.Out();
  // ...then off line once it is gone, down long enough for the next check.
  fleet_->device(3).Restart(std::chrono::milliseconds(8000));
  bool offline = test::WaitUntil(
      [&] { return tool.Out().find("off line: " + where) != std::string::npos; }, 20s);
  tool.Signal(SIGTERM);  // the usual way to end it
  ToolRun run{tool.Wait(), tool.Out(), tool.Err()};
  EXPECT_TRUE(offline) << run.out;
  EXPECT_EQ(run.status, 0) << run.err;
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  off line: )" + where +
                        R"( \(slot \d+\)\n)");
  EXPECT_TRUE(std::regex_search(run.out, line)) << run.out;
}

// The recording file is the tool's own: never an existing file unless asked,
// never through a symbolic link, never a folder's hidden ".264".
TEST_F(HostTool, RecordRefusesExistingFilesLinksAndFolderNames) {
  test::TempDir dir;
  const std::string precious = dir.File("precious.txt");
  std::ofstream(precious) << "keep me";
  std::filesystem::create_symlink(precious, dir.File("victim.264"));
  std::ofstream(dir.File("old.264")) << "old";
  std::filesystem::create_directory(dir.File("d"));
  auto record = [&](const std::string& file, std::vector<std::string> more = {}) {
    std::vector<std::string> words = {"record", "--seconds", "0.3", "--file", file};
    words.insert(words.end(), more.begin(), more.end());
    return Tool(Join(words, Device(1)));
  };
  for (const auto& overwrite : {std::vector<std::string>{}, {"--overwrite"}}) {
    ToolRun link = record(dir.File("victim"), overwrite);
    EXPECT_EQ(link.status, 1) << link.err;
    EXPECT_NE(link.err.find("is a symbolic link"), std::string::npos) << link.err;
    EXPECT_EQ(ReadText(precious), "keep me");
  }
  ToolRun existing = record(dir.File("old.264"));
  EXPECT_EQ(existing.status, 1);
  EXPECT_NE(existing.err.find("exists: give another --file, or add --overwrite"), std::string::npos)
      << existing.err;
  EXPECT_EQ(ReadText(dir.File("old.264")), "old");
  ToolRun replaced = record(dir.File("old.264"), {"--overwrite"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_GT(std::filesystem::file_size(dir.File("old.264")), 3u);
  for (const std::string& folder : {dir.File("d") + "/", dir.File("d") + "/.264"}) {
    ToolRun run = record(folder);
    EXPECT_EQ(run.status, 2) << folder;
    EXPECT_NE(run.err.find("names a folder"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("d")));
  // A login that fails leaves no empty file behind.
  ToolRun nobody =
      Tool(Join({"record", "--file", dir.File("none")}, Device(1, {"--port", "6999"})));
  EXPECT_EQ(nobody.status, 5);
  EXPECT_FALSE(std::filesystem::exists(dir.File("none.264")));
}

// A device that accepts the connection and never answers: the login fails
// as unreachable after the library's time-out, naming the device; a signal
// meanwhile ends the run at once.
TEST_F(HostTool, ASilentDeviceIsReportedAsNotAnsweringAndASignalEndsTheWaitAtOnce) {
  sim::Device& device = fleet_->device(4);
  device.SetStall(true);
  struct Unstall {
    sim::Device& device;
    ~Unstall() { device.SetStall(false); }
  } unstall{device};
  const std::string where = fleet_->address(4) + ":6001";

  ToolRun human = Tool(Join({"login"}, Device(4)));
  EXPECT_EQ(human.status, 5);
  EXPECT_NE(human.err.find(where + " did not answer in time"), std::string::npos) << human.err;
  ToolRun json = Tool(Join({"login", "--json"}, Device(4)));
  EXPECT_EQ(json.status, 5);
  nlohmann::json document = Document(json);
  ASSERT_EQ(document["errors"].size(), 1u) << json.out;
  EXPECT_EQ(document["errors"][0]["device"], where);
  EXPECT_NE(
      document["errors"][0]["error"].get<std::string>().find(where + " did not answer in time"),
      std::string::npos)
      << json.out;

  // The tool's connection to the device, as this network namespace's socket
  // table shows it: the login is waiting for the device's greeting then.
  const std::string address = fleet_->address(4);
  char remote[32];
  in_addr numeric{};
  ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &numeric), 1);
  std::snprintf(remote, sizeof remote, " %08X:1771 01 ", numeric.s_addr);
  test::TempDir dir;
  ToolProcess tool(Join({"record", "--json", "--file", dir.File("never")}, Device(4)));
  ASSERT_TRUE(test::WaitUntil(
      [&] { return ReadText("/proc/self/net/tcp").find(remote) != std::string::npos; }, 10s));
  auto signalled = std::chrono::steady_clock::now();
  tool.Signal(SIGINT);
  ToolRun run{tool.Wait(), tool.Out(), tool.Err()};
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  EXPECT_LT(seconds, 1.5) << "the login's time-out is 3 s";
  EXPECT_EQ(run.status, 130) << run.err;
  document = Document(run);
  EXPECT_EQ(document["interrupted"], "SIGINT");
  EXPECT_NE(document["errors"].dump().find("interrupted while logging in to " + where),
            std::string::npos)
      << run.out;
}

// Another program holding the alarm port: events still runs (discoveries,
// on-line changes) but says no alarm will be heard, and is only partial.
TEST_F(HostTool, EventsSayWhenTheAlarmPortIsTakenAndEndAsPartial) {
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5005);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Failing to bind means some other program holds it: just as good here.
  bool ours =
      bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && listen(holder, 4) == 0;

  ToolRun json = Tool(Join({"events", "--seconds", "0.3", "--json"}, Device(1)));
  ToolRun human = Tool(Join({"events", "--seconds", "0.3"}, Device(1)));
  close(holder);
  EXPECT_EQ(json.status, 6) << json.out;
  nlohmann::json document = Document(json);
  EXPECT_EQ(document["alarmListener"], (nlohmann::json{{"listening", false}, {"port", 5005}}));
  EXPECT_NE(document["errors"].dump().find("the alarm port 5005 could not be taken"),
            std::string::npos)
      << json.out;
  EXPECT_EQ(document["devices"].size(), 1u) << "the rest of the work was done";
  EXPECT_EQ(human.status, 6);
  EXPECT_NE(human.err.find("qrv-host: the alarm port 5005 could not be taken"), std::string::npos)
      << human.err;

  if (ours) {
    ToolRun free = Tool(Join({"events", "--seconds", "0.3", "--json"}, Device(1)));
    EXPECT_EQ(free.status, 0) << free.out;
    EXPECT_EQ(Document(free)["alarmListener"]["listening"], true);
  }
}

// The plug-in's stream-open message (GBK) shows only under --verbose, and
// then as UTF-8; without it nothing of it reaches the terminal.
TEST_F(HostTool, VerboseShowsThePluginsDebuggerMessagesInUtf8) {
  test::TempDir dir;
  const std::vector<std::string> record =
      Join({"record"}, Device(1, {"--seconds", "0.3", "--file", dir.File("v")}));
  const std::string gbk = "\xD4\xA4\xC0\xC0\xBE\xE4\xB1\xFA";
  const std::string utf8 = "\u9884\u89c8\u53e5\u67c4";
  ToolRun verbose = Tool(Join({"--verbose"}, record));
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_NE(verbose.err.find("qrv-host: plug-in: " + utf8 + " "), std::string::npos) << verbose.err;
  EXPECT_EQ((verbose.out + verbose.err).find(gbk), std::string::npos) << verbose.err;
  ToolRun quiet = Tool(Join(record, {"--overwrite"}));
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ((quiet.out + quiet.err).find(gbk), std::string::npos) << quiet.err;
  EXPECT_EQ((quiet.out + quiet.err).find(utf8), std::string::npos) << quiet.err;
}

// A peer that takes any login but cannot prove it knows the password is not
// the device: the tool says so, and does not blame the password.
TEST_F(HostTool, ADeviceThatCannotProveThePasswordIsNotReportedAsARefusedPassword) {
  const std::string address = "127.0.0.77";
  qrv::test::ScriptedPeer impostor(address, [](int fd) {
    qrv::test::ScriptedPeer::AcceptLogin(fd, "admin", /*answerWithGoodProof=*/false);
  });
  const std::string where = address + ":" + std::to_string(impostor.port());
  ToolRun run =
      Tool({"--json", "login", "--ip", address, "--port", std::to_string(impostor.port())});
  EXPECT_EQ(run.status, 4) << run.err;
  nlohmann::json document = Document(run);
  ASSERT_EQ(document["errors"].size(), 1u) << run.out;
  const std::string error = document["errors"][0]["error"].get<std::string>();
  EXPECT_NE(error.find("could not prove it knows the password"), std::string::npos) << error;
  EXPECT_EQ(error.find("refused the user name or password"), std::string::npos) << error;
}

// The password need not be on the command line, and a password written in
// a URL never shows in what the tool prints.
TEST_F(HostTool, ThePasswordComesFromAFileTheEnvironmentOrStandardInputAndNeverShows) {
  test::TempDir dir;
  std::ofstream(dir.File("right")) << "admin\n";
  std::ofstream(dir.File("wrong")) << "wrong\n";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> environment;
    std::string input;
    int status;
  };
  const Case cases[] = {
      {{"--password-file", dir.File("right")}, {}, "", 0},
      {{"--password-file", dir.File("wrong")}, {}, "", 4},
      {{}, {"QRV_PASSWORD=wrong"}, "", 4},
      {{}, {"QRV_PASSWORD=admin"}, "", 0},
      {{"--password", "admin"}, {"QRV_PASSWORD=wrong"}, "", 0},
      {{"--password", "-"}, {"QRV_PASSWORD=wrong"}, "admin\n", 0},
      {{"--password", "-"}, {}, "wrong\n", 4},
      {{"--password", "x", "--password-file", dir.File("right")}, {}, "", 2},
      {{"--password-file", dir.File("missing")}, {}, "", 2},
  };
  for (const Case& c : cases) {
    ToolRun run = Tool(Join({"login"}, Device(0, c.options)), c.environment, c.input);
    EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.options) << run.err;
  }

  const std::string url = "rtsp://cam:s3cret@127.0.0.1:8554/a/rather/long/path";
  for (bool json : {true, false}) {
    ToolRun run = Tool(json ? std::vector<std::string>{"--json", "login", "--ip", url}
                            : std::vector<std::string>{"login", "--ip", url});
    EXPECT_EQ(run.status, 2);
    const std::string shown = run.out + run.err;
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_NE(shown.find("rtsp://cam:***@127.0.0.1:8554"), std::string::npos) << shown;
  }
}

// A camera that offers only Basic gets no password unless the run allows it.
TEST_F(HostTool, BasicAuthenticationIsRefusedUnlessAllowed) {
  for (bool allow : {false, true}) {
    std::mutex mutex;
    std::string answer;
    qrv::test::ScriptedPeer camera("127.0.0.78", [&](int fd) {
      auto options = qrv::test::ReadRequest(fd);
      if (!options) return;
      qrv::test::Answer(fd, *options, "200 OK");
      auto describe = qrv::test::ReadRequest(fd);
      if (!describe) return;
      qrv::test::Answer(fd, *describe, "401 Unauthorized",
                        "WWW-Authenticate: Basic realm=\"cam\"\r\n");
      describe = qrv::test::ReadRequest(fd);
      if (!describe) return;
      {
        std::lock_guard lock(mutex);
        answer = describe->text;
      }
      qrv::test::Answer(fd, *describe, "200 OK", "Content-Type: application/sdp\r\n",
                        qrv::test::kSdp);
      qrv::test::DrainUntilClosed(fd);
    });
    std::vector<std::string> words = {"--json", "login", "--ip",
                                      "rtsp://127.0.0.78:" + std::to_string(camera.port()) + "/c"};
    if (allow) words.push_back("--allow-basic");
    ToolRun run = Tool(words, {"TMCC_ALLOW_BASIC="});
    nlohmann::json document = Document(run);
    std::lock_guard lock(mutex);
    if (allow) {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_NE(answer.find("Authorization: Basic "), std::string::npos) << answer;
    } else {
      EXPECT_EQ(run.status, 4) << run.out;
      EXPECT_EQ(answer, "");
      ASSERT_EQ(document["errors"].size(), 1u) << run.out;
      EXPECT_EQ(document["errors"][0]["result"], -115);
      EXPECT_NE(document["errors"][0]["error"].get<std::string>().find("--allow-basic"),
                std::string::npos)
          << run.out;
    }
  }
}

// A camera that takes the login and is gone before the stream: the failure
// line ends with the library's reason and exits as an unreachable device.
TEST_F(HostTool, AStreamThatCannotBeOpenedSaysWhyAndExitsAsUnreachable) {
  uint16_t port = 0;
  int listener = qrv::test::ListenOn("127.0.0.79", 1, &port);
  ASSERT_GE(listener, 0);
  fcntl(listener, F_SETFD, FD_CLOEXEC);  // the tool must not keep it listening
  std::thread camera([&] {
    pollfd p{listener, POLLIN, 0};
    const int fd = poll(&p, 1, 5000) == 1 ? accept(listener, nullptr, nullptr) : -1;
    close(listener);  // nothing listens when the stream comes
    if (fd < 0) return;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (auto options = qrv::test::ReadRequest(fd)) {
      qrv::test::Answer(fd, *options, "200 OK");
      if (auto describe = qrv::test::ReadRequest(fd)) {
        qrv::test::Answer(fd, *describe, "200 OK", "Content-Type: application/sdp\r\n",
                          qrv::test::kSdp);
      }
    }
    qrv::test::DrainUntilClosed(fd);
    close(fd);
  });
  test::TempDir dir;
  const std::string address = "127.0.0.79:" + std::to_string(port);
  ToolRun run = Tool({"record", "--seconds", "1", "--file", dir.File("gone.264"), "--ip",
                      "rtsp://" + address + "/c"});
  camera.join();
  EXPECT_EQ(run.status, 5) << run.err;
  EXPECT_NE(run.err.find("(reason: no connection to " + address + " ("), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace qrv::e2e
