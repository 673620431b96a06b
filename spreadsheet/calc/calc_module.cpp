// The module's one exported function: the table the reader calls through.
#include "spreadsheet/automation/calc_module.h"

#include "spreadsheet/calc/calc_objects.h"
#include "spreadsheet/calc/office_process.h"
#include "spreadsheet/calc/uno_session.h"

namespace {

// The lambdas fill CalcModule's members in declaration order, so they must follow that order.
const CalcModule MODULE = {
    CALC_MODULE_VERSION,
    [] { calc::prepare_uno_environment(); },
    [] { return calc::office_installed(); },
    [](const std::string& cacheFolder) { return calc::new_calc_application(cacheFolder); },
    [](const std::string& cacheFolder) { calc::sweep_office_litter(cacheFolder); },
};

} // namespace

// The unmangled, visible symbol lets the loader find this by name; it returns a static table that
// lives as long as the module.
extern "C" __attribute__((visibility("default"))) const CalcModule* kx2740_calc_module() {
    return &MODULE;
}
