// The display text of an attribute's raw value, as the storage layer renders it.
#pragma once

#include <QString>

#include "api/StorageTypes.h"

QString smartValueText(const StorageApi::sSmartAttribute& attribute);
