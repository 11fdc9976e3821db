// The QML side of the program: its registered types and the ten objects it publishes, in one
// place that the program and the QML tests share, and the steps of the program's start that
// belong to its window.
#pragma once

#include <QList>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class FwController;
class DiskManager;
class QQmlApplicationEngine;
class QQmlComponent;
class QQmlEngine;
class QString;
class QuillstoneController;

// Registers the program's QML types (once per process).
void registerQmlTypes();

// When the software controller, which starts its update check as soon as it is made, is made and
// published: at once, or by a later publishSoftwareController (no screen of the first window
// uses it).
enum class SoftwareController { Now, Later };

// Registers the program's QML types (once per process) and sets the context properties.
void setUpQml(QQmlEngine& engine, SoftwareController software = SoftwareController::Now);

// Makes the software controller (its update check starts) and publishes it as
// "softwareController".
void publishSoftwareController(QQmlEngine& engine);

// The start-up steps that need the main controller: the firmware catalogue override reaches its
// firmware controller, the end of the software check starts the firmware catalogue, and with
// automount on the first catalogue becomes the drive manager's list of supported models.
void startController(QuillstoneController* controller, const QString& firmwareUrl);

// Hands only the first catalogue the firmware controller reads to the drive manager.
void forwardFirstCatalogue(FwController* firmware, DiskManager* drives);

// Starts loading the documents (and everything they import) on the engine's loader thread, so
// that a later load of any of them on this thread (QQmlApplicationEngine::load, a Loader) finds
// it ready or nearly so. The components must live until those loads.
std::vector<std::unique_ptr<QQmlComponent>> preloadQml(QQmlEngine& engine, const QList<QUrl>& urls);

// Serves the loader thread (it hands each finished document to this thread) until none of the
// components is loading any more. Messages of later copies taken meanwhile wait for the event
// loop (SingleApplication holds them).
void awaitCompiled(const std::vector<std::unique_ptr<QQmlComponent>>& components);

// Runs `step` once on this thread: when the first window the engine makes has shown its first
// frame, or `fallbackMs` after this call if no frame has come by then (a window that starts
// minimised never draws).
void runAfterFirstFrame(QQmlApplicationEngine& engine, int fallbackMs, std::function<void()> step);
