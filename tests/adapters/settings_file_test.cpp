// The settings file on a real disk, in a folder of the test's own: what a save keeps, what a
// broken file gives, and that a save never writes into the only copy.
#include "adapters/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace kestrova::adapters {
namespace {

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

ino_t InodeOf(const QString& path) {
  struct stat info {};
  return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

TEST(SettingsFileTest, SavesReplaceTheFileWholeAndKeepTheOtherKeys) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The folder does not exist yet, as in a fresh home.
  const SettingsFile file(dir.filePath(QStringLiteral("kestrova/kestrova.ini")));
  const SettingsRead none = file.Read();
  EXPECT_EQ(none.status, SettingsStatus::Ok);
  EXPECT_TRUE(none.values.isEmpty());

  ASSERT_EQ(file.Write({{QStringLiteral("connection/room"), QStringLiteral("288016")},
                        {QStringLiteral("push/webhook"),
                         QStringList{QStringLiteral("ntfy://a/主题"), QStringLiteral("http://b")}},
                        {QStringLiteral("window/sound-alert"), false}})
                .status,
            SettingsStatus::Ok);
  // A webhook may carry a token: the file is its owner's alone.
  EXPECT_EQ(QFile::permissions(file.Path()) & ~(QFile::ReadUser | QFile::WriteUser),
            QFile::ReadOwner | QFile::WriteOwner);

  const ino_t before = InodeOf(file.Path());
  const SettingsWritten second = file.Write(
      {{QStringLiteral("connection/room"), QVariant()}, {QStringLiteral("connection/links"), 3}});
  ASSERT_EQ(second.status, SettingsStatus::Ok);
  EXPECT_TRUE(second.setAsideTo.isEmpty());
  // A new file renamed over the old one, and nothing left beside it.
  EXPECT_NE(InodeOf(file.Path()), before);
  EXPECT_EQ(QDir(dir.filePath(QStringLiteral("kestrova"))).entryList(QDir::Files),
            QStringList{QStringLiteral("kestrova.ini")});
  EXPECT_EQ(QFile::permissions(file.Path()) & ~(QFile::ReadUser | QFile::WriteUser),
            QFile::ReadOwner | QFile::WriteOwner);

  const SettingsRead read = file.Read();
  ASSERT_EQ(read.status, SettingsStatus::Ok);
  const QMap<QString, QStringList> expected{
      {QStringLiteral("connection/links"), {QStringLiteral("3")}},
      {QStringLiteral("push/webhook"),
       {QStringLiteral("ntfy://a/主题"), QStringLiteral("http://b")}},
      {QStringLiteral("window/sound-alert"), {QStringLiteral("false")}},
  };
  EXPECT_EQ(read.values, expected);
  EXPECT_EQ(read.version, kSettingsVersion);
}

TEST(SettingsFileTest, AFileFromBeforeTheVersionKeyReadsAsItWasMeant) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const SettingsFile file(dir.filePath(QStringLiteral("kestrova.ini")));
  ASSERT_TRUE(WriteAll(file.Path(), "[connection]\nroom=288016\n\n[window]\nsound-alert=true\n"));
  const SettingsRead old = file.Read();
  ASSERT_EQ(old.status, SettingsStatus::Ok);
  EXPECT_EQ(old.version, 0);
  EXPECT_EQ(old.values.value(QStringLiteral("connection/room")),
            QStringList{QStringLiteral("288016")});
  EXPECT_EQ(old.values.value(QStringLiteral("window/sound-alert")),
            QStringList{QStringLiteral("true")});

  // The next save says which layout it wrote and keeps what the old file held.
  ASSERT_EQ(file.Write({{QStringLiteral("window/auto-open"), true}}).status, SettingsStatus::Ok);
  EXPECT_TRUE(ReadAll(file.Path()).contains("version=1"));
  const SettingsRead saved = file.Read();
  EXPECT_EQ(saved.version, 1);
  EXPECT_EQ(saved.values.size(), 3);
  EXPECT_FALSE(saved.values.contains(QLatin1String(kSettingsVersionKey)));
}

TEST(SettingsFileTest, ABrokenFileGivesNothingAndIsMovedAsideWholeAtTheNextSave) {
  struct Case {
    const char* name;
    QByteArray bytes;
  };
  const Case cases[] = {
      {"binary", QByteArray("\x7f"
                            "ELF\x02\x01\x01\0\0\0",
                            10)},
      {"not UTF-8", QByteArray("[connection]\nroom=\xb7\xbf\xbc\xe4\xff\n")},
      {"prose", QByteArray("I keep my settings in my head.\n")},
      {"unclosed section", QByteArray("[connection\nroom=1\n")},
      {"too large", QByteArray("a=") + QByteArray(2 * 1024 * 1024, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const SettingsFile file(dir.filePath(QStringLiteral("kestrova.ini")));
    ASSERT_TRUE(WriteAll(file.Path(), c.bytes));

    const SettingsRead read = file.Read();
    EXPECT_EQ(read.status, SettingsStatus::NotSettings);
    EXPECT_FALSE(read.detail.isEmpty());
    EXPECT_TRUE(read.values.isEmpty());

    const SettingsWritten written = file.Write({{QStringLiteral("window/auto-open"), true}});
    ASSERT_EQ(written.status, SettingsStatus::Ok) << written.detail.toStdString();
    EXPECT_EQ(written.setAsideTo, file.Path() + QStringLiteral(".broken"));
    EXPECT_EQ(ReadAll(written.setAsideTo), c.bytes);
    const SettingsRead fresh = file.Read();
    EXPECT_EQ(fresh.status, SettingsStatus::Ok);
    EXPECT_EQ(fresh.values, (QMap<QString, QStringList>{
                                {QStringLiteral("window/auto-open"), {QStringLiteral("true")}}}));
  }
}

// A file an editor began with a byte-order mark is read as it is meant, and a save keeps every
// key of it; a file that was readable by others is its owner's alone after a save.
TEST(SettingsFileTest, AByteOrderMarkIsReadAndAnyFileIsTheOwnersAfterASave) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const SettingsFile file(dir.filePath(QStringLiteral("kestrova.ini")));
  ASSERT_TRUE(WriteAll(file.Path(), "\xEF\xBB\xBF[connection]\nroom=288016\n[push]\nwebhook=x\n"));
  ASSERT_TRUE(QFile::setPermissions(
      file.Path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
  const SettingsRead read = file.Read();
  ASSERT_EQ(read.status, SettingsStatus::Ok) << read.detail.toStdString();
  EXPECT_EQ(read.values.value(QStringLiteral("connection/room")),
            QStringList{QStringLiteral("288016")});

  ASSERT_EQ(file.Write({{QStringLiteral("window/auto-open"), true}}).status, SettingsStatus::Ok);
  const SettingsRead saved = file.Read();
  EXPECT_EQ(saved.values.value(QStringLiteral("connection/room")),
            QStringList{QStringLiteral("288016")});
  EXPECT_EQ(saved.values.value(QStringLiteral("push/webhook")), QStringList{QStringLiteral("x")});
  EXPECT_EQ(saved.values.value(QStringLiteral("window/auto-open")),
            QStringList{QStringLiteral("true")});
  EXPECT_EQ(QFile::permissions(file.Path()) & ~(QFile::ReadUser | QFile::WriteUser),
            QFile::ReadOwner | QFile::WriteOwner);
}

// A settings file that is a link: the file it points to is written in its place when it is ours,
// and never when it is another program's (a shell's startup file reads as NAME=value lines).
TEST(SettingsFileTest, ALinkIsFollowedOnlyToAFileOfOurs) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString profile = dir.filePath(QStringLiteral("profile"));
  const QByteArray shell = "PATH=/usr/bin:/bin\nEDITOR=vi\n";
  ASSERT_TRUE(WriteAll(profile, shell));
  const SettingsFile linkedAway(dir.filePath(QStringLiteral("away.ini")));
  ASSERT_TRUE(QFile::link(profile, linkedAway.Path()));
  const SettingsWritten refused = linkedAway.Write({{QStringLiteral("window/auto-open"), true}});
  EXPECT_EQ(refused.status, SettingsStatus::Unwritable);
  EXPECT_TRUE(refused.detail.contains(profile)) << refused.detail.toStdString();
  EXPECT_EQ(ReadAll(profile), shell);
  EXPECT_TRUE(QFileInfo(linkedAway.Path()).isSymLink());

  const QString kept = dir.filePath(QStringLiteral("dotfiles/kestrova.ini"));
  ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("dotfiles"))));
  ASSERT_TRUE(WriteAll(kept, "[connection]\nroom=288016\n"));
  const SettingsFile linkedHome(dir.filePath(QStringLiteral("home.ini")));
  ASSERT_TRUE(QFile::link(kept, linkedHome.Path()));
  ASSERT_EQ(linkedHome.Write({{QStringLiteral("window/auto-open"), true}}).status,
            SettingsStatus::Ok);
  EXPECT_TRUE(QFileInfo(linkedHome.Path()).isSymLink());
  EXPECT_TRUE(ReadAll(kept).contains("auto-open=true"));
  EXPECT_EQ(linkedHome.Read().values.value(QStringLiteral("connection/room")),
            QStringList{QStringLiteral("288016")});
}

TEST(SettingsFileTest, WhatCannotBeReadOrWrittenIsSaidAndTouchesNothing) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());

  // A folder where the file should be.
  const SettingsFile folder(dir.filePath(QStringLiteral("folder.ini")));
  ASSERT_TRUE(QDir().mkpath(folder.Path()));
  EXPECT_EQ(folder.Read().status, SettingsStatus::Unreadable);
  const SettingsWritten intoFolder = folder.Write({{QStringLiteral("a"), 1}});
  EXPECT_EQ(intoFolder.status, SettingsStatus::Unwritable);
  EXPECT_TRUE(QFileInfo(folder.Path()).isDir());

  // A file where the folder should be.
  const QString blocker = dir.filePath(QStringLiteral("blocker"));
  ASSERT_TRUE(WriteAll(blocker, "mine"));
  const SettingsFile under(blocker + QStringLiteral("/kestrova.ini"));
  const SettingsWritten written = under.Write({{QStringLiteral("a"), 1}});
  EXPECT_EQ(written.status, SettingsStatus::Unwritable);
  EXPECT_TRUE(written.detail.contains(blocker)) << written.detail.toStdString();
  EXPECT_EQ(ReadAll(blocker), QByteArray("mine"));
}

}  // namespace
}  // namespace kestrova::adapters
