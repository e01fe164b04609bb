// Helpers several test binaries share: scratch files removed when the tests
// end, little-endian lengths, and patches built by hand from their records.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_patch/records.hpp"

namespace quorvane::testing_support {

// ---- payload methods by their stored names ---------------------------------

inline std::optional<PayloadMethod> method_named(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    return payload_method_from_name(*name);
}

inline std::optional<std::string> name_of(const std::optional<PayloadMethod>& method) {
    if (!method) return std::nullopt;
    return payload_method_name(*method);
}

#ifndef _WIN32
// ---- a child under a file size limit ---------------------------------------

// What a child run by under_file_size_limit reported, and how it ended.
struct ChildReport {
    std::string text;
    int status = 0;  // as waitpid gives it
};

// Runs body in a forked child whose files may not grow past limit bytes
// (a write beyond it fails with EFBIG instead of raising SIGXFSZ); the child
// sends back the text body returns and exits with exit_code(text).
inline ChildReport under_file_size_limit(rlim_t limit, const std::function<std::string()>& body,
                                         const std::function<int(const std::string&)>& exit_code =
                                             [](const std::string&) { return 0; }) {
    ChildReport report;
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return report;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return report;
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        const std::string text = body();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(exit_code(text));
    }
    ::close(fds[1]);
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.text.append(buf, n);
    ::close(fds[0]);
    EXPECT_EQ(::waitpid(pid, &report.status, 0), pid);
    return report;
}
#endif

// ---- scratch files ---------------------------------------------------------

// The process's id, which names the scratch files of one run.
inline int process_id() {
#ifdef _WIN32
    return ::_getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

// Scratch files of this run, removed when the tests end.
inline std::vector<std::string>& scratch_files() {
    static std::vector<std::string> files;
    return files;
}

class RemoveScratchFiles : public testing::Environment {
public:
    void TearDown() override {
        for (const auto& path : scratch_files()) std::remove(path.c_str());
    }
};
// Inline so that the environment is registered once per binary.
inline const auto* const kRemoveScratchFiles =
    testing::AddGlobalTestEnvironment(new RemoveScratchFiles);

// A path in the test temp directory, named after the binary (prefix) and the
// process so that binaries running side by side do not meet.
inline std::string scratch_path_for(std::string_view prefix, const std::string& name) {
    std::string path = testing::TempDir() + std::string(prefix) + std::to_string(process_id()) +
                       "_" + name;
    scratch_files().push_back(path);
    return path;
}

// ---- little-endian u64 -----------------------------------------------------

inline std::string le64(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

inline std::uint64_t read_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// ---- patches built by hand -------------------------------------------------

inline std::string header_text(std::uint64_t metadata_len, std::uint64_t data_offset) {
    PatchHeader h;
    h.origin_hash = "o";
    h.dest_hash = "d";
    h.metadata_len = metadata_len;
    h.data_offset = data_offset;
    return serialize_patch_header(h);
}

// "TPAT", the header length and the header text, then tail.
inline std::string container(std::string_view text, std::string_view tail = {}) {
    return "TPAT" + le64(text.size()) + std::string(text) + std::string(tail);
}

// Header, payload area, index text; index_text is given the file offset of
// the area. The header's digits move the area, so the layout is settled by
// repeating until the header length stops changing (it only grows).
inline std::string lay_out(const std::string& area,
                           const std::function<std::string(std::uint64_t)>& index_text) {
    std::uint64_t h = 0;
    for (;;) {
        std::string index = index_text(12 + h);
        std::string header = header_text(index.size(), 12 + h + area.size());
        if (header.size() == h) return container(header) + area + index;
        h = header.size();
    }
}

struct Stored {
    std::string name;
    std::string payload;
    std::optional<std::string> method;
    TensorDtype dtype = TensorDtype::U8;
    bool is_delta = true;
    std::optional<std::uint64_t> offset = std::nullopt;  // else where it is stored
    std::optional<std::vector<std::uint64_t>> shape = std::nullopt;  // else the payload's length
};

// A well-formed patch holding the payloads back to back.
inline std::string patch_of(const std::vector<Stored>& entries) {
    std::string area;
    for (const auto& e : entries) area += e.payload;
    return lay_out(area, [&](std::uint64_t start) {
        PatchIndex index;
        std::uint64_t at = start;
        for (const auto& e : entries) {
            TensorPatch r;
            r.dtype = e.dtype;
            r.shape = e.shape.value_or(std::vector<std::uint64_t>{e.payload.size()});
            r.data_offset = e.offset.value_or(at);
            r.data_len = e.payload.size();
            r.is_delta = e.is_delta;
            r.compression = method_named(e.method);
            index.insert_or_assign(e.name, r);
            at += e.payload.size();
        }
        return serialize_patch_index(index);
    });
}

}  // namespace quorvane::testing_support
