// The live spreadsheet behind "Excel.Application": LibreOffice Calc in an
// office process of its own, driven over a UNO remote bridge.
#pragma once

#include <string>

// True when the office program and its UNO runtime are installed.
bool calc_provider_available();

// Makes the Calc provider the one created as "Excel.Application". The office
// keeps a private profile under `cacheFolder` (created if missing), never the
// user's own.
void register_calc_provider(const std::string& cacheFolder);
