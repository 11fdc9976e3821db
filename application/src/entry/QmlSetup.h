// The QML side of the program: its registered types and the ten objects it publishes, in one
// place that the program and the QML tests share.
#pragma once

class QQmlEngine;

// Registers the program's QML types (once per process) and sets the context properties.
void setUpQml(QQmlEngine& engine);
