// A document's file: new and private, through the one private-file helper.
#include <cerrno>
#include <cstring>

#include "private_files.h"
#include "report.h"

namespace report {

bool write_pdf_file(const std::string& path, std::string_view pdf, std::string& error) {
    const auto failed = [&](const std::string& why) {
        error = path + " could not be written: " + why;
        return false;
    };
    files::Folder folder;
    if (!files::open_user_folder(files::folder_of(path), folder)) {
        return failed(std::strerror(errno));
    }
    const std::string name = files::name_of(path);
    files::NewFile file;
    if (!files::create_temp_file(folder, "." + name + ".kx2740-", 0600, file)) {
        return failed(std::strerror(errno));
    }
    if (!files::write_text(file, pdf)) {
        const int err = errno;
        files::abandon_file(file);
        return failed(std::strerror(err));
    }
    switch (files::place_file(file, folder, name)) {
    case files::Placed::Yes:
        files::close_file(file);
        return true;
    case files::Placed::Taken:
        files::abandon_file(file);
        error = path + " exists";
        return false;
    case files::Placed::Failed:
        break;
    }
    const int err = errno;
    files::abandon_file(file);
    return failed(std::strerror(err));
}

} // namespace report
