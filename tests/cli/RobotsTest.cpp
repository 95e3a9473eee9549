#include "cli/Robots.h"

#include <gtest/gtest.h>

#include <string>

namespace quill::cli {
namespace {

TEST(Robots, TheGroupForTheAgentDecides) {
  const std::string text =
      "# comment\n"
      "User-agent: other\n"
      "Disallow: /\n"
      "\n"
      "User-agent: *\n"
      "Disallow: /private/   # trailing comment\r\n"
      "Allow: /private/open.html\n"
      "Disallow: /*.cgi$\n"
      "Disallow: /tmp\n"
      "Sitemap: http://h/sitemap.xml\n";
  const TRobotsRules rules = TRobotsRules::Parse(text, "quill-get");
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"/", true},
      {"", true},
      {"/index.html", true},
      {"/private/", false},
      {"/private/x.html", false},
      {"/private/open.html", true},  // the longer rule wins
      {"/PRIVATE/x.html", true},     // paths keep their case
      {"/run.cgi", false},
      {"/run.cgi?x=1", true},  // "$" anchors at the end
      {"/tmp", false},
      {"/tmpfile", false},  // a rule is a prefix
      {"/%70rivate/x.html", false},  // "%70" is "p"
      {"/robots.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(rules.Allows(c.path), c.allowed);
  }
}

TEST(Robots, NamedGroupsStarsAndEdges) {
  // A group naming this program replaces "*"; groups for it are merged; agents compare without case.
  const std::string named =
      "User-agent: *\nDisallow: /\n\n"
      "User-agent: Quill-Get\nDisallow: /a/\n\n"
      "User-agent: quill-get/2.0\nUser-agent: x\nDisallow: /b/\nAllow: /a/ok\n";
  const TRobotsRules rules = TRobotsRules::Parse(named, "quill-get");
  EXPECT_TRUE(rules.Allows("/"));
  EXPECT_FALSE(rules.Allows("/a/x"));
  EXPECT_FALSE(rules.Allows("/b/x"));
  EXPECT_TRUE(rules.Allows("/a/ok"));
  // "quill" is another agent, not a prefix that counts.
  EXPECT_FALSE(TRobotsRules::Parse("User-agent: quill\nDisallow: /\nUser-agent: *\nDisallow: /\n", "quill-get")
                   .Allows("/x"));

  EXPECT_TRUE(TRobotsRules::Parse("User-agent: *\nDisallow:\n", "quill-get").Allows("/anything"));
  EXPECT_TRUE(TRobotsRules::Parse("", "quill-get").Allows("/anything"));
  EXPECT_TRUE(TRobotsRules::Parse("garbage without colons\n\x01\x02", "quill-get").Allows("/x"));
  EXPECT_FALSE(TRobotsRules::DisallowAll().Allows("/x"));
  // A tie between Allow and Disallow of the same length: Allow.
  EXPECT_TRUE(TRobotsRules::Parse("User-agent: *\nDisallow: /p\nAllow: /p\n", "quill-get").Allows("/p"));
  // Stars in the middle, and many of them, stay cheap.
  const TRobotsRules stars = TRobotsRules::Parse("User-agent: *\nDisallow: /*a*b*c*d*e*f*g$\n", "quill-get");
  EXPECT_FALSE(stars.Allows("/xaxbxcxdxexfxg"));
  EXPECT_TRUE(stars.Allows("/" + std::string(5000, 'a') + "h"));
}

TEST(Robots, PercentEscapesMadeAlike) {
  EXPECT_EQ(NormalizePercentEscapes("/a%7e%2fb%2Fc%zz%4"), "/a~%2Fb%2Fc%zz%4");
}

}  // namespace
}  // namespace quill::cli
