/*
 * Tests reading and writing cookie jars in the tab-separated Netscape format. LoadCookies fills a
 * TIdCookieManager from a file, SaveCookies writes one out, and the results are checked through
 * the Cookie header the manager builds for a URL. The fixture gives each test its own temporary
 * folder and a fixed present time, so expiry during loading and saving is judged against a known
 * moment.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Protocols/IdCookieManager.h"
#include "Protocols/IdURI.h"
#include "cli/CookieJar.h"

namespace quill::cli {
namespace {

namespace fs = std::filesystem;

class CookieJarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so dir_ is taken from the buffer after the call.
    std::string pattern = (fs::temp_directory_path() / "quill-jar-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& text) {
    const std::string path = (dir_ / "cookies.txt").string();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  // Lies between the expiry times 1600000000 and 2000000000 used in the jar below, so the first is
  // past and the second still to come.
  const std::time_t now_ = 1700000000;
};

TEST_F(CookieJarTest, LoadsWhatWgetAndCurlWrite) {
  // The fields are domain, whether subdomains match, path, secure, expiry, name and value; expiry
  // 0 marks a session cookie. The last three lines are expired, have a bad number and have too few
  // fields: they are skipped without failing the load.
  const std::string path = Write(
      "# Netscape HTTP Cookie File\r\n"
      "\n"
      ".example.org\tTRUE\t/\tFALSE\t2000000000\twide\t1\r\n"
      "host.example.org\tFALSE\t/docs\tFALSE\t0\tnarrow\t2\n"
      "#HttpOnly_example.org\tFALSE\t/\tFALSE\t0\thidden\t3\n"
      "example.org\tFALSE\t/\tTRUE\t0\tsecure\t4\n"
      "example.org\tFALSE\t/\tFALSE\t1600000000\texpired\t5\n"
      "example.org\tFALSE\t/\tFALSE\tsoon\tbroken\t6\n"
      "too\tfew\tfields\n");
  TIdCookieManager manager;
  std::string error;
  ASSERT_TRUE(LoadCookies(manager, path, now_, error)) << error;

  // The exact comparison also shows that the carriage return at the line's end did not become part
  // of the value.
  EXPECT_EQ(manager.CookieHeaderFor(TIdURI("http://www.example.org/x"), false), "wide=1");
  const std::string docs = manager.CookieHeaderFor(TIdURI("http://host.example.org/docs/a"), false);
  EXPECT_NE(docs.find("narrow=2"), std::string::npos) << docs;
  EXPECT_NE(docs.find("wide=1"), std::string::npos) << docs;
  // A line starting with #HttpOnly_ is a cookie and not a comment, and the secure cookie is held
  // back on plain http.
  const std::string plain = manager.CookieHeaderFor(TIdURI("http://example.org/"), false);
  EXPECT_NE(plain.find("hidden=3"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("secure=4"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("expired"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("broken"), std::string::npos) << plain;
  EXPECT_NE(manager.CookieHeaderFor(TIdURI("https://example.org/"), true).find("secure=4"),
            std::string::npos);

  // A jar not there yet is empty; a folder cannot be read.
  bool absent = false;
  EXPECT_TRUE(LoadCookies(manager, (dir_ / "missing.txt").string(), now_, error, absent));
  EXPECT_TRUE(absent);
  // absent is still true from the call before, so the check below proves that LoadCookies resets
  // it.
  EXPECT_FALSE(LoadCookies(manager, dir_.string(), now_, error, absent));
  EXPECT_FALSE(absent);
  EXPECT_NE(error.find("it is a folder"), std::string::npos) << error;
}

TEST_F(CookieJarTest, SavesWhatLoadsBack) {
  TIdCookieManager manager;
  manager.AddServerCookie("sid=abc; Path=/", "shop.example.org");
  manager.AddServerCookie("pref=dark; Domain=example.org; Path=/; Expires=Sat, 01 Jan 2050 00:00:00 GMT",
                          "shop.example.org");
  manager.AddServerCookie("gone=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT", "shop.example.org");
  const std::string path = (dir_ / "out.txt").string();
  std::string error;
  ASSERT_TRUE(SaveCookies(manager, path, now_, error)) << error;
  const std::string text = Read(path);
  EXPECT_NE(text.find("shop.example.org\tFALSE\t/\tFALSE\t0\tsid\tabc\n"), std::string::npos) << text;
  // 2524608000 is 1 January 2050, 00:00:00 UTC, in Unix seconds. The Domain attribute gives the
  // leading dot and TRUE, whereas the cookie without one is written with its bare host and FALSE.
  EXPECT_NE(text.find(".example.org\tTRUE\t/\tFALSE\t2524608000\tpref\tdark\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("gone"), std::string::npos) << text;

  // A fresh manager, so that the cookies found can have come only from the file.
  TIdCookieManager again;
  ASSERT_TRUE(LoadCookies(again, path, now_, error)) << error;
  const std::string header = again.CookieHeaderFor(TIdURI("http://shop.example.org/cart"), false);
  EXPECT_NE(header.find("sid=abc"), std::string::npos) << header;
  EXPECT_NE(header.find("pref=dark"), std::string::npos) << header;
  // The domain cookie still reaches the other hosts of its domain; the host cookie does not.
  EXPECT_EQ(again.CookieHeaderFor(TIdURI("http://www.example.org/"), false), "pref=dark");
}

}  // namespace
}  // namespace quill::cli
