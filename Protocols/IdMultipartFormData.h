#pragma once

// TIdMultipartFormData: a multipart/form-data body (RFC 7578) of fields and files, for TIdHTTP
// and for TIdHTTPSession:
//
//   quill::TIdMultipartFormData form;
//   form.AddField("title", "holiday");
//   form.AddFile("photo", "/tmp/beach.jpg", "image/jpeg");
//   http.Request().SetContentType(form.ContentType());
//   http.RunRequest("POST", url, &form.Body(), &reply);        // or session.Post(url, form)
//
// Constant memory: Body() is a stream that produces the body as it is read, part by part; a file
// is opened and read in the caller's blocks only when its turn comes, so a 10 GiB file costs no
// more memory than a small one. Its size (and so Content-Length) is known in advance: the files'
// sizes are taken when Body() is made. The stream can be read again from any position, as a
// redirect that keeps the body (307, 308) or a resend on a new connection needs.
//
// The boundary. It is "QuillFormBoundary" followed by 32 hexadecimal digits (128 bits) from the
// system's random source, and it must not occur in any part (RFC 2046 section 5.1.1):
//   - the fields and in-memory parts are searched for "--" + boundary when Body() is made, and a
//     new boundary is drawn until none holds it;
//   - files are not read twice to check them: a random boundary of 128 bits occurs in a file by
//     chance with a probability far below any disk's error rate, and a file made to hold it
//     would have to know it in advance. The stream checks every file's bytes as they pass (also
//     across block edges), and a file that holds it after all ends the read with
//     EIdMultipartBoundaryInFile before the rest of the body goes out, so the server never takes
//     a part cut in two for two parts: the request fails cleanly, its body incomplete.
// A file that is shorter when it is read than when its size was taken raises
// EIdMultipartFileChanged; one that has grown is sent up to the size taken.
//
// Names and file names go into the Content-Disposition header quoted, with '"', CR and LF written
// as %22, %0D and %0A, as browsers do (RFC 7578 section 4.2); a file name is the path's last
// segment unless one is given. Text is sent as given (UTF-8 by convention).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "System/IdException.h"
#include "System/IdExport.h"
#include "System/IdStreams.h"

namespace quill {

// A file of a form holds the form's boundary; the body stops before it.
QUILL_ID_EXCEPTION_FORMAT(EIdMultipartBoundaryInFile, EIdException,
                          "The file %s holds the form's boundary; the form was not sent whole")
// A file of a form got shorter between Body() and its read.
QUILL_ID_EXCEPTION_FORMAT(EIdMultipartFileChanged, EIdException,
                          "The file %s got shorter while the form was sent")

class QUILL_EXPORT TIdMultipartFormData {
 public:
  // What every boundary starts with; 32 random hexadecimal digits follow.
  static constexpr std::string_view kBoundaryPrefix = "QuillFormBoundary";
  // The type of a file part when none is given.
  static constexpr std::string_view kDefaultFileType = "application/octet-stream";

  // Draws a random boundary.
  TIdMultipartFormData();
  ~TIdMultipartFormData();
  TIdMultipartFormData(const TIdMultipartFormData&) = delete;
  TIdMultipartFormData& operator=(const TIdMultipartFormData&) = delete;

  // A text field; `AContentType` is left out of the part when empty (text/plain then, RFC 7578
  // section 4.4).
  void AddField(std::string AName, std::string AValue, std::string AContentType = {});
  // A file from disk, read when the body is: `AFileName` must be a readable regular file when
  // Body() is made (EStreamError otherwise, naming it). `AShownName` is the filename parameter
  // (the path's last segment when empty).
  void AddFile(std::string AName, std::string AFileName,
               std::string AContentType = std::string(kDefaultFileType), std::string AShownName = {});
  // A file whose content is in memory.
  void AddFileData(std::string AName, std::string AContent, std::string AShownName,
                   std::string AContentType = std::string(kDefaultFileType));

  // The boundary drawn last (Body() may draw a new one, see the top of this file).
  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=...", for the request's Content-Type.
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }
  // The body as a stream, positioned at 0, owned by the form and made anew by every call (a part
  // added later is in the next one). It stays valid until the next call or the form's end.
  TStream& Body();

 private:
  struct TPart {
    std::string Name;
    std::string Value;  // the content of a field or an in-memory file
    std::string FileName;  // the path of a file from disk, else empty
    std::string ShownName;
    std::string ContentType;
    bool IsFile = false;
  };
  // The part's head: delimiter, Content-Disposition and Content-Type, empty line.
  std::string PartHead(const TPart& APart) const;

  std::vector<TPart> parts_;
  std::string boundary_;
  std::unique_ptr<TStream> body_;
};

}  // namespace quill
