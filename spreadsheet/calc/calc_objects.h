// The spreadsheet object model (object_model.h) on top of LibreOffice Calc
// documents in an office reached over UNO (uno_session.h).
#pragma once

// Private to spreadsheet/calc/ and its tests; the rest of the program goes through the
// folder's other headers.
#if !defined(KX_INSIDE_CALC) && !defined(KX_WHITE_BOX)
#error "spreadsheet/calc/calc_objects.h is private to spreadsheet/calc/"
#endif

#include <string>

#include "spreadsheet/automation/automation.h"

namespace calc {

// A new application object: the office for `cacheFolder` reached, or
// started when none runs. Raises automation::Error only.
automation::DispatchPtr new_calc_application(const std::string& cacheFolder);

} // namespace calc
