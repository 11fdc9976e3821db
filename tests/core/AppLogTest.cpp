// The log writer: one line per message in the program's "qsten2.log", emptied at start, whole
// lines from any number of threads.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QRegularExpression>
#include <QStringList>
#include <memory>
#include <thread>
#include <vector>

#include "AppLog.h"
#include "CoreTestSupport.h"

namespace {

class AppLog : public ::testing::Test {
 protected:
  // initLogger works once per process: the suite opens the log once, on a machine of its own
  // whose program folder holds the previous run's log.
  static void SetUpTestSuite() {
    machine_ = std::make_unique<coretest::ProgramMachine>();
    coretest::writeFile(logPath(), "line of the previous run\r\n");
    initLogger();
  }
  static void TearDownTestSuite() { machine_.reset(); }

  static QString logPath() { return machine_->programFolder() + QStringLiteral("/qsten2.log"); }

  // The lines of the log (without their CR LF) that contain `marker`.
  static QStringList linesWith(const QString& marker) {
    const QString text = QString::fromLocal8Bit(coretest::readFile(logPath()));
    QStringList out;
    for (const QString& line : text.split(QStringLiteral("\r\n")))
      if (line.contains(marker)) out << line;
    return out;
  }

  static std::unique_ptr<coretest::ProgramMachine> machine_;
};

std::unique_ptr<coretest::ProgramMachine> AppLog::machine_;

// "dd-MM-yyyy hh:mm:ss | " at the start of every line.
const QRegularExpression kTimeField(QStringLiteral("^(\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d) \\| "));

}  // namespace

TEST_F(AppLog, EveryMessageIsOneLineOfTimeLevelLineFileFunctionAndText) {
  const char* const windowsFile = "C:\\work\\application\\src\\core\\Downloader.cpp";
  const char* const stop = "void __cdecl Downloader::stop(void)";
  struct Case {
    QtMsgType type;
    const char* file;
    int line;
    const char* function;
    QString text;
    QString expectedAfterTime;
  } cases[] = {
      {QtDebugMsg, windowsFile, 59, stop, QStringLiteral("m1"),
       QStringLiteral(" Debug   | 59 | Downloader.cpp | stop | m1")},
      {QtInfoMsg, windowsFile, 59, stop, QStringLiteral("m2"),
       QStringLiteral("  Info   | 59 | Downloader.cpp | stop | m2")},
      {QtWarningMsg, windowsFile, 59, stop, QStringLiteral("m3"),
       QStringLiteral("Warning  | 59 | Downloader.cpp | stop | m3")},
      {QtCriticalMsg, windowsFile, 59, stop, QStringLiteral("m4"),
       QStringLiteral("Critical | 59 | Downloader.cpp | stop | m4")},
      {QtFatalMsg, windowsFile, 59, stop, QStringLiteral("m5"),
       QStringLiteral(" Fatal   | 59 | Downloader.cpp | stop | m5")},
      {static_cast<QtMsgType>(7), windowsFile, 1, stop, QStringLiteral("m6"),
       QStringLiteral(" | 1 | Downloader.cpp | stop | m6")},
      {QtWarningMsg, "/src/core/Downloader.cpp", 7,
       "enum StorageApi::eRetCode __cdecl DiskCloneUtil::GetDriveInfo(unsigned int,struct DiskCloneUtil::sDcDriveInfo "
       "&)",
       QStringLiteral("m7"), QStringLiteral("Warning  | 7 | /src/core/Downloader.cpp | GetDriveInfo | m7")},
      {QtWarningMsg, nullptr, 0, "no parenthesis here", QStringLiteral("m8"),
       QStringLiteral("Warning  | 0 |  |  | m8")},
      {QtWarningMsg, windowsFile, 3, nullptr, QStringLiteral("m9 %1 %2"),
       QStringLiteral("Warning  | 3 | Downloader.cpp |  | m9 %1 %2")},
  };
  const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
  for (const auto& c : cases)
    logMessageHandler(c.type, QMessageLogContext(c.file, c.line, c.function, "default"), c.text);
  const QDateTime after = QDateTime::currentDateTime().addSecs(1);

  for (const auto& c : cases) {
    const QStringList lines = linesWith(QStringLiteral("| ") + c.text);
    ASSERT_EQ(lines.size(), 1) << c.text.toStdString();
    const auto time = kTimeField.match(lines.front());
    ASSERT_TRUE(time.hasMatch()) << lines.front().toStdString();
    const QDateTime when = QDateTime::fromString(time.captured(1), QStringLiteral("dd-MM-yyyy hh:mm:ss"));
    EXPECT_TRUE(when >= before.addMSecs(-before.time().msec()) && when <= after) << lines.front().toStdString();
    EXPECT_EQ(lines.front().mid(time.capturedLength()), c.expectedAfterTime);
  }
}

TEST_F(AppLog, QtMessagesArriveWithTheirSourceLineAndFunction) {
  const int line = __LINE__ + 1;
  qWarning() << "through qWarning";
  const QStringList lines = linesWith(QStringLiteral("through qWarning"));
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines.front().contains(QStringLiteral("| Warning  | %1 | %2 | TestBody | through qWarning")
                                         .arg(line)
                                         .arg(QString::fromLatin1(__FILE__))))
      << lines.front().toStdString();
}

TEST_F(AppLog, MessageLineFeedsBecomeCarriageReturnLineFeed) {
  qInfo("two\nlines");
  EXPECT_TRUE(coretest::readFile(logPath()).contains("| two\r\nlines\r\n"));
}

TEST_F(AppLog, StartEmptiesThePreviousRunsLogAndASecondStartKeepsThisRuns) {
  EXPECT_TRUE(QDir(machine_->programFolder() + QStringLiteral("/config")).exists());
  qWarning("before the second start");
  initLogger();
  qWarning("after the second start");
  EXPECT_TRUE(linesWith(QStringLiteral("previous run")).isEmpty());
  EXPECT_EQ(linesWith(QStringLiteral("before the second start")).size(), 1);
  EXPECT_EQ(linesWith(QStringLiteral("after the second start")).size(), 1);
}

TEST_F(AppLog, LinesOfSeveralThreadsNeverInterleave) {
  constexpr int kThreads = 8, kMessages = 200;
  const QString payload(400, QLatin1Char('x'));  // long enough to be written in pieces if unguarded
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kMessages; ++i) qWarning("interleave-check t%d i%d %s", t, i, qPrintable(payload));
    });
  for (auto& t : threads) t.join();

  const QStringList lines = linesWith(QStringLiteral("interleave-check"));
  ASSERT_EQ(lines.size(), kThreads * kMessages);
  const QRegularExpression whole(
      QStringLiteral("^\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d \\| Warning  \\| \\d+ \\| [^|]+ \\| "
                     "[^|]* \\| interleave-check t\\d i\\d+ x{400}$"));
  int perThread[kThreads] = {};
  for (const QString& line : lines) {
    ASSERT_TRUE(whole.match(line).hasMatch()) << line.toStdString();
    ++perThread[line.section(QStringLiteral("interleave-check t"), 1).left(1).toInt()];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kMessages);
}
