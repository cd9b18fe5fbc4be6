#pragma once
// Bytes as lowercase hex, for JSON, which holds only UTF-8: what the journal
// writes its texts in. The helpers are station/core's.

#include "station/core/text.h"
