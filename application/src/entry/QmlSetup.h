// The QML side of the program: its registered types and the ten objects it publishes, in one
// place that the program and the QML tests share.
#pragma once

class FwController;
class DiskManager;
class QQmlEngine;
class QString;
class QuillstoneController;

// Registers the program's QML types (once per process) and sets the context properties.
void setUpQml(QQmlEngine& engine);

// The start-up steps that need the main controller: the firmware catalogue override reaches its
// firmware controller, the end of the software check starts the firmware catalogue, and with
// automount on the first catalogue becomes the drive manager's list of supported models.
void startController(QuillstoneController* controller, const QString& firmwareUrl);

// Hands only the first catalogue the firmware controller reads to the drive manager.
void forwardFirstCatalogue(FwController* firmware, DiskManager* drives);
