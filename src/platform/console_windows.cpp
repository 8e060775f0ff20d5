// SPDX-License-Identifier: Apache-2.0
// Standard input, output and error on Windows: Unicode in a console, bytes in a pipe.

#include "platform/platform.hpp"
#include "platform/windows_support.hpp"

#include <algorithm>

namespace nimbrel::platform {

namespace windows {

size_t consoleChunkLength(std::wstring_view text, size_t limit) {
    if (text.size() <= limit) return text.size();
    if (limit > 1 && text[limit - 1] >= 0xD800 && text[limit - 1] <= 0xDBFF) return limit - 1;
    return limit;
}

} // namespace windows

using windows::systemError;
using windows::wide;

namespace {

// The most UTF-16 units handed to the console in one write.
constexpr size_t consoleChunkUnits = 8192;

} // namespace

void ignoreBrokenPipes() {
    // Windows sends no signal for a pipe whose reader has gone: the write just fails.
}

void writeAll(int stream, std::string_view bytes) {
    HANDLE out = ::GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (::GetConsoleMode(out, &mode)) {
        // A console shows UTF-16; through the code page an em dash would come out garbled.
        const std::wstring text = wide(bytes);
        size_t done = 0;
        while (done < text.size()) {
            DWORD put = 0;
            const DWORD want = static_cast<DWORD>(windows::consoleChunkLength(
                std::wstring_view(text).substr(done), consoleChunkUnits));
            if (!::WriteConsoleW(out, text.data() + done, want, &put, nullptr) || put == 0) return;
            done += put;
        }
        return;
    }
    // A pipe or a file gets the bytes as they are: UTF-8, and "\n" line ends.
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        if (!::WriteFile(out, bytes.data() + done, want, &put, nullptr) || put == 0) return;
        done += put;
    }
}

Result<size_t> readStandardInput(char* buffer, size_t size) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return size_t{0};
    DWORD got = 0;
    if (!::ReadFile(in, buffer, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &got,
                    nullptr)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return size_t{0};
        return std::unexpected(systemError("read", "standard input", code));
    }
    return static_cast<size_t>(got);
}

} // namespace nimbrel::platform
