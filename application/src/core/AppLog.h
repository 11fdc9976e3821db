// The program's log: every Qt message of every thread becomes one line of "qsten2.log" in the
// program's application-data folder. The file is emptied at every start.
#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

// The level field of each message type, eight characters wide.
extern const QHash<QtMsgType, QString> logLevelNames;

// Opens the log file, installs the handler and empties the file; later calls do nothing.
void initLogger();

// The Qt message handler that writes the lines.
void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);
