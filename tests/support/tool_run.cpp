/*
 * Runs kx2740 inside the test process, swapping any output stream still at stdout or stderr for an
 * open_memstream buffer, and returns the exit status with the captured text.
 */
#include "tests/support/tool_run.h"

#include <cstdio>
#include <cstdlib>

namespace {

// A memory stream in place of `stream` when it is `standard`.
struct Caught {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* stream = nullptr;

    Caught(std::FILE*& stream_, std::FILE* standard) {
        if (stream_ == standard) {
            stream = open_memstream(&text, &size);
            stream_ = stream;
        }
    }
    // Closing the stream flushes its text into text and size, so finish must come after the run;
    // the buffer is then copied and freed, and an uncaught stream gives empty text.
    std::string finish() {
        if (stream == nullptr) {
            return {};
        }
        std::fclose(stream);
        std::string caught(text, size);
        std::free(text);
        return caught;
    }
};

} // namespace

ToolRun run_kx2740_in_memory(const std::vector<std::string>& args, ToolIo io) {
    Caught out(io.out, stdout);
    Caught err(io.err, stderr);
    ToolRun r;
    r.status = run_kx2740(args, io);
    r.out = out.finish();
    r.err = err.finish();
    return r;
}
