#include "adapters/settings_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>

namespace kestrova::adapters {

namespace {

// A settings file is a few hundred bytes; anything near this is not one, and reading it whole
// would cost the start.
constexpr qint64 kLargestFile = qint64{1024} * 1024;

// QSettings reads nearly anything as INI and keeps what it could, which would turn a file
// written by something else into settings nobody chose. This is the shape QSettings writes and
// a hand edits: UTF-8 text whose lines are blank, comments, [sections] or key = value, a value
// going on after a line that ends in a backslash.
bool LooksLikeSettings(const QByteArray& bytes) {
  if (bytes.contains('\0')) return false;
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString text = utf8.decode(bytes);
  if (utf8.hasError()) return false;
  bool continued = false;
  for (const QString& rawLine : text.split(QLatin1Char('\n'))) {
    const bool wasContinued = continued;
    continued = rawLine.endsWith(QLatin1Char('\\')) || rawLine.endsWith(QStringLiteral("\\\r"));
    if (wasContinued) continue;
    QString line = rawLine.trimmed();
    if (line.startsWith(QChar(0xFEFF))) line.remove(0, 1);
    if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#'))) {
      continue;
    }
    if (line.startsWith(QLatin1Char('['))) {
      if (!line.contains(QLatin1Char(']'))) return false;
      continue;
    }
    if (line.indexOf(QLatin1Char('=')) <= 0) return false;
  }
  return true;
}

SettingsRead Refused(SettingsStatus status, QString detail) {
  SettingsRead read;
  read.status = status;
  read.detail = std::move(detail);
  return read;
}

}  // namespace

QString SettingsFile::DefaultPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/kestrova/kestrova.ini");
}

SettingsRead SettingsFile::Read() const {
  const QFileInfo info(m_path);
  if (!info.exists()) return {};
  if (!info.isFile()) return Refused(SettingsStatus::Unreadable, QStringLiteral("not a file"));
  if (info.size() > kLargestFile) {
    return Refused(SettingsStatus::NotSettings, QStringLiteral("larger than 1 MiB"));
  }
  QFile file(m_path);
  if (!file.open(QIODevice::ReadOnly)) {
    return Refused(SettingsStatus::Unreadable, file.errorString());
  }
  const QByteArray bytes = file.read(kLargestFile + 1);
  if (file.error() != QFileDevice::NoError) {
    return Refused(SettingsStatus::Unreadable, file.errorString());
  }
  if (!LooksLikeSettings(bytes)) {
    return Refused(SettingsStatus::NotSettings, QStringLiteral("not a settings (INI) file"));
  }

  const QSettings settings(m_path, QSettings::IniFormat);
  const QStringList keys = settings.allKeys();
  if (settings.status() != QSettings::NoError) {
    return Refused(SettingsStatus::NotSettings, QStringLiteral("not a settings (INI) file"));
  }
  SettingsRead read;
  for (const QString& key : keys) {
    const QVariant value = settings.value(key);
    if (key == QLatin1String(kSettingsVersionKey)) {
      read.version = value.toInt();
      continue;
    }
    read.values.insert(key, value.typeId() == QMetaType::QStringList
                                ? value.toStringList()
                                : QStringList{value.toString()});
  }
  return read;
}

SettingsWritten SettingsFile::Write(const QMap<QString, QVariant>& changes) const {
  SettingsWritten written;
  auto fail = [&written](QString detail) {
    written.status = SettingsStatus::Unwritable;
    written.detail = std::move(detail);
    return written;
  };
  const QFileInfo info(m_path);
  const QString folder = info.absolutePath();
  if (!QDir().mkpath(folder)) return fail(QStringLiteral("cannot make the folder ") + folder);

  if (info.exists()) {
    const SettingsRead now = Read();
    if (now.status == SettingsStatus::Unreadable) return fail(now.detail);
    if (now.status == SettingsStatus::NotSettings) {
      // Whatever is in it may matter to someone: it goes aside whole, never into the new file.
      const QString aside = m_path + QStringLiteral(".broken");
      QFile::remove(aside);
      if (!QFile::rename(m_path, aside)) {
        return fail(QStringLiteral("cannot move the broken file aside to ") + aside);
      }
      written.setAsideTo = aside;
    }
  }
  if (!QFileInfo::exists(m_path)) {
    // The rename that replaces the file later keeps the permissions of the file it replaces.
    QFile created(m_path);
    if (!created.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
      return fail(created.errorString());
    }
  }

  QSettings settings(m_path, QSettings::IniFormat);
  // Without a temporary file beside it (a folder that is not writable) the save fails rather
  // than writes into the only copy.
  settings.setAtomicSyncRequired(true);
  settings.setValue(QLatin1String(kSettingsVersionKey), kSettingsVersion);
  for (auto change = changes.cbegin(); change != changes.cend(); ++change) {
    if (change.value().isValid()) {
      settings.setValue(change.key(), change.value());
    } else {
      settings.remove(change.key());
    }
  }
  settings.sync();
  if (settings.status() != QSettings::NoError) {
    // QSettings does not say why; the folder's permission is the usual reason, a full disk the
    // other.
    if (!QFileInfo(folder).isWritable())
      return fail(QStringLiteral("the folder is read-only: ") + folder);
    return fail(QStringLiteral("cannot write ") + m_path + QStringLiteral(" (is the disk full?)"));
  }
  return written;
}

}  // namespace kestrova::adapters
