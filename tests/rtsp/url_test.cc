// RTSP URLs: what a camera or an operator writes, what must be refused before
// it reaches a request line, and control URLs resolved against a base.
#include <gtest/gtest.h>

#include <string>

#include "tmcc/rtsp/codec/url.h"

namespace rt = qrv::tmcc::rtsp;

TEST(RtspUrl, ParsesEveryPartAndDecodesOnlyTheCredentials) {
  auto r =
      rt::ParseUrl("RTSP://admin:p%40ss%3Aw%2Fd@Cam-1.Example.test:8554/live/ch%201?sub=0&x=1");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.url.hasCredentials);
  EXPECT_EQ(r.url.user, "admin");
  EXPECT_EQ(r.url.password, "p@ss:w/d");
  EXPECT_EQ(r.url.host, "cam-1.example.test");
  EXPECT_EQ(r.url.port, 8554);
  EXPECT_EQ(r.url.path, "/live/ch%201");
  EXPECT_EQ(r.url.query, "sub=0&x=1");
  EXPECT_EQ(r.url.WithoutCredentials(), "rtsp://cam-1.example.test:8554/live/ch%201?sub=0&x=1");

  r = rt::ParseUrl("rtsp://192.0.2.10");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.url.hasCredentials);
  EXPECT_EQ(r.url.port, rt::kDefaultRtspPort);
  EXPECT_EQ(r.url.path, "/");
  EXPECT_EQ(r.url.WithoutCredentials(), "rtsp://192.0.2.10/");

  // A user alone; a password that ends in an escape (the last three bytes).
  r = rt::ParseUrl("rtsp://viewer@192.0.2.10:554?q");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.url.user, "viewer");
  EXPECT_EQ(r.url.password, "");
  EXPECT_EQ(r.url.query, "q");
  EXPECT_EQ(r.url.WithoutCredentials(), "rtsp://192.0.2.10/?q");
  r = rt::ParseUrl("rtsp://u:%41@h/");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.url.password, "A");
}

TEST(RtspUrl, RefusesMalformedOverlongAndInjectingUrls) {
  struct Case {
    std::string text;
    rt::UrlError error;
  };
  const Case cases[] = {
      {"http://h/", rt::UrlError::kNotRtsp},
      {"rtsp:/h/", rt::UrlError::kNotRtsp},
      {"rtsp://h/a b", rt::UrlError::kBadCharacter},
      {"rtsp://h/a\r\nAuthorization: x", rt::UrlError::kBadCharacter},
      {"rtsp://h/a\nb", rt::UrlError::kBadCharacter},
      {std::string("rtsp://h/a\0b", 12), rt::UrlError::kBadCharacter},
      {"rtsp://h/#fragment", rt::UrlError::kBadCharacter},
      {"rtsp://h/caf\xc3\xa9", rt::UrlError::kBadCharacter},
      {"rtsp://u%0d%0aX:y@h/", rt::UrlError::kBadUserInfo},
      {"rtsp://u:%00@h/", rt::UrlError::kBadUserInfo},
      {"rtsp://u:%09@h/", rt::UrlError::kBadUserInfo},
      {"rtsp://u%zz@h/", rt::UrlError::kBadUserInfo},
      {"rtsp://u:%4@h/", rt::UrlError::kBadUserInfo},
      {"rtsp://u:%@h/", rt::UrlError::kBadUserInfo},
      {"rtsp://a@b@h/", rt::UrlError::kBadUserInfo},
      {"rtsp://:pw@h/", rt::UrlError::kBadUserInfo},
      {"rtsp://[::1]/", rt::UrlError::kBadHost},
      {"rtsp:///path", rt::UrlError::kBadHost},
      {"rtsp://u@/path", rt::UrlError::kBadHost},
      {"rtsp://256.1.1.1/", rt::UrlError::kBadHost},
      {"rtsp://1.2.3/", rt::UrlError::kBadHost},
      {"rtsp://01.2.3.4/", rt::UrlError::kBadHost},
      {"rtsp://-cam/", rt::UrlError::kBadHost},
      {"rtsp://cam_1/", rt::UrlError::kBadHost},
      {"rtsp://cam..test/", rt::UrlError::kBadHost},
      {"rtsp://" + std::string(64, 'a') + ".test/", rt::UrlError::kBadHost},
      {"rtsp://h:/", rt::UrlError::kBadPort},
      {"rtsp://h:0/", rt::UrlError::kBadPort},
      {"rtsp://h:65536/", rt::UrlError::kBadPort},
      {"rtsp://h:123456/", rt::UrlError::kBadPort},
      {"rtsp://h:80a/", rt::UrlError::kBadPort},
      {"rtsp://h:-1/", rt::UrlError::kBadPort},
      {"rtsp://h/" + std::string(rt::kMaxUrlLength, 'a'), rt::UrlError::kTooLong},
  };
  for (const auto& c : cases) {
    const auto r = rt::ParseUrl(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_TRUE(r.url.user.empty() && r.url.host.empty()) << c.text;
  }
  // The bound itself is allowed.
  std::string longest = "rtsp://h/";
  longest += std::string(rt::kMaxUrlLength - longest.size(), 'a');
  EXPECT_TRUE(rt::ParseUrl(longest).ok());
  EXPECT_TRUE(rt::ParseUrl("rtsp://" + std::string(63, 'a') + ".test:65535/").ok());
}

TEST(RtspUrl, ResolvesControlsAgainstTheBase) {
  struct Case {
    const char* base;
    const char* control;
    const char* expected;
  };
  const Case cases[] = {
      {"rtsp://h/live/", "trackID=1", "rtsp://h/live/trackID=1"},
      // No trailing slash: the presentation is the directory.
      {"rtsp://h/live.sdp", "trackID=1", "rtsp://h/live.sdp/trackID=1"},
      {"rtsp://h/live/", "*", "rtsp://h/live/"},
      {"rtsp://h/live/", "", "rtsp://h/live/"},
      {"rtsp://h/live/", "rtsp://192.0.2.7:8554/media/video1",
       "rtsp://192.0.2.7:8554/media/video1"},
      {"rtsp://h/live/", "RTSP://other/x", "RTSP://other/x"},
      {"rtsp://h:8554/live?ch=1", "/abs/track", "rtsp://h:8554/abs/track"},
      {"rtsp://h:8554", "/abs/track", "rtsp://h:8554/abs/track"},
      {"rtsp://h/a", "stream=0/sub", "rtsp://h/a/stream=0/sub"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt::ResolveControl(c.base, c.control), c.expected) << c.base << " + " << c.control;
  }
}
