/*
 * Builds the pages as strings and writes them through one counting lambda into the server's
 * document root. The start page links to the sections, the loop, the listed folder and the special
 * cases; each section links to its pages, its subfolders and the next section, and each subfolder
 * to its files and an unindexed folder. The numbers and sizes are fixed, so two runs differ only
 * in the port inside the absolute links.
 */
#include "tests/support/GeneratedSite.h"

#include <string>

namespace quill::test {

namespace {

// These counts shape both the links and the files they lead to, and they fix the total that
// WriteGeneratedSite returns.
constexpr int kSections = 5;
constexpr int kPages = 6;
constexpr int kSubfolders = 3;
constexpr int kTextFiles = 5;
constexpr int kDeepFiles = 8;
constexpr int kListedFiles = 40;
constexpr int kListedSubFiles = 20;

// Each page built here pulls in /site/style.css, which in turn leads to print.css and img/bg.png,
// so those are reachable from every page.
std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=utf-8><title>" + title +
         "</title><link rel=stylesheet href=\"/site/style.css\"></head>\n<body>\n" + body + "\n</body></html>\n";
}

std::string Link(const std::string& href, const std::string& text) {
  return "<a href=\"" + href + "\">" + text + "</a>\n";
}

// Some bytes of the given size, different for each name.
std::string Filler(const std::string& name, std::size_t size) {
  // The appended space makes the loop end even for an empty name. The newline comes after the cut,
  // so Filler("bg", 2000) has 2001 bytes.
  std::string text;
  while (text.size() < size) text += name + " ";
  text.resize(size);
  return text + "\n";
}

}  // namespace

std::string GeneratedSiteConfig() { return "location /site/ { autoindex on; }"; }

// The server must already have its port, because absolute links to it are written into the start
// page; a server on another port needs the site written again.
std::size_t WriteGeneratedSite(const NginxServer& server) {
  std::size_t files = 0;
  // Counts calls, not distinct paths, so each path must be written once for the total to be the
  // number of files.
  auto write = [&](const std::string& path, const std::string& content) {
    server.WriteFile(path, content);
    ++files;
  };
  const std::string self = server.Url("");  // "http://127.0.0.1:PORT"
  // Reaches the same machine and port, but a client that compares host names takes it for another
  // host.
  const std::string other = "http://localhost:" + std::to_string(server.Port());

  write("robots.txt", "User-agent: *\nDisallow: /site/private/\n");
  write("outside.html", Page("outside", "above the start folder"));
  write("site/private/secret.html", Page("secret", "robots.txt shuts this"));
  write("site/private/index.html", Page("private", Link("secret.html", "secret")));

  std::string home;
  for (int s = 0; s < kSections; ++s) home += Link("s" + std::to_string(s) + "/", "section " + std::to_string(s));
  home += Link("auto/", "a listed folder");
  home += Link("loop/a.html", "the loop");
  // From /site/index.html this resolves to /outside.html, one level above the start folder.
  home += Link("../outside.html", "above");
  home += Link("private/", "private");
  home += Link(other + "/site/elsewhere.html", "another host");
  home += Link(self + "/site/s0/p0.html", "an absolute URL");
  // A different URL for the file that s1/p1.html already names, since nginx ignores the query when
  // it serves a static file.
  home += Link("s1/p1.html?v=2", "a query");
  home += Link("s2/p2.html#part", "a fragment");
  home += Link("mailto:someone@example.org", "mail");
  home += "<form action=\"/site/search.cgi\"><input name=q></form>\n";
  home += "<img src=\"logo.png\" srcset=\"pic-1x.png 1x, pic-2x.png 2x\" alt=logo>\n";
  home += "<script src=\"app.js\"></script>\n<iframe src=\"frame.html\"></iframe>\n";
  write("site/index.html", Page("home", home));
  write("site/style.css", "@import \"print.css\";\nbody { background: url(img/bg.png) }\n");
  write("site/print.css", "h1 { color: black }\n");
  write("site/img/bg.png", Filler("bg", 2000));
  write("site/logo.png", Filler("logo", 3000));
  write("site/pic-1x.png", Filler("pic1", 1500));
  write("site/pic-2x.png", Filler("pic2", 4500));
  write("site/app.js", "document.title += '!';\n");
  write("site/frame.html", Page("frame", Link("index.html", "home") + Link("/site/loop/b.html", "the loop")));

  // A loop: a -> b -> c -> a, each also back home.
  const char* loop[] = {"a", "b", "c"};
  // The remainder closes the ring: for i = 2, (2 + 1) % 3 is 0, so c links to a.
  for (int i = 0; i < 3; ++i) {
    write(std::string("site/loop/") + loop[i] + ".html",
          Page(loop[i], Link(std::string(loop[(i + 1) % 3]) + ".html", "next") + Link("../index.html", "home")));
  }

  for (int s = 0; s < kSections; ++s) {
    const std::string section = "site/s" + std::to_string(s) + "/";
    std::string index;
    for (int p = 0; p < kPages; ++p) index += Link("p" + std::to_string(p) + ".html", "page");
    for (int t = 0; t < kSubfolders; ++t) index += Link("t" + std::to_string(t) + "/", "folder");
    index += Link("../index.html", "up");
    // The last section wraps round: s4 links to s0, so the sections form a second, larger loop.
    index += Link("/site/s" + std::to_string((s + 1) % kSections) + "/index.html", "next section");
    index += Link("p1.html?v=2", "query");
    index += Link("p2.html#frag", "fragment");
    write(section + "index.html", Page("section", index));
    for (int p = 0; p < kPages; ++p) {
      write(section + "p" + std::to_string(p) + ".html",
            Page("page", Link("../index.html", "home") + Link("p" + std::to_string((p + 1) % kPages) + ".html", "next") +
                             "<img src=\"../logo.png\">\n" + Filler("page " + std::to_string(p), 4000)));
    }
    for (int t = 0; t < kSubfolders; ++t) {
      const std::string folder = section + "t" + std::to_string(t) + "/";
      std::string sub;
      for (int f = 0; f < kTextFiles; ++f) sub += Link("f" + std::to_string(f) + ".txt", "text");
      sub += Link("data.bin", "data") + Link("deep/", "listed") + Link("../../index.html", "home") +
             Link("../p0.html", "page 0");
      write(folder + "index.html", Page("folder", sub));
      // The filler name leaves out f, so the five text files of one folder have the same content,
      // while those of another folder differ.
      for (int f = 0; f < kTextFiles; ++f) write(folder + "f" + std::to_string(f) + ".txt", Filler(folder + "f", 6000));
      write(folder + "data.bin", Filler(folder + "data", 20000));
      // No index page: nginx lists the folder.
      for (int d = 0; d < kDeepFiles; ++d) {
        // File 0 has a space in its name, so the link in nginx's listing is percent-encoded and a
        // client has to decode it to get the name back.
        write(folder + "deep/" + (d == 0 ? std::string("with space.txt") : "d" + std::to_string(d) + ".txt"),
              Filler(folder + "deep", 3000));
      }
    }
  }

  // No index page is written in auto/ or auto/sub/, so their files are reachable only through
  // nginx's listings.
  for (int f = 0; f < kListedFiles; ++f) write("site/auto/file" + std::to_string(f) + ".txt", Filler("auto", 8000));
  for (int f = 0; f < kListedSubFiles; ++f) {
    write("site/auto/sub/item" + std::to_string(f) + ".png", Filler("sub", 12000));
  }
  // With the counts above: 16 files outside the sections and auto/, 5 * (7 + 3 * 15) = 260 in the
  // sections and 60 in auto/, 336 in all.
  return files;
}

}  // namespace quill::test
