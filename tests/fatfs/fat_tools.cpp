/*
 * Host-side helpers for the FAT engine tests: a self-deleting temporary folder, whole-file save
 * and load, UTF-8 and wide string conversion, a shell runner, and judges built on fsck.fat and
 * mtools that read the image files the tests save. Every tool call goes through quote, which makes
 * each path a single shell word, and run, which collects the tool's combined output and exit
 * status. pattern gives reproducible test data, and write_file writes it through the engine in
 * chunks.
 */
#include "fat_tools.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace fattest {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the buffer must be
    // writable and ends up holding the final name.
    std::string tmpl = (fs::temp_directory_path() / "fatfs-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string run(const std::string& command, int* status) {
    // mtools must read and write names as UTF-8 and not refuse odd geometries.
    const std::string full = "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + command + " 2>&1";
    std::string out;
    FILE* p = popen(full.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    const int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string quote(const std::string& s) {
    // Single quotes keep everything literal except a quote itself, which closes the word, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

void save(const Bytes& bytes, const fs::path& file) {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + file.string());
}

Bytes load(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string utf8(const std::wstring& s) {
    std::string out;
    for (wchar_t wc : s) {
        const auto c = std::uint32_t(wc);
        // Each code point becomes one to four bytes according to its range; é (0xE9) lies under
        // 0x800 and gives 0xC3 then 0xA9.
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring wide(const std::string& s) {
    std::wstring out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte sets how many continuation bytes follow, and any byte from 0x80 to 0xDF
        // counts as a two-byte lead. For C3 A9, v starts as 0x03 and becomes 0x03 << 6 | 0x29 =
        // 0xE9.
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        std::uint32_t v = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
        // The loop stops at the string's end, so a sequence cut short yields a smaller value and i
        // still moves past the string.
        for (int k = 1; k <= extra && i + k < s.size(); ++k)
            v = v << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += wchar_t(v);
        i += 1 + extra;
    }
    return out;
}

bool fsck_clean(const fs::path& image, std::string* report) {
    // Any report line that starts with two spaces after a newline, a free-cluster summary note, or
    // a mention of something that differs counts as a complaint, even when the exit status is 0.
    int status;
    *report = run("fsck.fat -n " + quote(image.string()), &status);
    // fsck.fat -n exits 0 when it found nothing; any change it would make is printed.
    const bool complaint = report->find("\n  ") != std::string::npos ||
                           report->find("Free cluster summary") != std::string::npos ||
                           report->find("differ") != std::string::npos;
    return status == 0 && !complaint;
}

std::map<std::string, Bytes> mtools_tree(const fs::path& image, const fs::path& scratch) {
    std::map<std::string, Bytes> tree;
    // The scratch folder is emptied first, so files from an earlier call cannot show up in this
    // tree.
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    int status;
    const std::string out = run(
        "mcopy -s -n -m -i " + quote(image.string()) + " '::*' " + quote(scratch.string() + "/"), &status);
    if (status != 0 && out.find("\"::*\" not found") == std::string::npos) // an empty root is no failure
        throw std::runtime_error("mcopy failed: " + out);
    for (const auto& e : fs::recursive_directory_iterator(scratch)) {
        const std::string rel = fs::relative(e.path(), scratch).string();
        tree[rel] = e.is_directory() ? Bytes{'<', 'd', 'i', 'r', '>'} : load(e.path());
    }
    return tree;
}

std::map<std::string, std::string> mtools_short_names(const fs::path& image, const std::string& dir) {
    int status;
    const std::string out = run("mdir -a -i " + quote(image.string()) + " " + quote("::" + dir), &status);
    std::map<std::string, std::string> names;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        // "BASE     EXT   size date time  long name": base in columns 0-7, extension 9-11.
        if (line.size() < 13 || line[0] == ' ' || line[8] != ' ' || line.rfind("Directory", 0) == 0)
            continue;
        std::string base = line.substr(0, 8), ext = line.substr(9, 3);
        // Padding spaces are trimmed, and an empty extension gives a name without a dot, so an
        // entry with no extension keeps just its base.
        base.erase(base.find_last_not_of(' ') + 1);
        ext.erase(ext.find_last_not_of(' ') + 1);
        const std::string shortname = ext.empty() ? base : base + "." + ext;
        // The long name follows the time "hh:mm" at the end; without one, the short name is the name.
        const std::size_t colon = line.find(':', 13);
        std::string longname;
        if (colon != std::string::npos && colon + 5 < line.size())
            longname = line.substr(colon + 5);
        names[longname.empty() ? shortname : longname] = shortname;
    }
    return names;
}

Bytes pattern(std::size_t size, unsigned seed) {
    Bytes b(size);
    // Seed 0 starts the state at 1. Each byte is the low byte of the state after one xorshift step
    // (shifts 13, 17, 5), so equal seeds give equal data.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = std::uint8_t(x);
    }
    return b;
}

FRESULT write_file(const std::wstring& path, const Bytes& data, UINT chunk) {
    FIL f{};
    FRESULT r = f_open(&f, path.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
    if (r != FR_OK)
        return r;
    std::size_t done = 0;
    if (chunk == 0)
        chunk = UINT(data.size() ? data.size() : 1);
    while (done < data.size()) {
        const UINT n = UINT(std::min<std::size_t>(chunk, data.size() - done));
        UINT bw = 0;
        r = f_write(&f, data.data() + done, n, &bw);
        done += bw;
        if (r != FR_OK) {
            f_close(&f);
            return r;
        }
    }
    return f_close(&f);
}

} // namespace fattest
