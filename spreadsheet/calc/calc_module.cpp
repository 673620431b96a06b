// The module's one exported function: the table the reader calls through.
#include "calc_module.h"

#include "calc_objects.h"
#include "office_process.h"
#include "uno_session.h"

namespace {

const CalcModule MODULE = {
    CALC_MODULE_VERSION,
    [] { calc::prepare_uno_environment(); },
    [] { return calc::office_installed(); },
    [](const std::string& cacheFolder) { return calc::new_calc_application(cacheFolder); },
    [](const std::string& cacheFolder) { calc::sweep_office_litter(cacheFolder); },
};

} // namespace

extern "C" __attribute__((visibility("default"))) const CalcModule* kx2740_calc_module() {
    return &MODULE;
}
