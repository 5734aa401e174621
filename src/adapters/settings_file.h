#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

// The file in which the program keeps what stays between runs: an INI file read and written
// through QSettings, by default $XDG_CONFIG_HOME/kestrova/kestrova.ini. The object holds only the
// path: every read and write goes to the disk, so that two windows of the program see each
// other's saves. GUI thread, or any one thread at a time.
namespace kestrova::adapters {

enum class SettingsStatus {
  Ok,
  // Reading: the path is not a file, or it cannot be opened.
  Unreadable,
  // Reading: the file is not an INI file (bytes that are not UTF-8 text, a line that is none of
  // a section, a key = value or a comment), or it is too large to be one.
  NotSettings,
  // Writing: the folder cannot be made, or the file cannot be written (a read-only folder, a
  // full disk).
  Unwritable,
};

// The layout of the file's keys. It goes up by one whenever a key is renamed or its meaning
// changes, so that a later program can tell a file written before that from one written after
// and read each as it was meant. A file without it was written before the key existed, and
// reads as version 1 did.
inline constexpr int kSettingsVersion = 1;
inline constexpr const char* kSettingsVersionKey = "version";

struct SettingsRead {
  SettingsStatus status = SettingsStatus::Ok;
  // For a status other than Ok: what went wrong, in the system's words where it said any.
  QString detail;
  // Every key the file holds ("connection/room"), each value as its texts: one text, or one per
  // item of a list; the version key is not among them. Empty unless the status is Ok; empty
  // also when there is no file.
  QMap<QString, QStringList> values;
  // The file's kSettingsVersionKey; 0 for a file written before it existed, or no file.
  int version = 0;
};

struct SettingsWritten {
  SettingsStatus status = SettingsStatus::Ok;
  QString detail;
  // Where a broken file was moved before a fresh one took its place; empty when none was.
  QString setAsideTo;
};

class SettingsFile {
 public:
  // $XDG_CONFIG_HOME/kestrova/kestrova.ini (~/.config/kestrova/kestrova.ini without it), read
  // from the environment at each call.
  static QString DefaultPath();

  explicit SettingsFile(QString path) : m_path(std::move(path)) {}
  const QString& Path() const { return m_path; }

  // What the file keeps. No file is no settings, and no problem.
  SettingsRead Read() const;

  // Sets each key to its value (a QString, a QStringList or a bool; an invalid QVariant removes
  // the key) and keeps every other key as the file has it; the file then says kSettingsVersion. The
  // file is replaced as a whole, by writing a new file beside it and renaming it over the old, so
  // that a crash or a full disk during a save leaves the earlier settings as they were. A new file
  // is readable by its owner only: it may keep a webhook's token or a broker's password. A broken
  // file (see NotSettings) is not written over: it is moved aside to PATH.broken first, and a fresh
  // file takes its place.
  SettingsWritten Write(const QMap<QString, QVariant>& changes) const;

 private:
  QString m_path;
};

}  // namespace kestrova::adapters
