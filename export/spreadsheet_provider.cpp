#include "spreadsheet_provider.h"

#include <utility>

#include "automation.h"
#include "builtin_workbook.h"

#ifdef KX2740_HAVE_CALC
#include "calc_provider.h"
#endif

void register_builtin_workbook(WorkbookOutput output) {
    automation::register_provider("Excel.Application", [output = std::move(output)] {
        return new_builtin_application(output);
    });
}

std::string register_spreadsheet_provider(WorkbookOutput output, const std::string& cacheFolder) {
#ifdef KX2740_HAVE_CALC
    if (calc_provider_available()) {
        register_calc_provider(cacheFolder);
        return "calc";
    }
#else
    (void)cacheFolder;
#endif
    register_builtin_workbook(std::move(output));
    return "builtin";
}
