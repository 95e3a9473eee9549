#pragma once

// The tooltip of a download row: what its cells cannot hold. The whole URL (its password masked)
// and the whole path; the whole message of a failure; for a running download its rate, and with a
// known size its percentage and the time left; for an https download the TLS version, the cipher
// and the host name its certificate was verified for.
//
// TDownloadStatus is a snapshot of a download taken on the user-interface thread (the job keeps
// the parts a worker writes under a lock); RowHint only formats it.

#include <QString>

#include <cstdint>

namespace quill {

struct TDownloadStatus {
  QString url;   // as the row shows it, the password masked
  QString path;  // the local file
  bool running = false;
  bool finished = false;
  bool failed = false;
  QString failure;          // the whole message of a failure ("Cancelled" for a cancel)
  uint64_t received = 0;    // bytes counted so far, as the progress cell counts them
  uint64_t size = 0;        // the announced size; 0 when unknown
  uint64_t transferred = 0; // bytes that arrived in this attempt since its body's answer began
  double seconds = 0;       // since this attempt's answer began; 0 before
  QString tlsProtocol;      // "TLSv1.3"; empty for http
  QString tlsCipher;
  QString tlsHost;          // the name the certificate was checked against
};

// "1.5 MB/s" style: bytes per second with a decimal prefix and one decimal below 100.
QString RateText(double bytesPerSecond);
// "45 s", "3m05s", "2h01m": whole seconds, never rounded up past a boundary.
QString DurationText(double seconds);
QString RowHint(const TDownloadStatus& status);

}  // namespace quill
