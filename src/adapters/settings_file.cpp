#include "adapters/settings_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryFile>
#include <algorithm>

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

constexpr QByteArrayView kByteOrderMark{"\xEF\xBB\xBF"};

SettingsRead Refused(SettingsStatus status, QString detail);

// What QSettings reads from a file already judged a settings file.
SettingsRead ReadSettings(const QString& path) {
  const QSettings settings(path, QSettings::IniFormat);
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

// QSettings would take a byte-order mark for part of the first line when it merges our changes
// into the file: it is taken off first, the file replaced whole. Empty when done, else why not.
QString WithoutByteOrderMark(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return file.errorString();
  const QByteArray bytes = file.readAll();
  file.close();
  if (!bytes.startsWith(kByteOrderMark)) return {};
  QSaveFile replaced(path);
  if (!replaced.open(QIODevice::WriteOnly) ||
      replaced.write(bytes.mid(kByteOrderMark.size())) < 0 || !replaced.commit()) {
    return replaced.errorString();
  }
  return {};
}

// Whether a file a link points to is ours to write: it reads as settings, and every key of it
// but the version is in a [group], as every key this program writes is. A shell's startup file
// of NAME=value lines reads as settings too, but none of its keys has a group.
bool IsOurs(const SettingsRead& read, const QString& target) {
  if (read.status != SettingsStatus::Ok) return false;
  const QSettings settings(target, QSettings::IniFormat);
  const QStringList keys = settings.allKeys();
  return std::all_of(keys.cbegin(), keys.cend(), [](const QString& key) {
    return key == QLatin1String(kSettingsVersionKey) || key.contains(QLatin1Char('/'));
  });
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
  if (bytes.startsWith(kByteOrderMark)) {
    // Editors on other systems begin a UTF-8 file with a byte-order mark, which QSettings takes
    // for part of the first line. The same text without it is read from a copy.
    QTemporaryFile copy;
    if (!copy.open() || copy.write(bytes.mid(kByteOrderMark.size())) < 0 || !copy.flush()) {
      return Refused(SettingsStatus::Unreadable, copy.errorString());
    }
    return ReadSettings(copy.fileName());
  }
  return ReadSettings(m_path);
}

namespace {

// The file a save writes: the settings file itself, or the file it links to when that file is
// ours; a link into another program's file must never make us rewrite it. Empty, with `why`,
// when the save must not go on.
QString FileToWrite(const QString& path, QString& why) {
  const QFileInfo info(path);
  if (!info.isSymLink()) return path;
  QString target = info.symLinkTarget();
  if (QFileInfo::exists(target) && !IsOurs(SettingsFile(target).Read(), target)) {
    why = QStringLiteral("it is a link to ") + target +
          QStringLiteral(", which is not a Kestrova settings file; not written");
    return {};
  }
  return target;
}

// Readies a file that exists for QSettings to merge into: a broken one goes aside whole (its
// path in `setAsideTo`), a byte-order mark comes off. Empty when ready, else why not.
QString ReadyToMerge(const QString& path, QString& setAsideTo) {
  const SettingsRead now = SettingsFile(path).Read();
  if (now.status == SettingsStatus::Unreadable) return now.detail;
  if (now.status != SettingsStatus::NotSettings) return WithoutByteOrderMark(path);
  // Whatever is in it may matter to someone: it goes aside whole, never into the new file.
  const QString aside = path + QStringLiteral(".broken");
  QFile::remove(aside);
  if (!QFile::rename(path, aside)) {
    return QStringLiteral("cannot move the broken file aside to ") + aside;
  }
  setAsideTo = aside;
  return {};
}

}  // namespace

SettingsWritten SettingsFile::Write(const QMap<QString, QVariant>& changes) const {
  SettingsWritten written;
  auto fail = [&written](QString detail) {
    written.status = SettingsStatus::Unwritable;
    written.detail = std::move(detail);
    return written;
  };
  QString why;
  const QString path = FileToWrite(m_path, why);
  if (path.isEmpty()) return fail(why);
  const QFileInfo info(path);
  const QString folder = info.absolutePath();
  if (!QDir().mkpath(folder)) return fail(QStringLiteral("cannot make the folder ") + folder);
  if (info.exists()) {
    if (QString notReady = ReadyToMerge(path, written.setAsideTo); !notReady.isEmpty()) {
      return fail(notReady);
    }
  }
  if (!QFileInfo::exists(path)) {
    QFile created(path);
    if (!created.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
      return fail(created.errorString());
    }
  }

  QSettings settings(path, QSettings::IniFormat);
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
    return fail(QStringLiteral("cannot write ") + path + QStringLiteral(" (is the disk full?)"));
  }
  // The file may keep a webhook's token or a broker's password: its owner's alone after every
  // save, whatever it was before (the rename that replaced it kept the old file's mode).
  if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    return fail(QStringLiteral("cannot make ") + path + QStringLiteral(" its owner's alone"));
  }
  return written;
}

}  // namespace kestrova::adapters
