/*
 * Turns one TDownloadStatus into tooltip text, one fact or group of facts to a line. RowHint
 * collects the lines that have data, calling RateText for the speed and DurationText for the time
 * left. The functions work on their arguments alone, so they need no locking or call order.
 */
#include "front/RowHint.h"

#include <QStringList>

#include <cmath>

namespace quill {

QString RateText(double bytesPerSecond) {
  static const char* const kUnits[] = {"B/s", "kB/s", "MB/s", "GB/s", "TB/s"};
  double value = bytesPerSecond > 0 ? bytesPerSecond : 0;
  int unit = 0;
  // The bound of 4 keeps the index inside kUnits, so larger rates stay in TB/s. 1500000 divides
  // twice and gives "1.5 MB/s".
  while (value >= 1000 && unit < 4) {
    value /= 1000;
    ++unit;
  }
  const int decimals = unit > 0 && value < 100 ? 1 : 0;
  return QString::number(value, 'f', decimals) + QLatin1Char(' ') + QString::fromLatin1(kUnits[unit]);
}

QString DurationText(double seconds) {
  const auto whole = static_cast<int64_t>(std::floor(seconds > 0 ? seconds : 0));
  if (whole < 60) return QString::number(whole) + QStringLiteral(" s");
  const int64_t minutes = whole / 60;
  if (minutes < 60) {
    return QString::number(minutes) + QLatin1Char('m') +
           QStringLiteral("%1s").arg(whole % 60, 2, 10, QLatin1Char('0'));
  }
  // From an hour on the seconds are dropped: 3725 s is 62 minutes, shown as "1h02m".
  return QString::number(minutes / 60) + QLatin1Char('h') +
         QStringLiteral("%1m").arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString RowHint(const TDownloadStatus& status) {
  QStringList lines;
  lines << QStringLiteral("URL: ") + status.url;
  lines << QStringLiteral("File: ") + status.path;
  if (status.failed && !status.failure.isEmpty()) lines << status.failure;
  if (status.running && status.seconds > 0) {
    // Divides transferred, not received, which in a resumed download also counts bytes from
    // earlier attempts.
    const double rate = static_cast<double>(status.transferred) / status.seconds;
    QString progress = RateText(rate);
    if (status.size > 0) {
      // Capped at size, since the unsigned subtraction below would wrap if received ran past it.
      const uint64_t shown = status.received < status.size ? status.received : status.size;
      progress += QStringLiteral(", ") +
                  QString::number(static_cast<double>(shown) * 100.0 / static_cast<double>(status.size),
                                  'f', 0) +
                  QStringLiteral(" %");
      if (rate > 0) {
        progress += QStringLiteral(", ") +
                    DurationText(static_cast<double>(status.size - shown) / rate) +
                    QStringLiteral(" left");
      }
    }
    lines << progress;
  }
  if (!status.tlsProtocol.isEmpty()) {
    lines << status.tlsProtocol + QStringLiteral(", ") + status.tlsCipher +
                 QStringLiteral(", certificate verified for ") + status.tlsHost;
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace quill
