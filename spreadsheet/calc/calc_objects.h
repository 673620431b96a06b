// The spreadsheet object model (object_model.h) on top of LibreOffice Calc
// documents in an office reached over UNO (uno_session.h).
#pragma once

#include <string>

#include "automation.h"

namespace calc {

// A new application object: the office for `cacheFolder` reached, or
// started when none runs. Raises automation::Error only.
automation::DispatchPtr new_calc_application(const std::string& cacheFolder);

} // namespace calc
