// A document's file: new and private, through the one private-file road.
#include "files/private_files.h"
#include "report/report.h"

namespace report {

Written write_pdf_file(const std::string& path, std::string_view pdf, bool replace,
                       std::string& error) {
    const files::SaveOutcome saved = files::save_file(path, pdf, replace);
    error = saved.why;
    switch (saved.saved) {
    case files::Saved::Yes:
        return Written::Yes;
    case files::Saved::Exists:
        return Written::Exists;
    case files::Saved::Refused:
    case files::Saved::Failed:
        break;
    }
    return Written::Failed;
}

} // namespace report
