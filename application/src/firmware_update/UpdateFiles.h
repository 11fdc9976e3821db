// File names that come from a downloaded catalogue. A package's or an installer's file name is the
// last "/"-separated part of a URL the download server sent, so it is outside input: only a plain
// name may become a file of ours.
#pragma once

#include <QString>

namespace UpdateFiles {

// The last "/"-separated part of `url` when it is a plain file name: no separator of either kind,
// no drive colon, not "." or "..", no "..", at most 128 characters of letters, digits, space and
// ".-_+()"; empty otherwise.
QString plainFileName(const QString& url);

// `folder` followed by `name` when that path stays inside the folder; empty otherwise.
QString pathInside(const QString& folder, const QString& name);

}  // namespace UpdateFiles
