#pragma once
// The MiscUtils helpers in one include: key and GUID texts, text, number and address helpers, file and
// directory helpers.

#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/TextUtils.h"
