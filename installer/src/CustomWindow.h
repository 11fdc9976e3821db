// The setup window's type: a frameless window whose size follows the screen it is shown on.
#pragma once

#include <QQuickWindow>

class CustomWindow : public QQuickWindow {
  Q_OBJECT

 public:
  explicit CustomWindow(QWindow* parent = nullptr) : QQuickWindow(parent) {}
};
