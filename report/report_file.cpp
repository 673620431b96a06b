// A document's file: new and private, through the one private-file helper.
#include <cerrno>
#include <cstring>

#include "files/private_files.h"
#include "report/report.h"

namespace report {

Written write_pdf_file(const std::string& path, std::string_view pdf, bool replace,
                       std::string& error) {
    const auto failed = [&](const std::string& why) {
        error = path + " could not be written: " + why;
        return Written::Failed;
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
    const files::Placed placed = files::place_file(file, folder, name);
    if (placed == files::Placed::Yes) {
        files::close_file(file);
        return Written::Yes;
    }
    if (placed == files::Placed::Taken && !replace) {
        files::abandon_file(file);
        error = path + " exists";
        return Written::Exists;
    }
    if (placed == files::Placed::Taken && files::replace_regular_file(file, folder, name)) {
        files::close_file(file);
        return Written::Yes;
    }
    const int err = errno;
    files::abandon_file(file);
    return failed(placed == files::Placed::Taken && err == EEXIST ? "it is not a regular file"
                                                                  : std::strerror(err));
}

} // namespace report
