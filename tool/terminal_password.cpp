/*
 * Opens /dev/tty and turns echo off while keeping the newline echoed, then writes the prompt. It
 * reads one byte at a time up to a line end and restores the terminal's settings afterwards. The
 * secret is capped at 4096 bytes, and on any failure it is overwritten before being emptied.
 */
#include "tool/terminal_password.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

bool ask_terminal_secret(const std::string& prompt, std::string& secret, std::string& why) {
    secret.clear();
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = "the password is asked on a terminal, and there is none";
        return false;
    }
    termios before{};
    // When /dev/tty opens but is not a terminal, the line is read with its settings untouched.
    const bool terminal = ::tcgetattr(fd, &before) == 0;
    if (terminal) {
        termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSANOW, &quiet); // a password typed ahead is kept
    }
    bool ok = ::write(fd, prompt.data(), prompt.size()) == static_cast<ssize_t>(prompt.size());
    char ch = 0;
    bool ended = false;
    // EINTR is retried. End of file or an error before a line end leaves ended false, so a cut-off
    // line counts as no password.
    while (ok) {
        const ssize_t n = ::read(fd, &ch, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || ch == '\n' || ch == '\r') {
            ended = n == 1;
            break;
        }
        if (secret.size() >= 4096) {
            ok = false;
            break;
        }
        secret.push_back(ch);
    }
    if (terminal) {
        ::tcsetattr(fd, TCSAFLUSH, &before);
    }
    ::close(fd);
    if (!ok || !ended) {
        secret.assign(secret.size(), '\0');
        secret.clear();
        why = "no password was given";
        return false;
    }
    return true;
}
