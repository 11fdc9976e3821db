#include "DriveModel.h"

DriveModel::DriveModel(QString modelNumber, QString serial, QString specVersion, QString firmwareVersion,
                       QObject* parent)
    : QObject(parent),
      modelNumber_(std::move(modelNumber)),
      serial_(std::move(serial)),
      specVersion_(std::move(specVersion)),
      firmwareVersion_(std::move(firmwareVersion)) {}
