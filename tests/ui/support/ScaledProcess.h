#pragma once
// A UI test executable made with a SCALE (qsten2_add_ui_test) runs its whole process at that device
// pixel ratio: the factor is set before the application object exists.
#include <QtGlobal>

#ifdef QSTEN2_UI_SCALE
inline const bool qsten2ScaledProcess = [] {
  qputenv("QT_SCALE_FACTOR", QSTEN2_UI_SCALE);
  return true;
}();
#endif
