// Back to the state at program start (tests): the one place that knows
// every sequence's state, the shared rules' and the workbook's.
#include "export/excel_export.h"
#include "sequencer/read_thread.h"
#include "sequencer/sequencer_rules.h"

void reset_sequencer() {
    read_thread_stop();
    reset_shared_rules();
    readStep = 0;
    recordTotal = 0;
    recordIndex = 0;
    workbookOpen = false;
    readRunning = false;
    reset_read_stop();
    readFinishedSinceConnect = false;
    clearStep = 0;
    clearRunning = false;
    reset_export();
}
